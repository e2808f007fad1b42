// The backend process's entry and its three run modes: server only, browser
// and menu bar.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/menu_bar.h"

namespace velatone::app {

enum class RunMode { server_only, browser, menu_bar };

// "--server-only" anywhere among the arguments wins, then "--no-menubar";
// otherwise the menu bar. Only exact matches count.
RunMode run_mode(const std::vector<std::string>& args);

// The flags besides "--help" and "--version" that the program takes:
// the two modes, and "--menubar", which names the mode chosen when neither
// is given.
inline const std::vector<std::string_view> MODE_FLAGS = {"--server-only", "--no-menubar", "--menubar"};

// What "--help" prints: the usage, the modes and the environment variables
// the program reads.
std::string usage_text();

// The menu-bar title while recording: "🔴 M:SS", minutes without hours.
std::string recording_title(long long seconds);

// Opens `url` in the default browser with xdg-open, detached, its output on
// /dev/null and no other descriptor of this process; the result is ignored.
void open_in_browser(const std::string& url);

// The menu-bar application: a recording toggle and "Open Transcripts" on
// `bar`, and a one-second tick that shows the recording clock. Every
// callback logs what it throws instead of passing it on.
class App {
 public:
  App(MenuBar& bar, std::string url, std::function<void(const std::string&)> open_url = open_in_browser);

  // Stops and stores a running recording, else starts one.
  void on_toggle();
  // Shows the recorder's state in the title (and resets the toggle when idle).
  void tick();

 private:
  MenuBar& bar_;
  std::string url_;
  std::function<void(const std::string&)> open_url_;
  size_t toggle_ = 0;
};

// The process entry. With engine::CHECK_MODE_FLAG as its first argument, the
// speaker-model check (engine::speaker_model_check_main) and nothing else;
// with engine::JOB_MODE_FLAG, one transcription job (engine::job_child_main);
// with "--help" or "--version" among the arguments, that text on standard
// output, status 0 and nothing started. Otherwise one line on standard error
// naming the arguments it ignores (read_program_arguments), then engine and
// activity log set-up, the server on its own
// thread (exit status 1 at once when it cannot listen), unfinished sessions
// queued again, then the run mode.
int main(int argc, char** argv);

}  // namespace velatone::app
