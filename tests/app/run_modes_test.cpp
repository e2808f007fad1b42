// Run-mode selection, the menu-bar application over a fake status item, and
// the backend program itself: start, a port in use, a bad port.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/listeners.h"
#include "app/run_modes.h"
#include "common/file_lock.h"
#include "common/folders.h"
#include "common/process.h"
#include "engine/store/audio_input.h"
#include "engine/store/engine.h"
#include "engine/store/recorder.h"
#include "engine/store/sessions.h"
#include "service_fixture.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

namespace velatone::app {
namespace {

namespace fs = std::filesystem;

// The browser the launcher starts gets descriptors 0 to 2 only: a
// connection or file this process holds open, close-on-exec or not, never
// reaches it. A stand-in xdg-open on PATH writes its own listing (the `ls`
// it runs opens the listed folder itself) to the file named as the address.
TEST(BrowserLauncher, ChildGetsOnlyTheStandardDescriptors) {
  testing::TempDir dir;
  const auto opener = dir.path() / "xdg-open";
  testing::write_text(opener, "#!/bin/sh\nls -l /proc/self/fd > \"$1.part\"\nmv \"$1.part\" \"$1\"\n");
  fs::permissions(opener, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (dir.path().string() + ":" + old_path).c_str(), 1);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int zero = open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  const auto listing = dir.path() / "fds";
  open_in_browser(listing.string());
  bool written = testing::wait_until([&] { return fs::exists(listing); });
  setenv("PATH", old_path.c_str(), 1);
  for (int fd : {pair[0], pair[1], zero}) close(fd);
  ASSERT_TRUE(written);
  std::vector<std::string> numbers;
  std::istringstream lines(testing::read_text(listing));
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t name = line.rfind(' ', arrow - 1) + 1;
    std::string target = line.substr(arrow + 4);
    if (target.rfind("/proc/", 0) == 0 && target.size() > 3 && target.substr(target.size() - 3) == "/fd") continue;
    numbers.push_back(line.substr(name, arrow - name));
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"})) << testing::read_text(listing);
}

TEST(RunMode, ChosenByExactFlags) {
  struct Case {
    std::vector<std::string> args;
    RunMode mode;
  };
  for (const Case& c : std::vector<Case>{{{}, RunMode::menu_bar},
                                         {{"--server-only"}, RunMode::server_only},
                                         {{"--no-menubar"}, RunMode::browser},
                                         {{"--no-menubar", "--server-only"}, RunMode::server_only},
                                         {{"--server-only", "--no-menubar"}, RunMode::server_only},
                                         {{"--server-only=1"}, RunMode::menu_bar},
                                         {{"--SERVER-ONLY", "-no-menubar"}, RunMode::menu_bar},
                                         {{"x", "--no-menubar", "y"}, RunMode::browser}}) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    EXPECT_EQ(run_mode(c.args), c.mode) << shown;
  }
}

TEST(RecordingTitle, MinutesAndSeconds) {
  for (auto [seconds, title] : std::vector<std::pair<long long, std::string>>{
           {0, "🔴 0:00"}, {9, "🔴 0:09"}, {75, "🔴 1:15"}, {3600, "🔴 60:00"}, {3725, "🔴 62:05"}})
    EXPECT_EQ(recording_title(seconds), title);
}

// A status item that remembers what it was told.
class FakeMenuBar : public MenuBar {
 public:
  void set_title(const std::string& t) override { title = t; }
  size_t add_item(const std::string& t, std::function<void()> on_click) override {
    items.push_back({t, std::move(on_click)});
    return items.size() - 1;
  }
  void set_item_title(size_t item, const std::string& t) override { items.at(item).first = t; }
  void every(unsigned seconds, std::function<void()> fn) override {
    interval = seconds;
    tick = std::move(fn);
  }
  void notify(const std::string& t, const std::string& s, const std::string& m) override {
    notes.push_back(t + "|" + s + "|" + m);
  }
  void run() override {}

  std::string title;
  std::vector<std::pair<std::string, std::function<void()>>> items;
  unsigned interval = 0;
  std::function<void()> tick;
  std::vector<std::string> notes;
};

// Input streams that capture nothing, or fail to open.
class SilentStream : public engine::InputStream {
 public:
  void start() override {}
  void stop() override {}
  void close() override {}
};
class SilentAudio : public engine::AudioInput {
 public:
  std::vector<engine::AudioDevice> devices() override { return {{"Microphone", 1}}; }
  std::unique_ptr<engine::InputStream> open(std::optional<int>, int, engine::BlockSink) override {
    if (fail) throw engine::PortAudioError("no input device");
    return std::make_unique<SilentStream>();
  }
  bool fail = false;
};

class MenuBarApp : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    note_jobs();
    engine::recorder().use_audio(&audio);
    app = std::make_unique<App>(bar, "http://127.0.0.1:5173", [this](const std::string& url) { opened.push_back(url); });
  }
  void TearDown() override {
    if (engine::recorder().active()) engine::recorder().stop();
    app.reset();
    EngineTest::TearDown();
  }
  void click(size_t item) { bar.items.at(item).second(); }
  const std::string& toggle() const { return bar.items.at(0).first; }

  SilentAudio audio;
  FakeMenuBar bar;
  std::vector<std::string> opened;
  std::unique_ptr<App> app;
};

TEST_F(MenuBarApp, MenuAndTimer) {
  ASSERT_EQ(bar.items.size(), 2u);
  EXPECT_EQ(toggle(), "Start Recording");
  EXPECT_EQ(bar.items[1].first, "Open Transcripts");
  EXPECT_EQ(bar.interval, 1u);
  click(1);
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:5173"});
}

TEST_F(MenuBarApp, ToggleStartsThenStoresTheRecording) {
  bar.tick();
  EXPECT_EQ(bar.title, "🎙");
  click(0);
  EXPECT_TRUE(engine::recorder().active());
  EXPECT_EQ(toggle(), "Stop Recording");
  bar.tick();
  EXPECT_EQ(bar.title.rfind("🔴 0:0", 0), 0u) << bar.title;
  EXPECT_TRUE(opened.empty());
  click(0);
  EXPECT_FALSE(engine::recorder().active());
  EXPECT_EQ(toggle(), "Start Recording");
  EXPECT_EQ(bar.notes, std::vector<std::string>{"Velatone|Recording saved|Transcribing locally…"});
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:5173"});
  EXPECT_EQ(engine::list_sessions().size(), 1u);
  bar.tick();
  EXPECT_EQ(bar.title, "🎙");
}

TEST_F(MenuBarApp, RecordingStartedElsewhereShowsOnTheNextTick) {
  engine::recorder().start();
  bar.tick();
  EXPECT_EQ(bar.title.rfind("🔴 ", 0), 0u);
  EXPECT_EQ(toggle(), "Start Recording");  // the menu did not start it
  click(0);                                 // the real state decides: a stop
  EXPECT_FALSE(engine::recorder().active());
  EXPECT_EQ(bar.notes.size(), 1u);
  // Stopped elsewhere after the menu started it: the toggle resets.
  click(0);
  EXPECT_EQ(toggle(), "Stop Recording");
  engine::recorder().stop();
  bar.tick();
  EXPECT_EQ(bar.title, "🎙");
  EXPECT_EQ(toggle(), "Start Recording");
}

TEST_F(MenuBarApp, CallbackFailureIsLoggedNotThrown) {
  audio.fail = true;
  EXPECT_NO_THROW(click(0));
  EXPECT_FALSE(engine::recorder().active());
  EXPECT_EQ(toggle(), "Start Recording");
  auto lines = log_events("menubar_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["callback"], "toggle");
  EXPECT_EQ(lines[0]["error"], "PortAudioError: no input device");
}

// ---- the backend program

class BackendProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TALLOWMERE_DATA", data_.path().c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("TALLOWMERE_DATA");
    unsetenv("TALLOWMERE_PORT");
  }
  // Starts the program from a short-lived process that ends at once, with
  // the starter mark naming that process when `marked`. This test process
  // adopts the orphan, so it can still wait for it.
  void start_orphan(const std::vector<std::string>& args, bool marked) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
      if (marked) setenv(STARTER_VARIABLE, std::to_string(getpid()).c_str(), 1);
      std::vector<std::string> all = {VELATONE_BACKEND_PROGRAM};
      all.insert(all.end(), args.begin(), args.end());
      SpawnOptions options;
      options.argv = all;
      pid_t pid = spawn_process(options);
      (void)!write(report[1], &pid, sizeof pid);
      _exit(0);
    }
    close(report[1]);
    ASSERT_EQ(read(report[0], &pid_, sizeof pid_), static_cast<ssize_t>(sizeof pid_));
    close(report[0]);
    waitpid(middle, nullptr, 0);
  }
  // Starts the program; its stderr goes to err_file().
  void start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {VELATONE_BACKEND_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Starts the program with `handed` as descriptors 3, 4, ... and
  // TALLOWMERE_LISTEN_FDS set to `count` (and TALLOWMERE_PAGE_FD to `page`
  // when given); its stderr goes to err_file().
  void start_handed(const std::vector<int>& handed, const std::string& count, const char* mode = "--server-only",
                    const char* page = nullptr) {
    std::vector<std::string> all = {VELATONE_BACKEND_PROGRAM, mode};
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Out of the way of 3 and 4 first, so that no descriptor is moved onto
    // itself (which would keep it close-on-exec).
    std::vector<int> high;
    for (int fd : handed) high.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, 3);
    for (size_t i = 0; i < high.size(); ++i) posix_spawn_file_actions_adddup2(&actions, high[i], 3 + static_cast<int>(i));
    setenv("TALLOWMERE_LISTEN_FDS", count.c_str(), 1);
    if (page) setenv("TALLOWMERE_PAGE_FD", page, 1);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    unsetenv("TALLOWMERE_LISTEN_FDS");
    unsetenv("TALLOWMERE_PAGE_FD");
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : high) close(fd);
    ASSERT_EQ(rc, 0);
  }
  fs::path err_file() const { return data_.path() / "stderr.txt"; }
  // The exit status of the program once it has ended by itself, or -1.
  int wait_for_exit() {
    int status = 0;
    bool ended = testing::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) return -1;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The reply to GET /api/record once the backend answers, or none.
  std::optional<std::string> wait_for_answer(int port, const std::string& host = "127.0.0.1") {
    // Until the program answers or ends, with a deadline of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      httplib::Client c(host, port);
      if (auto r = c.Get("/api/record")) return r->body;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
  }
  std::string log_text() { return testing::read_text(data_.path() / "logs" / "engine.log"); }

  testing::TempDir data_;
  pid_t pid_ = 0;
};

TEST_F(BackendProgram, ServesInEveryModeWithoutADisplay) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--server-only"}, std::vector<std::string>{}}) {
    int port = testing::free_port();
    setenv("TALLOWMERE_PORT", std::to_string(port).c_str(), 1);
    start(args);
    auto body = wait_for_answer(port);
    ASSERT_TRUE(body);
    EXPECT_EQ(Json::parse(*body), Json({{"recording", false}, {"seconds", 0}}));
    // The menu-bar mode without a display says so and serves on. The server
    // answers from its own thread, so the line may come after the answer.
    if (args.empty())
      EXPECT_TRUE(testing::wait_until(
          [&] { return log_text().find("\"ev\": \"menubar_unavailable\"") != std::string::npos; }))
          << log_text();
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
}

// Started by the application, the backend ends with it; started any other
// way it serves on when whatever started it has ended.
TEST_F(BackendProgram, ServerOnlyEndsWithItsStarterOnlyWhenMarked) {
  int port = testing::free_port();
  setenv("TALLOWMERE_PORT", std::to_string(port).c_str(), 1);
  start_orphan({"--server-only"}, false);
  auto body = wait_for_answer(port);
  ASSERT_TRUE(body) << "the backend ended with a process that was not the application";
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;

  start_orphan({"--server-only"}, true);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 6000 && ended == 0; ++i) {  // 30 s at most
    ended = waitpid(pid_, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ended, pid_) << "the backend outlived the application that started it";
  pid_ = 0;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// Whether something accepts connections on 127.0.0.1:`port`.
bool listening(int port) {
  const int fd = testing::connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// "--help" and "--version" print their text and end the program with status
// 0 before anything starts: nothing listens on the port and the data folder
// is never made, whatever other arguments come with them.
TEST_F(BackendProgram, HelpAndVersionStartNothing) {
  const int port = testing::free_port();
  setenv("TALLOWMERE_PORT", std::to_string(port).c_str(), 1);
  const fs::path data = data_.path() / "never-made";
  testing::ScopedEnv data_folder("TALLOWMERE_DATA", data.string());
  const std::string version =
      "velatone-backend " + testing::read_text(fs::path(VELATONE_BACKEND_PROGRAM).parent_path() / "VERSION");
  const std::string usage = "Usage: velatone-backend [--server-only | --no-menubar | --menubar]\n";
  const std::string unknown = "velatone-backend: ignored the unknown argument \"-h\" (velatone-backend --help lists "
                              "the arguments)\n";
  struct Case {
    std::vector<std::string> args;
    std::string out_start, err;
  } cases[] = {
      {{"--help"}, usage, ""},
      {{"--version"}, version, ""},
      {{"--server-only", "--help"}, usage, ""},
      {{"--no-menubar", "--version"}, version, ""},
      {{"--version", "--help"}, version, ""},
      {{"--help", "--version"}, usage, ""},
      {{"-h", "--help"}, usage, unknown},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VELATONE_BACKEND_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = run_process(argv, std::chrono::seconds(60));
    SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
    EXPECT_FALSE(r.timed_out) << "the program went on running";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(listening(port));
    EXPECT_FALSE(fs::exists(data));
  }
  // The usage lists the modes and every variable the program reads.
  const std::string help = run_process({VELATONE_BACKEND_PROGRAM, "--help"}).out;
  for (const char* named : {"--server-only", "--no-menubar", "--menubar", "--version", "TALLOWMERE_DATA",
                            "TALLOWMERE_MODELS", "TALLOWMERE_PORT", "TALLOWMERE_WHISPER_URL", "TALLOWMERE_SEG_MODEL_URL",
                            "TALLOWMERE_EMB_MODEL_URL", "XDG_CACHE_HOME", "VELATONE_SHERPA_ONNX_DIR",
                            "TALLOWMERE_LISTEN_FDS", "TALLOWMERE_PAGE_FD", "TALLOWMERE_HOST_PID"})
    EXPECT_NE(help.find(named), std::string::npos) << named;
  EXPECT_EQ(version.back(), '\n');
  EXPECT_EQ(std::count(version.begin(), version.end(), '\n'), 1);
}

// Any other argument leaves the mode as the two flags choose it and is
// named, in one line on stderr, once the program has started: a misspelt
// flag, a flag with a value, a word with a line break in it.
TEST_F(BackendProgram, IgnoredArgumentsAreNamedInOneLine) {
  struct Case {
    std::vector<std::string> args;
    bool menu_bar;  // the mode with neither flag, without a display
    std::string err;
  } cases[] = {
      {{"--server-only", "--no-menu-bar"}, false,
       "velatone-backend: ignored the unknown argument \"--no-menu-bar\" (velatone-backend --help lists the "
       "arguments)\n"},
      {{"--server-only=1", "two\nlines \"quoted\""}, true,
       "velatone-backend: ignored the unknown arguments \"--server-only=1\", \"two\\x0alines \\\"quoted\\\"\" "
       "(velatone-backend --help lists the arguments)\n"},
      {{"--menubar"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const int port = testing::free_port();
    setenv("TALLOWMERE_PORT", std::to_string(port).c_str(), 1);
    start(c.args);
    ASSERT_TRUE(wait_for_answer(port));
    if (c.menu_bar)
      EXPECT_TRUE(testing::wait_until(
          [&] { return log_text().find("\"ev\": \"menubar_unavailable\"") != std::string::npos; }))
          << log_text();
    EXPECT_EQ(testing::read_text(err_file()), c.err);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    fs::remove_all(data_.path() / "logs");
  }
}

TEST_F(BackendProgram, PortInUseEndsWithStatusOne) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  setenv("TALLOWMERE_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
  for (const char* mode : {"--server-only", "--no-menubar"}) {
    ProcessResult r = run_process({VELATONE_BACKEND_PROGRAM, mode});
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_NE(r.err.find("cannot listen"), std::string::npos) << r.err;
  }
  ::close(fd);
}

// Started alone, the program listens on both loopback addresses: an
// address already taken on either ends it with status 1.
TEST_F(BackendProgram, BindsBothLoopbackAddresses) {
  auto taken = bind_loopback(0);
  ASSERT_TRUE(taken);
  if (taken->fds.size() < 2) GTEST_SKIP() << "this machine has no IPv6 loopback";
  const int port = taken->port;
  setenv("TALLOWMERE_PORT", std::to_string(port).c_str(), 1);
  // Only [::1] taken: 127.0.0.1 is free, and still the start fails.
  close(taken->fds[0]);
  ProcessResult r = run_process({VELATONE_BACKEND_PROGRAM, "--server-only"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot listen"), std::string::npos) << r.err;
  close(taken->fds[1]);

  start({"--server-only"});
  ASSERT_TRUE(wait_for_answer(port, "127.0.0.1"));
  ASSERT_TRUE(wait_for_answer(port, "::1"));
}

// Handed listening sockets are served on as they are, by one program after
// another: the port is never free between them. The program's copies are
// close-on-exec.
TEST_F(BackendProgram, ServesOnHandedSockets) {
  auto held = bind_loopback(0);
  ASSERT_TRUE(held);
  const int port = held->port;
  setenv("TALLOWMERE_PORT", "1", 1);  // ignored: the handed sockets' port counts
  for (int round = 0; round < 2; ++round) {
    start_handed(held->fds, std::to_string(held->fds.size()));
    ASSERT_TRUE(wait_for_answer(port, "127.0.0.1")) << testing::read_text(err_file());
    if (held->fds.size() > 1) {
      EXPECT_TRUE(wait_for_answer(port, "::1"));
    }
    for (size_t i = 0; i < held->fds.size(); ++i) {
      const std::string info = testing::read_text("/proc/" + std::to_string(pid_) + "/fdinfo/" + std::to_string(3 + i));
      const size_t at = info.find("flags:");
      ASSERT_NE(at, std::string::npos);
      EXPECT_TRUE(std::stoul(info.substr(at + 6), nullptr, 8) & O_CLOEXEC) << info;
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
    // Nobody else can take the port meanwhile.
    EXPECT_FALSE(bind_loopback(port));
  }
  close_listeners(*held);
}

// No program the backend starts inherits the handed sockets or the variable
// that names them: the browser it opens in the browser mode (a stand-in
// xdg-open on PATH that writes its environment and descriptors) sees
// neither.
TEST_F(BackendProgram, HandedSocketsReachNoChild) {
  auto held = bind_loopback(0);
  ASSERT_TRUE(held);
  const fs::path opener = data_.path() / "bin" / "xdg-open";
  const fs::path seen = data_.path() / "seen";
  testing::write_text(opener, "#!/bin/sh\n{ env; ls -l /proc/self/fd; } > " + seen.string() + ".part\nmv " +
                                  seen.string() + ".part " + seen.string() + "\n");
  fs::permissions(opener, fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (opener.parent_path().string() + ":" + old_path).c_str(), 1);
  start_handed(held->fds, std::to_string(held->fds.size()), "--no-menubar");
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(wait_for_answer(held->port)) << testing::read_text(err_file());
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(seen); }));
  const std::string text = testing::read_text(seen);
  EXPECT_EQ(text.find("TALLOWMERE_LISTEN_FDS"), std::string::npos) << text;
  EXPECT_EQ(text.find("socket:"), std::string::npos) << text;
  close_listeners(*held);
}

// The window's page channel, handed after the sockets: before it serves,
// the program tells there its public key, the page key and this start's
// token (what the page it serves gets), then closes it: the window reads to
// the end, as no copy of it is left. A descriptor that is no local stream
// socket ends the start with status 1 and a line that says what is wrong.
TEST_F(BackendProgram, TellsTheWindowOverItsPageChannel) {
  auto held = bind_loopback(0);
  ASSERT_TRUE(held);
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  std::vector<int> handed = held->fds;
  handed.push_back(ends[1]);
  const std::string named = std::to_string(3 + held->fds.size());
  start_handed(handed, std::to_string(held->fds.size()), "--server-only", named.c_str());
  close(ends[1]);
  std::string told;
  char buffer[512];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) told.append(buffer, static_cast<size_t>(n));
  close(ends[0]);
  ASSERT_TRUE(wait_for_answer(held->port)) << testing::read_text(err_file());
  Json message = Json::parse(told);
  EXPECT_EQ(message.value("engine", "").size(), 130u) << told;
  auto served = httplib::Client("127.0.0.1", held->port).Get("/");
  ASSERT_TRUE(served);
  const std::string& page = served->body;
  for (const char* name : {"engine", "key", "page"})
    EXPECT_NE(page.find(std::string("<meta name=\"velatone-") + name + "\" content=\"" + message.value(name, "?") + "\">"),
              std::string::npos) << name;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;

  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  struct Case {
    std::vector<int> extra;
    std::string page;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{pipe_ends[0]}, named, "descriptor " + named + " is not a local stream socket"},
      {{}, named, "descriptor " + named + " is not a local stream socket"},
      {{}, "two", "TALLOWMERE_PAGE_FD is not a descriptor"},
      {{}, "1", "TALLOWMERE_PAGE_FD is not a descriptor"},
  };
  for (const Case& c : cases) {
    std::vector<int> fds = held->fds;
    fds.insert(fds.end(), c.extra.begin(), c.extra.end());
    start_handed(fds, std::to_string(held->fds.size()), "--server-only", c.page.c_str());
    EXPECT_EQ(wait_for_exit(), 1) << c.says;
    EXPECT_NE(testing::read_text(err_file()).find(c.says), std::string::npos) << testing::read_text(err_file());
  }
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  close_listeners(*held);
}

// Handed descriptors that are no listening loopback TCP sockets end the
// start with status 1 and a line that says what is wrong.
TEST_F(BackendProgram, RefusesHandedDescriptorsThatCannotServe) {
  auto make = [](int family, int type, bool loopback, bool listening) {
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(loopback ? INADDR_LOOPBACK : INADDR_ANY);
    if (family == AF_INET) ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listening) ::listen(fd, 1);
    return fd;
  };
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  auto good = bind_loopback(0);
  ASSERT_TRUE(good);
  struct Case {
    std::vector<int> fds;
    std::string count;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{good->fds[0]}, "two", "is not a count of sockets"},
      {{good->fds[0]}, "0", "is not a count of sockets"},
      {{}, "1", "descriptor 3 is not open"},
      {{pipe_ends[0]}, "1", "descriptor 3 is not a socket"},
      {{make(AF_INET, SOCK_DGRAM, true, false)}, "1", "descriptor 3 is not a TCP socket"},
      {{make(AF_UNIX, SOCK_STREAM, false, true)}, "1", "descriptor 3 is not a TCP socket"},
      {{make(AF_INET, SOCK_STREAM, true, false)}, "1", "descriptor 3 is not listening"},
      {{make(AF_INET, SOCK_STREAM, false, true)}, "1", "descriptor 3 is not bound to a loopback address"},
      {{good->fds[0], make(AF_INET, SOCK_STREAM, true, true)}, "2", "listen on different ports"},
  };
  for (const Case& c : cases) {
    start_handed(c.fds, c.count);
    EXPECT_EQ(wait_for_exit(), 1) << c.says;
    EXPECT_NE(testing::read_text(err_file()).find(c.says), std::string::npos) << testing::read_text(err_file());
  }
}

// Refusals kept back for the log are written when the program is ended
// by SIGTERM, without a later refusal.
TEST_F(BackendProgram, KeptBackRefusalsAreWrittenAtTheEnd) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  const int port = testing::free_port();
  setenv("TALLOWMERE_PORT", std::to_string(port).c_str(), 1);
  start({"--server-only"});
  ASSERT_TRUE(wait_for_answer(port));
  auto refusals = [&] {
    long long lines = 0, counted = 0;
    std::istringstream in(log_text());
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line);
      if (j["ev"] != "request_refused") continue;
      ++lines;
      counted += j["count"].get<long long>();
    }
    return std::make_pair(lines, counted);
  };
  for (int i = 0; i < 3; ++i) {
    int code = testing::as_other_user([port] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
      char byte;
      return read(fd, &byte, 1) <= 0 ? 0 : 2;  // closed without a reply
    });
    ASSERT_EQ(code, 0);
  }
  ASSERT_TRUE(testing::wait_until([&] { return refusals().first == 1; }));
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = 0;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(refusals(), std::make_pair(2LL, 3LL)) << log_text();
}

// Whether process `pid` holds `file` open.
bool holds_open(pid_t pid, const fs::path& file) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec) == file) return true;
  }
  return false;
}

// One backend per data folder: a second one, on another port, ends with
// status 1 and says why; once the first has ended, killed or not, the next
// one serves.
TEST_F(BackendProgram, ASecondBackendOnTheSameDataFolderEndsWithStatusOne) {
  const int port = testing::free_port();
  setenv("TALLOWMERE_PORT", std::to_string(port).c_str(), 1);
  start({"--server-only"});
  ASSERT_TRUE(wait_for_answer(port));
  for (const char* mode : {"--server-only", "--no-menubar"}) {
    setenv("TALLOWMERE_PORT", std::to_string(testing::free_port()).c_str(), 1);
    ProcessResult r = run_process({VELATONE_BACKEND_PROGRAM, mode});
    EXPECT_EQ(r.status, 1) << mode;
    EXPECT_EQ(r.err, "velatone-backend: another backend is already running on the data folder " +
                         fs::canonical(data_.path()).string() + "\n")
        << mode;
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = 0;
  const int next = testing::free_port();
  setenv("TALLOWMERE_PORT", std::to_string(next).c_str(), 1);
  start({"--server-only"});
  EXPECT_TRUE(wait_for_answer(next));
}

// The backend the window starts may come while the one it replaces is
// still ending: it waits for the data folder until that one lets go.
TEST_F(BackendProgram, TheWindowsBackendWaitsForTheOneItReplaces) {
  const fs::path lock_file = fs::canonical(data_.path()) / BACKEND_LOCK_FILE;
  std::unique_ptr<FileLock> ending = FileLock::acquire(lock_file, std::chrono::milliseconds(0));
  ASSERT_TRUE(ending);
  const int port = testing::free_port();
  setenv("TALLOWMERE_PORT", std::to_string(port).c_str(), 1);
  setenv(STARTER_VARIABLE, std::to_string(getpid()).c_str(), 1);
  start({"--server-only"});
  unsetenv(STARTER_VARIABLE);
  ASSERT_TRUE(testing::wait_until([&] { return holds_open(pid_, lock_file); })) << "the backend never opened the lock";
  int status = 0;
  EXPECT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "the backend did not wait for the lock";
  ending->release();
  EXPECT_TRUE(wait_for_answer(port));
}

TEST_F(BackendProgram, PortThatIsNoNumberStopsTheStart) {
  setenv("TALLOWMERE_PORT", "http", 1);
  ProcessResult r = run_process({VELATONE_BACKEND_PROGRAM, "--server-only"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("TALLOWMERE_PORT"), std::string::npos) << r.err;
}

// Started under the usual umask, the backend's own file-creation mask is
// 077, so what it, its libraries and its children make is private. What
// writes cut off by an earlier end left behind is gone once it serves; the
// user's own files stay as they are.
TEST_F(BackendProgram, PrivateByDefaultAndLeftoversGone) {
  const fs::path data = data_.path();
  testing::write_text(data / "settings.json.tmp", "{}");
  testing::write_text(data / "0123456789" / "session.json", "{}");
  testing::write_text(data / "0123456789" / "session.json.tmp", "{}");
  testing::write_text(data / "0123456789" / "audio.wav.tmp-Zz9Yy8", "RIFF");
  testing::write_text(data / "public.txt", "for everyone");
  fs::permissions(data / "public.txt", fs::perms(0644));
  int port = testing::free_port();
  setenv("TALLOWMERE_PORT", std::to_string(port).c_str(), 1);
  const mode_t old_mask = umask(022);
  start({"--server-only"});
  umask(old_mask);
  ASSERT_TRUE(wait_for_answer(port));
  const std::string status = testing::read_text("/proc/" + std::to_string(pid_) + "/status");
  EXPECT_NE(status.find("\nUmask:\t0077\n"), std::string::npos) << status;
  for (const fs::path& p : {data / "settings.json.tmp", data / "0123456789" / "session.json.tmp",
                            data / "0123456789" / "audio.wav.tmp-Zz9Yy8"})
    EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(fs::status(data / "public.txt").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(data).permissions(), fs::perms(0700));
}

// A data folder or model cache that lies in a folder open to all is refused
// at start: the program ends with status 1, names the folder and says why,
// and makes nothing in it.
TEST_F(BackendProgram, ADataFolderOthersCanChangeStopsTheStartACacheDoesNot) {
  const fs::path open = fs::canonical(data_.path()) / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0777));
  {
    testing::ScopedEnv data("TALLOWMERE_DATA", (open / "below").string());
    ProcessResult r = run_process({VELATONE_BACKEND_PROGRAM, "--server-only"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(open.string() + " can be changed by other users"), std::string::npos) << r.err;
    EXPECT_TRUE(testing::names_below(open).empty());
  }
  // The model cache is checked when a job would use it.
  testing::ScopedEnv cache("XDG_CACHE_HOME", (open / "below").string());
  const int port = testing::free_port();
  setenv("TALLOWMERE_PORT", std::to_string(port).c_str(), 1);
  start({"--server-only"});
  EXPECT_TRUE(wait_for_answer(port));
  EXPECT_TRUE(testing::names_below(open).empty());
}

}  // namespace
}  // namespace velatone::app
