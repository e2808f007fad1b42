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

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/run_modes.h"
#include "common/process.h"
#include "engine/store/audio_input.h"
#include "engine/store/engine.h"
#include "engine/store/recorder.h"
#include "engine/store/sessions.h"
#include "service_fixture.h"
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
  void start(const std::vector<std::string>& args) {
    std::vector<std::string> all = {VELATONE_BACKEND_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  // The reply to GET /api/record once the backend answers, or none.
  std::optional<std::string> wait_for_answer(int port) {
    // Until the program answers or ends, with a deadline of its own.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      httplib::Client c("127.0.0.1", port);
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
