// A platform for tests: records what the application asks of it and runs
// main-thread tasks when the test says so.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "core/platform.h"

namespace velatone::host {

class FakePlatform : public Platform {
 public:
  ~FakePlatform() override;

  void show_alert(const std::string& title, const std::string& text) override;
  void build_menu() override;
  void build_window(const std::filesystem::path& website_data) override;
  void load_html(const std::string& html) override;
  void load_url(const std::string& url) override;
  void evaluate_script(const std::string& script) override;
  void drag_strip_changed() override;
  void run_on_main(std::function<void()> task) override;
  void run_in_background(std::function<void()> task) override;
  void watch_child(int pid, std::function<void(int wait_status)> on_exit) override;
  void open_uri(const std::string& uri) override;
  bool start_new_instance() override;
  void serve_activation() override { record("serve_activation"); }
  bool activate_running_instance() override {
    record("activate_running");
    return running_instance_answers;
  }
  void quit() override;
  std::string os_version() override { return "Test OS 1"; }
  std::optional<std::string> choose_save_path(const std::string& title, const std::string& name,
                                              const std::string& folder) override;
  bool compose_email(const std::string& address, const std::string& subject, const std::string& body,
                     const std::string& attachment) override;
  void reveal_file(const std::string& path) override;
  std::string desktop_folder() override { return desktop; }

  // Answers of the save chooser and the mail program; what they were given.
  std::optional<std::string> save_answer;
  bool mail_program = false;
  std::string desktop = "/home/test/Desktop";
  struct Mail {
    std::string address, subject, body, attachment, attachment_bytes;
  };
  std::vector<Mail> mails;

  // Runs queued main-thread tasks until `done` holds (or the wait ends
  // after `seconds`); answers whether it held.
  bool run_main_until(const std::function<bool()>& done, double seconds = 10);
  // Runs the main-thread tasks queued so far.
  void run_main_pending();

  // What happened, in order: "alert", "menu", "window", "html:<text>",
  // "url:<address>", "script:<text>", "strip", "open:<uri>", "new_instance",
  // "serve_activation", "activate_running", "quit", "child_exit".
  std::vector<std::string> calls() const;
  std::vector<std::string> scripts() const;
  void clear_calls();

  bool new_instance_result = true;
  bool running_instance_answers = true;

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> main_;
  std::vector<std::string> calls_;
  std::vector<std::thread*> threads_;
};

}  // namespace velatone::host
