/*
 * Stands in for a desktop by noting calls as text and answering from preset fields. Tasks for the
 * main thread wait in a queue until a test drains it with run_main_until or run_main_pending,
 * while background tasks start at once on real threads. One mutex guards the call list, the queue
 * and the thread list; queued tasks run without it, so they may call back into the object.
 */
#include "fake/fake_platform.h"

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace velatone::host {

// Waits for the background threads while the members still exist, because a late task may yet
// queue work or record a call. A task that never ends would block here.
FakePlatform::~FakePlatform() {
  for (std::thread* t : threads_) {
    t->join();
    delete t;
  }
}

void FakePlatform::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void FakePlatform::show_alert(const std::string& title, const std::string& text) { record("alert:" + title); }
void FakePlatform::build_menu() { record("menu"); }
void FakePlatform::build_window(const std::filesystem::path&) { record("window"); }
void FakePlatform::load_html(const std::string& html) { record("html:" + html); }
void FakePlatform::load_url(const std::string& url) { record("url:" + url); }
void FakePlatform::evaluate_script(const std::string& script) { record("script:" + script); }
void FakePlatform::drag_strip_changed() { record("strip"); }
void FakePlatform::open_uri(const std::string& uri) { record("open:" + uri); }
bool FakePlatform::start_new_instance() {
  record("new_instance");
  return new_instance_result;
}
void FakePlatform::quit() { record("quit"); }

std::optional<std::string> FakePlatform::choose_save_path(const std::string& title, const std::string& name,
                                                         const std::string& folder) {
  record("save_panel:" + title + ": " + name + " in " + folder);
  return save_answer;
}

bool FakePlatform::compose_email(const std::string& address, const std::string& subject, const std::string& body,
                                 const std::string& attachment) {
  record("compose:" + address);
  if (!mail_program) return false;
  std::ifstream in(attachment, std::ios::binary);
  // The bytes are read during the call, so they can be checked even after the file is gone; an
  // unreadable file gives an empty string.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  mails.push_back({address, subject, body, attachment, bytes});
  return true;
}

void FakePlatform::reveal_file(const std::string& path) { record("reveal:" + path); }

void FakePlatform::run_on_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  main_.push_back(std::move(task));
  wake_.notify_all();
}

void FakePlatform::run_in_background(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  threads_.push_back(new std::thread(std::move(task)));
}

void FakePlatform::watch_child(int pid, std::function<void(int)> on_exit) {
  // Reaps the child on a thread and reports on the main thread, as the main
  // loop's child watch does.
  run_in_background([this, pid, on_exit = std::move(on_exit)] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run_on_main([this, on_exit, status] {
      // Noted before the callback, so "child_exit" precedes whatever on_exit records.
      record("child_exit");
      on_exit(status);
    });
  });
}

// Checks done before each task and once more when the wait times out. The limit bounds the waiting
// only: tasks already queued still run after it. A condition met by another thread without queuing
// a task is noticed at the next task or at the deadline.
bool FakePlatform::run_main_until(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (done()) return true;
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, deadline, [&] { return !main_.empty(); })) {
        task = std::move(main_.front());
        main_.pop_front();
      }
    }
    if (!task) return done();
    task();
  }
}

void FakePlatform::run_main_pending() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    // Taking the queue in one swap leaves tasks queued by these tasks for the next call.
    tasks.swap(main_);
  }
  for (auto& t : tasks) t();
}

std::vector<std::string> FakePlatform::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakePlatform::scripts() const {
  std::vector<std::string> out;
  for (const std::string& c : calls())
    if (c.rfind("script:", 0) == 0) out.push_back(c.substr(7));
  return out;
}

void FakePlatform::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace velatone::host
