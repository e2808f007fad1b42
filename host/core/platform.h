// What the application needs from the desktop: the window with its web
// view, menus, alerts, the main loop and other programs. The GTK layer
// (linux/) implements it; tests use the fake (fake/).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velatone::host {

class Platform {
 public:
  virtual ~Platform() = default;

  // A modal alert with one button; returns once it is dismissed.
  virtual void show_alert(const std::string& title, const std::string& text) = 0;
  // The menus of menu.h; their actions reach App.
  virtual void build_menu() = 0;
  // The window, web view (handler "native") and drag strip, shown. The web
  // view keeps its website data (the page's local storage) in the folder
  // `website_data`, which exists, across launches; "" keeps none.
  virtual void build_window(const std::filesystem::path& website_data) = 0;
  virtual void load_html(const std::string& html) = 0;
  virtual void load_url(const std::string& url) = 0;
  // Runs a script in the page without waiting for it; main thread only.
  // Does nothing before build_window().
  virtual void evaluate_script(const std::string& script) = 0;
  // Drag strip holes changed (main thread).
  virtual void drag_strip_changed() = 0;
  // Silences the web view's own playback (true) or lets it be heard again
  // (false); main thread only. Used while the computer's sound is recorded.
  virtual void set_page_muted(bool muted) {}

  // Runs `task` on the main thread, in the order queued; callable anywhere.
  virtual void run_on_main(std::function<void()> task) = 0;
  // Runs `task` on a background thread.
  virtual void run_in_background(std::function<void()> task) = 0;
  // Calls `on_exit` on the main thread with the wait status once `pid` ends.
  virtual void watch_child(int pid, std::function<void(int wait_status)> on_exit) = 0;

  // Opens an address with the user's default application.
  virtual void open_uri(const std::string& uri) = 0;
  // Starts a new instance of the host that waits for this one's lock;
  // answers whether it started.
  virtual bool start_new_instance() = 0;
  // Lets a later launch bring this instance's window to the front; called
  // once the data folder is this instance's and the window is built.
  virtual void serve_activation() = 0;
  // Asks the running instance to bring its window to the front; false when
  // none answers.
  virtual bool activate_running_instance() = 0;
  // Ends the main loop; the process then ends.
  virtual void quit() = 0;
  // The operating system's version text.
  virtual std::string os_version() = 0;

  // A modal save chooser titled `title` with a "Save" button, proposing
  // `name` in `folder` ("" for no preset); the chosen path, or none when
  // cancelled.
  virtual std::optional<std::string> choose_save_path(const std::string& title, const std::string& name,
                                                      const std::string& folder) = 0;
  // Opens a new e-mail to `address` with the subject, body and attached
  // file in the user's mail program; false when no mail program takes it.
  virtual bool compose_email(const std::string& address, const std::string& subject, const std::string& body,
                             const std::string& attachment) = 0;
  // Shows the file, selected, in the file manager.
  virtual void reveal_file(const std::string& path) = 0;
  // The user's Desktop folder; "" when there is none.
  virtual std::string desktop_folder() = 0;
};

}  // namespace velatone::host
