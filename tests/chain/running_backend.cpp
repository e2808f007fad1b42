/*
 * Starts the backend as a child process, talks to it over loopback HTTP and reads its activity log
 * from the data folder. The constructor and restart() lead to start(), which builds the child's
 * environment, spawns it and polls until it answers. pid_ ties the methods together: it is
 * positive only while a child is held and goes back to -1 once that child is reaped. Requests go
 * through client(), which reads port_ at the time of the call, so a client made before a restart
 * may point at an old port.
 */
#include "running_backend.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>

#include "support/loopback.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velatone::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each pattern has to match a whole line, so literal parentheses are escaped. The group about
// skipped phrases is optional, as the line may come without it.
const std::vector<std::string> SPEECH_JOB_LINES = {
    "Queued",
    "Loading audio",
    R"(Finding speech in \d+ min of audio)",
    R"(Found \d+ min of speech in \d+ stretches \(skipping \d+ min of silence\) in \d+ s)",
    R"(Transcribing \d+ min of speech \(model load can take ~30 s\))",
    R"(Transcription finished in \d+ s( \(skipped \d+ phrases in near-silence\))?)",
    "Checking speaker changes word by word",
    R"(Speaker check finished in \d+ s)",
};
const std::vector<std::string> NO_SPEECH_JOB_LINES = {
    "Queued",
    "Loading audio",
    R"(Finding speech in 0 min of audio)",
    R"(Found 0 min of speech in 0 stretches \(skipping 0 min of silence\) in \d+ s)",
    "No speech detected",
};

// The size check comes first because patterns is indexed by the positions of lines. Its ASSERT
// returns from this function only, and the calling test runs on.
void expect_lines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
  std::string shown;
  for (const std::string& l : lines) shown += "\n  " + l;
  ASSERT_EQ(lines.size(), patterns.size()) << shown;
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i] << " is not " << patterns[i];
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The addresses are filled in before start() copies them into the child's environment, and they
// stay in folders_, so a restart uses the same ones.
RunningBackend::RunningBackend(BackendFolders folders) : folders_(std::move(folders)) {
  for (std::string* url : {&folders_.whisper_url, &folders_.seg_url, &folders_.emb_url})
    if (url->empty()) *url = closed_url();
  start();
}

RunningBackend::~RunningBackend() { stop(); }

// Also works after terminate(), since stop() does nothing when no child is held.
void RunningBackend::restart() {
  stop();
  start();
}

void RunningBackend::start() {
  // Our own variables replace whatever the test's environment holds.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // The "=" ends the name: "HOME=" drops HOME but leaves a variable such as HOMEPAGE alone.
    if (v.rfind("TALLOWMERE_", 0) == 0 || v.rfind("XDG_CACHE_HOME=", 0) == 0 || v.rfind("HOME=", 0) == 0 ||
        v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0)
      continue;
    env.push_back(v);
  }
  env.push_back("TALLOWMERE_DATA=" + folders_.data.string());
  env.push_back("TALLOWMERE_MODELS=" + folders_.models.string());
  env.push_back("XDG_CACHE_HOME=" + folders_.cache.string());
  env.push_back("HOME=" + folders_.cache.parent_path().string());
  env.push_back("TALLOWMERE_WHISPER_URL=" + folders_.whisper_url);
  env.push_back("TALLOWMERE_SEG_MODEL_URL=" + folders_.seg_url);
  env.push_back("TALLOWMERE_EMB_MODEL_URL=" + folders_.emb_url);
  // The port's place is kept by index, as each attempt below writes a new port into it.
  const size_t port_slot = env.size();
  env.emplace_back();

  // A port found free can be taken by another test before the program binds
  // it; the program then ends with status 1 and is started on another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    env[port_slot] = "TALLOWMERE_PORT=" + std::to_string(port_);
    // Rebuilt on each attempt, because assigning the port string may move its buffer and leave an
    // old pointer dangling.
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = VELATONE_BACKEND_PROGRAM, mode = "--server-only";
    char* argv[] = {program.data(), mode.data(), nullptr};
    const std::string output = (folders_.data.parent_path() / "backend-output.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Opened for appending, so further attempts and restarts add to the same log. Descriptor 2 is
    // duplicated from 1 afterwards, as the actions run in the order they were added.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn returns the error number itself, and pid_ is unspecified after a failure, hence
    // the reset.
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start " << VELATONE_BACKEND_PROGRAM;
      return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      httplib::Client c = client();
      c.set_connection_timeout(1, 0);
      if (auto r = c.Get("/api/record"); r && r->status == 200) return;
      int status = 0;
      // With WNOHANG this returns 0 while the child runs. Once it has ended, the call reaps it,
      // and pid_ = -1 tells the code after the loop to try another port instead of reporting a
      // timeout.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ > 0) {
      ADD_FAILURE() << "the backend did not answer within a minute";
      stop();
      return;
    }
  }
  ADD_FAILURE() << "the backend could not start on a free port";
}

// The result is a raw wait status, to be read with WIFEXITED and the like; it is 0 too when no
// child was running.
int RunningBackend::terminate() {
  int status = 0;
  if (pid_ <= 0) return status;
  kill(pid_, SIGTERM);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

// SIGKILL cannot be caught, so the wait does not depend on the program's cooperation. Clearing
// pid_ keeps a later call from signalling a process that has been given the same number.
void RunningBackend::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

httplib::Client RunningBackend::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  c.set_write_timeout(60, 0);
  return c;
}

std::string RunningBackend::upload(const std::string& wav, const std::string& group, int part, double offset) {
  std::ostringstream target;
  // The stream writes up to six significant digits: an offset of 64.6 is sent as 64.6, and 0.0 as
  // 0.
  target << "/api/upload-recording?group=" << group << "&part=" << part << "&offset=" << offset
         << "&started=1760000000&final=1";
  auto r = client().Post(target.str(), wav, "audio/wav");
  // A null result means no HTTP answer came at all, so the status is read only after that test.
  if (!r || r->status != 200) {
    ADD_FAILURE() << "upload of part " << part << " of " << group << " failed"
                  << (r ? ": " + std::to_string(r->status) + " " + r->body : std::string());
    return "";
  }
  return parse_json(r->body).at("id").get<std::string>();
}

Json RunningBackend::get_json(const std::string& path) {
  auto r = client().Get(path);
  if (!r || r->status != 200) {
    ADD_FAILURE() << "GET " << path << " failed" << (r ? ": " + std::to_string(r->status) : std::string());
    return nullptr;
  }
  return parse_json(r->body);
}

// Progress is read before the session, so on_progress runs at least once even if the job has
// already ended. Any status but "processing" counts as settled, a missing one included. A failed
// session request ends the wait at once with null.
Json RunningBackend::wait_settled(const std::string& sid, std::chrono::seconds deadline,
                                  const std::function<void(const Json&)>& on_progress) {
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (on_progress) {
      Json p = get_json("/api/sessions/" + sid + "/progress");
      if (p.is_object()) on_progress(p);
    }
    Json s = session(sid);
    if (!s.is_object()) return nullptr;
    if (s.value("status", "") != "processing") return s;
    // Polls faster when progress is watched, so that fewer short stages slip by between two reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(on_progress ? 20 : 100));
  }
  ADD_FAILURE() << "the job of " << sid << " was still running after " << deadline.count() << " s";
  return nullptr;
}

// Reads the whole log anew on each call, so a test can compare counts from before and after a
// step. A missing log gives an empty list.
std::vector<Json> RunningBackend::log_events(const std::string& ev) const {
  std::vector<Json> out;
  std::ifstream in(folders_.data / "logs" / "engine.log");
  for (std::string line; std::getline(in, line);) {
    try {
      Json j = parse_json(line);
      if (j.value("ev", "") == ev) out.push_back(std::move(j));
    } catch (const std::exception&) {
      // a line being written while read
    }
  }
  return out;
}

// Lines of earlier jobs of the same session are included, so a second transcription adds to the
// first one's lines.
std::vector<std::string> RunningBackend::progress_lines(const std::string& sid) const {
  std::vector<std::string> out;
  for (const Json& j : log_events("progress"))
    if (j.value("sid", "") == sid) out.push_back(j.value("msg", ""));
  return out;
}

}  // namespace velatone::testing
