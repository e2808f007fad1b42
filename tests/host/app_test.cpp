#include "core/app.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "common/folders.h"
#include "core/backend_process.h"
#include "core/native_log.h"
#include "core/texts.h"
#include "core/user_defaults.h"
#include "fake/fake_platform.h"
#include "fake/fake_recording.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

class FakePermissions : public PermissionControl {
 public:
  std::vector<bool> sent;
  void send_status(bool probe) override { sent.push_back(probe); }
  void request(const std::string&) override {}
  void open_settings() override {}
};

std::vector<Json> log_lines(const fs::path& logs) { return native_log_lines(logs); }

std::vector<std::string> events(const fs::path& logs) {
  std::vector<std::string> out;
  for (const Json& j : log_lines(logs)) out.push_back(j["ev"]);
  return out;
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    options_.folders = host_folders(dir_.path() / "share");
    options_.home = "/home/nobody";
    options_.dev_backend = dir_.path() / "backend-bin";
    options_.version = "1.2.3";
    options_.bundle = "test.bundle";
    options_.cpu_ok = [] { return true; };
    options_.wait_ready = [this](int) { return readiness_.load(); };
    options_.port_owner = [this](int) { return owner_.load(); };
    options_.backend_stop_wait = 300ms;
    options_.port = 0;  // any free port: 5173 is for the window tests
    options_.health_probe = [this] { return answering_.load(); };
    options_.probe_interval = 20ms;
    options_.restart_pause = 1ms;
    // Lines an earlier test's application queued go to its own folder.
    NativeLog::flush();
  }

  // A stand-in backend: a shell script in the development folder.
  void backend_script(const std::string& body) {
    fs::path exe = options_.dev_backend / "velatone-backend";
    write_text(exe, "#!/bin/sh\n" + body + "\n");
    fs::permissions(exe, fs::perms::owner_all);
  }

  std::unique_ptr<App> make_app() {
    auto app = std::make_unique<App>(platform_, options_);
    app->set_recording(&recording_);
    return app;
  }

  bool has_call(const std::string& call) {
    for (const std::string& c : platform_.calls())
      if (c == call) return true;
    return false;
  }

  fs::path logs() const { return options_.folders.logs; }

  // An application whose backend answered: the editor page is loaded and
  // the engine gate is open.
  std::unique_ptr<App> shown_app() {
    backend_script("exec sleep 30");
    auto app = make_app();
    EXPECT_TRUE(app->launch());
    EXPECT_TRUE(platform_.run_main_until([&] { return has_call(std::string("url:") + kBaseUrl); }));
    return app;
  }

  // Ends the backend as a quit does and waits for its end.
  void quit(App& app) {
    app.will_terminate();
    platform_.run_main_until([&] { return has_call("child_exit"); });
  }

  TempDir dir_;
  AppOptions options_;
  FakeRecording recording_;
  std::atomic<Readiness> readiness_{Readiness::ready};
  std::atomic<PortOwner> owner_{PortOwner::child};
  std::atomic<bool> answering_{true};
  FakePlatform platform_;
};

TEST_F(AppTest, UnsupportedProcessorShowsTheAlertAndTouchesNothing) {
  options_.cpu_ok = [] { return false; };
  write_text(options_.folders.former / "x", "1");
  auto app = make_app();
  EXPECT_FALSE(app->launch());
  EXPECT_EQ(platform_.calls(), std::vector<std::string>{"alert:This computer isn't supported"});
  EXPECT_FALSE(fs::exists(options_.folders.data));
  EXPECT_TRUE(fs::exists(options_.folders.former / "x"));
}

TEST_F(AppTest, LaunchOrderThenTheEditorPageOnceReady) {
  backend_script("echo \"$1 $TALLOWMERE_DATA ${TALLOWMERE_PORT:-noport}\" >&2\nexec sleep 30");
  setenv("TALLOWMERE_PORT", "6000", 1);
  write_text(options_.folders.former / "abc" / "session.json", "{}");
  auto app = make_app();
  ASSERT_TRUE(app->launch());
  unsetenv("TALLOWMERE_PORT");
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call(std::string("url:") + kBaseUrl); }));
  EXPECT_EQ(platform_.calls(), (std::vector<std::string>{"menu", "window", "serve_activation",
                                                         std::string("html:") + kPlaceholderPage,
                                                         std::string("url:") + kBaseUrl}));
  EXPECT_TRUE(fs::exists(options_.folders.data / "abc" / "session.json"));  // the former folder moved
  auto lines = log_lines(logs());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["ev"], "launch");
  EXPECT_EQ(lines[0]["version"], "1.2.3");
  EXPECT_EQ(lines[0]["bundle"], "test.bundle");
  EXPECT_EQ(lines[0]["macos"], "Test OS 1");
  fs::path err = logs() / "engine-stderr.log";
  EXPECT_TRUE(testing::wait_until([&] {
    std::error_code ec;
    return fs::file_size(err, ec) > 0;
  }));
  // Stored parts are sent from the waiting thread once the page load is
  // queued; a quit before that thread ran would rightly leave them stored.
  EXPECT_TRUE(platform_.run_main_until([&] { return recording_.retries == 1; }));
  app->will_terminate();
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call("child_exit"); }));
  Json exit_line = log_lines(logs()).back();
  EXPECT_EQ(exit_line["ev"], "engine_exit");
  EXPECT_EQ(exit_line["status"], 15);
  EXPECT_EQ(exit_line["reason"], "signal");
  EXPECT_EQ(exit_line["lvl"], "info");
  EXPECT_EQ(read_text(err), "--server-only " + options_.folders.data.string() + " noport\n");
  EXPECT_EQ(recording_.retries.load(), 1);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A data folder an earlier version left open is closed at launch; the logs
// made then are private whatever the umask.
TEST_F(AppTest, AnOpenDataFolderIsClosedAtLaunch) {
  backend_script("exec sleep 30");
  const mode_t old_mask = umask(0);
  write_text(options_.folders.data / "recordings" / "g-part-1.wav", "RIFF");
  write_text(options_.folders.data / "0123456789" / "session.json", "{}");
  for (const fs::path& p : {options_.folders.data.parent_path(), options_.folders.data,
                            options_.folders.data / "recordings", options_.folders.data / "0123456789"})
    fs::permissions(p, fs::perms(0755));
  auto app = make_app();
  ASSERT_TRUE(app->launch());
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call(std::string("url:") + kBaseUrl); }));
  NativeLog::flush();
  umask(old_mask);
  EXPECT_EQ(mode_of(options_.folders.data), 0700u);
  EXPECT_EQ(mode_of(options_.folders.data / "recordings"), 0700u);
  EXPECT_EQ(mode_of(options_.folders.data / "0123456789"), 0700u);
  EXPECT_EQ(mode_of(logs()), 0700u);
  EXPECT_EQ(mode_of(logs() / "native.log"), 0600u);
  EXPECT_EQ(mode_of(logs() / "engine-stderr.log"), 0600u);
  app->will_terminate();
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call("child_exit"); }));
}

// The data folder and the recordings folder may be the user's own links:
// the backend is given the folder they lead to and everything lands there.
// The user's files beside ours keep their modes, and what is made from the
// launch on is private whatever the umask.
TEST_F(AppTest, TheUsersLinksLeadToTheirFoldersAndTheirFilesStayAsTheyAre) {
  backend_script("echo \"$TALLOWMERE_DATA\" >&2\nexec sleep 30");
  const fs::path disk = fs::canonical(dir_.path()) / "disk";
  fs::create_directories(disk / "Velatone");
  fs::create_directories(disk / "parts");
  fs::create_directories(options_.folders.data.parent_path());
  fs::create_directory_symlink(disk / "Velatone", options_.folders.data);
  fs::create_directory_symlink(disk / "parts", disk / "Velatone" / "recordings");
  write_text(disk / "Velatone" / "public.txt", "for everyone");
  fs::permissions(disk / "Velatone" / "public.txt", fs::perms(0644));
  options_.folders.config = dir_.path() / "config" / "Velatone";
  write_text(options_.folders.config / kDefaultsFile, "[defaults]\n");
  write_text(options_.folders.config / (std::string(kDefaultsFile) + ".tmp-AbC123"), "cut off");
  const mode_t old_mask = umask(022);
  auto app = make_app();
  ASSERT_TRUE(app->launch());
  EXPECT_EQ(umask(old_mask), 077u);  // the launch set it
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call(std::string("url:") + kBaseUrl); }));
  EXPECT_EQ(app->folders().data, disk / "Velatone");
  EXPECT_EQ(app->folders().recordings, disk / "parts");
  EXPECT_EQ(app->folders().logs, disk / "Velatone" / "logs");
  const fs::path err = disk / "Velatone" / "logs" / "engine-stderr.log";
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(err) && fs::file_size(err) > 0; }));
  EXPECT_EQ(read_text(err), (disk / "Velatone").string() + "\n");
  NativeLog::flush();
  EXPECT_EQ(events(disk / "Velatone" / "logs").front(), "launch");
  EXPECT_EQ(mode_of(disk / "Velatone" / "public.txt"), 0644u);
  EXPECT_EQ(mode_of(disk / "Velatone"), 0700u);
  EXPECT_TRUE(fs::is_symlink(options_.folders.data));
  // What a write cut off by an earlier end left in the config folder.
  EXPECT_FALSE(fs::exists(options_.folders.config / (std::string(kDefaultsFile) + ".tmp-AbC123")));
  EXPECT_TRUE(fs::exists(options_.folders.config / kDefaultsFile));
  app->will_terminate();
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call("child_exit"); }));
}

// A folder that another user can change or owns, on the path of the data
// or config folder, is refused: the window says which and why, the
// log has it, no backend starts and nothing is written into the folder.
TEST_F(AppTest, AFolderOthersCanChangeIsRefusedWithTheReason) {
  backend_script("exec sleep 30");
  const bool root = geteuid() == 0;
  const fs::path base = fs::canonical(dir_.path());
  struct Case {
    const char* name;
    const char* open;  // the folder others can change: "share", "config" or "cache"
    bool give_away;    // to another user (needs root) instead of opening to all
    const char* why;
  } cases[] = {
      {"data folder's parent open to all", "share", false, "can be changed by other users"},
      {"config folder's parent open to all", "config", false, "can be changed by other users"},
      {"data folder's parent another user's", "share", true, "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.give_away && !root) continue;
    TempDir dir;
    const fs::path home = fs::canonical(dir.path());
    AppOptions o = options_;
    o.folders = host_folders(home / "share");
    o.folders.config = home / "config" / "Velatone";
    o.folders.cache = home / "cache" / "velatone" / "models";
    for (const char* f : {"share", "config", "cache"}) fs::create_directory(home / f);
    const fs::path open = home / c.open;
    if (c.give_away)
      ASSERT_EQ(chown(open.c_str(), 65534, 65534), 0);
    else
      fs::permissions(open, fs::perms(0777));
    FakePlatform platform;
    App app(platform, o);
    app.set_recording(&recording_);
    ASSERT_TRUE(app.launch());
    const std::string reason = "Cannot use " + (open / "Velatone").string() +
                               ": " + open.string() + " " + c.why + ".";
    const std::vector<std::string> calls = platform.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "html:" + engine_failed_page(reason)), calls.end())
        << ::testing::PrintToString(calls);
    EXPECT_EQ(app.backend_pid(), 0);
    EXPECT_TRUE(testing::names_below(open).empty());  // nothing made in it
    if (std::string(c.open) != "share") {
      NativeLog::flush();
      Json refused;
      for (const Json& j : log_lines(o.folders.logs))
        if (j["ev"] == "folder_refused") refused = j;
      EXPECT_EQ(refused["lvl"], "error");
      EXPECT_EQ(refused["reason"], open.string() + " " + c.why);
    } else {
      EXPECT_FALSE(fs::exists(o.folders.data));
    }
    // Trying again checks the folders afresh in this process: still open,
    // the same page; mended, the launch goes on and the engine starts.
    platform.clear_calls();
    app.script_message({{"cmd", kRetryCommand}}, "about:blank");
    EXPECT_EQ(platform.calls(), (std::vector<std::string>{"html:" + engine_failed_page(reason)}));
    EXPECT_EQ(app.backend_pid(), 0);
    if (c.give_away)
      ASSERT_EQ(chown(open.c_str(), geteuid(), getegid()), 0);
    else
      fs::permissions(open, fs::perms(0755));
    platform.clear_calls();
    app.script_message({{"cmd", kRetryCommand}}, "about:blank");
    ASSERT_TRUE(platform.run_main_until([&] {
      const auto calls = platform.calls();
      return std::find(calls.begin(), calls.end(), std::string("url:") + kBaseUrl) != calls.end();
    }));
    EXPECT_EQ(platform.calls().front(), std::string("html:") + kPlaceholderPage);
    for (const std::string& call : platform.calls()) EXPECT_TRUE(call != "new_instance" && call != "quit");
    EXPECT_GT(app.backend_pid(), 0);
    EXPECT_TRUE(fs::is_directory(o.folders.data / "logs"));
    app.will_terminate();
    platform.run_main_until([&] {
      const auto calls = platform.calls();
      return std::find(calls.begin(), calls.end(), "child_exit") != calls.end();
    });
  }
}

// An engine that runs and never answers is ended and started again, three
// times; then the window says it did not start. No page of it is loaded.
TEST_F(AppTest, AnEngineThatNeverAnswersIsRestartedThenTold) {
  backend_script("exec sleep 30");
  readiness_ = Readiness::no_answer;
  auto app = make_app();
  ASSERT_TRUE(app->launch());
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call("html:" + engine_failed_page(kEngineDidNotStart)); }));
  EXPECT_FALSE(has_call(std::string("url:") + kBaseUrl));
  EXPECT_EQ(recording_.retries.load(), 0);
  int restarts = 0;
  for (const Json& j : log_lines(logs()))
    if (j["ev"] == "engine_restart") restarts += j["reason"] == "hung" && j["lvl"] == "warn";
  EXPECT_EQ(restarts, 3);
  EXPECT_TRUE(platform_.scripts().empty());  // no editor page to tell
  quit(*app);
}

TEST_F(AppTest, ForeignListenerShowsTheFailurePageAndSendsNothing) {
  backend_script("exit 1");
  readiness_ = Readiness::foreign;
  auto app = make_app();
  ASSERT_TRUE(app->launch());
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call("html:" + engine_failed_page(kPortTaken)); }));
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call("child_exit"); }));
  EXPECT_FALSE(has_call(std::string("url:") + kBaseUrl));
  EXPECT_EQ(recording_.retries.load(), 0);
  auto lines = log_lines(logs());
  bool failed = false, exited = false;
  for (const Json& j : lines) {
    if (j["ev"] == "engine_start_failed") failed = j["lvl"] == "error";
    if (j["ev"] == "engine_exit")
      exited = j["status"] == 1 && j["reason"] == "exit" && j["lvl"] == "error";
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(exited);
}

TEST_F(AppTest, BackendThatCannotStart) {
  // No executable in the development folder.
  auto app = make_app();
  ASSERT_TRUE(app->launch());
  EXPECT_TRUE(has_call("html:" + engine_failed_page(kEngineCannotRun)));
  auto lines = log_lines(logs());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1]["ev"], "engine_start_failed");
  EXPECT_NE(lines[1]["error"].get<std::string>().find("velatone-backend"), std::string::npos);
  EXPECT_EQ(app->backend_pid(), 0);
}

// The failure page says why after its first line, and its button starts
// the backend again; the retry is taken only from that page while it shows.
TEST_F(AppTest, FailurePageTellsWhyAndOffersToTryAgain) {
  std::string page = engine_failed_page(kPortTaken);
  EXPECT_LT(page.find(kEngineFailed), page.find(kPortTaken));
  EXPECT_LT(page.find(kPortTaken), page.find(std::string(">") + kTryAgain + "<"));
  EXPECT_NE(page.find(kRetryCommand), std::string::npos);

  backend_script("exec sleep 30");
  readiness_ = Readiness::foreign;
  auto app = make_app();
  const Json retry{{"cmd", kRetryCommand}};
  app->script_message(retry, "about:blank");  // nothing failed yet
  ASSERT_TRUE(app->launch());
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call("html:" + page); }));
  int first = app->backend_pid();
  platform_.clear_calls();
  app->script_message(retry, kBaseUrl);  // not from the failure page
  app->script_message(Json{{"cmd", "other"}}, "about:blank");
  EXPECT_TRUE(platform_.calls().empty());
  EXPECT_EQ(app->backend_pid(), first);

  readiness_ = Readiness::ready;
  app->script_message(retry, "about:blank");
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call(std::string("url:") + kBaseUrl); }));
  EXPECT_EQ(platform_.calls().front(), std::string("html:") + kPlaceholderPage);
  EXPECT_NE(app->backend_pid(), first);
  EXPECT_TRUE(testing::wait_until([&] { return recording_.retries == 1; }));
  // The first child, ended by the retry, does not count as the second.
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call("child_exit"); }));
  const int second = app->backend_pid();
  const size_t before = platform_.calls().size();
  app->script_message(retry, "about:blank");  // the page is no longer shown
  const std::vector<std::string> after = platform_.calls();
  for (size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i], "child_exit") << i;
  EXPECT_EQ(app->backend_pid(), second);
  EXPECT_EQ(recording_.retries, 1);
  app->will_terminate();
  int exits = 0;
  platform_.run_main_until([&] {
    exits = 0;
    for (const std::string& c : platform_.calls()) exits += c == "child_exit";
    return exits == 2;
  });
  EXPECT_EQ(exits, 2);
}

// A quit while the readiness wait still runs: once the application ends,
// the wait that comes back sends no stored parts through the recording side,
// which is destroyed right after.
TEST_F(AppTest, AReadinessWaitThatEndsAfterTheQuitTouchesNothing) {
  backend_script("exec sleep 30");
  std::atomic<bool> waiting{false}, answer{false};
  options_.wait_ready = [&](int) {
    waiting = true;
    testing::wait_until([&] { return answer.load(); });
    return Readiness::ready;
  };
  {
    FakePlatform platform;
    App app(platform, options_);
    app.set_recording(&recording_);
    ASSERT_TRUE(app.launch());
    ASSERT_TRUE(testing::wait_until([&] { return waiting.load(); }));
    app.will_terminate();
    answer = true;
  }  // the platform's end waits for its threads, the readiness wait's too
  EXPECT_EQ(recording_.retries.load(), 0);
}

TEST_F(AppTest, NoLayoutKeepsThePlaceholder) {
  options_.dev_backend.clear();
  auto app = make_app();
  ASSERT_TRUE(app->launch());
  platform_.run_main_pending();
  EXPECT_EQ(platform_.calls().back(), std::string("html:") + kPlaceholderPage);
  EXPECT_EQ(events(logs()), std::vector<std::string>{"launch"});
}

TEST_F(AppTest, SecondInstanceShowsTheFirstAndStartsNothing) {
  backend_script("exec sleep 30");
  auto first = make_app();
  ASSERT_TRUE(first->launch());
  FakePlatform other;
  App second(other, options_);
  EXPECT_FALSE(second.launch());
  EXPECT_EQ(other.calls(), std::vector<std::string>{"activate_running"});
  EXPECT_EQ(second.backend_pid(), 0);
  first->will_terminate();
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call("child_exit"); }));
  std::vector<std::string> want{"launch", "engine_exit"};
  EXPECT_EQ(events(logs()), want);  // one backend: the first instance's
}

TEST_F(AppTest, RelaunchStopsTheBackendReleasesTheLockAndQuits) {
  options_.port = ListenSockets::open(0).port();  // a free port, closed again
  auto app = shown_app();
  EXPECT_THROW(ListenSockets::open(options_.port), std::system_error);  // held
  int pid = app->backend_pid();
  ASSERT_GT(pid, 0);

  recording_.recording = true;
  app->script_message({{"cmd", "relaunch"}}, kBaseUrl);
  EXPECT_FALSE(has_call("new_instance"));
  EXPECT_EQ(kill(pid, 0), 0);  // still running

  recording_.recording = false;
  app->script_message({{"cmd", "relaunch"}}, kBaseUrl);
  EXPECT_TRUE(has_call("new_instance"));
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call("quit"); }));
  // The new instance can take the data folder and the port at once.
  EXPECT_TRUE(acquire_instance_lock(options_.folders.data, 0ms));
  EXPECT_NO_THROW(ListenSockets::open(options_.port));
  platform_.run_main_until([&] { return has_call("child_exit"); });
  EXPECT_EQ(events(logs()), (std::vector<std::string>{"launch", "relaunch", "relaunch", "engine_exit"}));
  // An end the host asked for is no failure.
  EXPECT_FALSE(has_call("html:" + engine_failed_page("", kEngineStopped)));
}

TEST_F(AppTest, RelaunchKillsABackendThatIgnoresTheTerminateRequest) {
  // The script marks its trap as set, so the terminate request never comes before it.
  backend_script("trap '' TERM\ntouch \"$0.trapped\"\nwhile :; do sleep 0.05; done");
  auto app = make_app();
  ASSERT_TRUE(app->launch());
  fs::path trapped = options_.dev_backend / "velatone-backend.trapped";
  ASSERT_TRUE(velatone::testing::wait_until([&] { return fs::exists(trapped); }));
  app->relaunch();
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call("child_exit"); }));
  Json exit_line = log_lines(logs()).back();
  EXPECT_EQ(exit_line["status"], 9);
  EXPECT_EQ(exit_line["reason"], "signal");
}

TEST_F(AppTest, BridgeTakesMessagesOnlyFromOurPage) {
  auto app = shown_app();
  app->script_message({{"cmd", "ready"}}, "about:blank");
  app->script_message({{"cmd", "ready"}}, "https://127.0.0.9/");
  EXPECT_FALSE(app->page_ready());
  app->script_message({{"cmd", "ready"}}, std::string(kBaseUrl) + "#x");
  EXPECT_TRUE(app->page_ready());

  app->script_message({{"cmd", "drag_zones"}, {"rects", {{0, 0, 100, 52}}}}, kBaseUrl);
  EXPECT_TRUE(app->drag_strip().ready());
  EXPECT_TRUE(has_call("strip"));

  app->script_message({{"cmd", "open_url"}, {"url", "https://127.0.0.9/help"}}, kBaseUrl);
  EXPECT_TRUE(has_call("open:https://127.0.0.9/help"));
  quit(*app);
}

TEST_F(AppTest, EventsReachThePageOnTheMainThreadInOrder) {
  backend_script("exec sleep 30");
  auto app = make_app();
  // Before the window exists events are dropped.
  app->send_to_page({{"event", "early"}});
  platform_.run_main_pending();
  EXPECT_TRUE(platform_.scripts().empty());

  ASSERT_TRUE(app->launch());
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call(std::string("url:") + kBaseUrl); }));
  std::thread t([&] {
    for (int i = 0; i < 50; ++i) app->send_to_page({{"event", "n"}, {"i", i}});
  });
  t.join();
  app->menu_action(MenuAction::about);
  app->menu_action(MenuAction::help);
  app->script_message({{"cmd", "summary_status"}}, kBaseUrl);
  platform_.run_main_pending();
  auto scripts = platform_.scripts();
  ASSERT_EQ(scripts.size(), 53u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(scripts[i], "window.onNative({\"event\":\"n\",\"i\":" + std::to_string(i) + "})");
  EXPECT_EQ(scripts[50], R"(window.onNative({"event":"about"}))");
  EXPECT_EQ(scripts[51], R"(window.onNative({"event":"help"}))");
  EXPECT_EQ(scripts[52], R"(window.onNative({"event":"summary_status","available":false,"reason":"os"}))");
  quit(*app);
}

TEST_F(AppTest, BecomingActiveSendsPermsOnceTheWindowExists) {
  options_.dev_backend.clear();
  FakePermissions perms;
  auto app = make_app();
  app->set_permissions(&perms);
  app->became_active();
  EXPECT_TRUE(perms.sent.empty());
  ASSERT_TRUE(app->launch());
  app->became_active();
  EXPECT_EQ(perms.sent, std::vector<bool>{false});
}

// The events the page was sent, in order.
std::vector<Json> page_events(const FakePlatform& platform) {
  std::vector<Json> out;
  const std::string head = "window.onNative(";
  for (const std::string& s : platform.scripts())
    if (s.rfind(head, 0) == 0) out.push_back(parse_json(s.substr(head.size(), s.size() - head.size() - 1)));
  return out;
}

int count_events(const FakePlatform& platform, const std::string& name) {
  int n = 0;
  for (const Json& e : page_events(platform)) n += e["event"] == name;
  return n;
}

// The engine ends by itself, or stops answering, under the editor page: it
// is ended and a new one started; the page stays (nothing is loaded) and
// hears "engine_restarting", then "engine_back" once the new engine
// answers; the gate opens for the new engine and the bridge takes the page's
// commands again. A running recording is what the page is told when it
// asks, and a Record pressed meanwhile starts nothing. A quit restarts
// nothing.
TEST_F(AppTest, AnEngineThatEndsOrHangsIsStartedAgainUnderThePage) {
  options_.hung_after = 300ms;
  // The new engine answers when the test lets it.
  std::atomic<bool> hold{false};
  options_.wait_ready = [&](int) {
    while (hold) std::this_thread::sleep_for(5ms);
    return readiness_.load();
  };
  auto app = shown_app();
  ASSERT_TRUE(app->engine_gate().is_open());
  recording_.recording = true;
  recording_.seconds = 40;
  struct Case {
    const char* name;
    const char* reason;
    bool hang;  // stops answering instead of ending
  } cases[] = {{"killed", "exit", false}, {"hung", "hung", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = app->backend_pid();
    platform_.clear_calls();
    hold = true;
    if (c.hang)
      answering_ = false;
    else
      kill(before, SIGKILL);
    ASSERT_TRUE(platform_.run_main_until([&] { return count_events(platform_, "engine_restarting") == 1; }));
    answering_ = true;
    // Meanwhile nothing goes to the port (uploads wait on the gate), and the
    // page's bridge still works.
    EXPECT_FALSE(app->engine_gate().is_open());
    app->script_message({{"cmd", "drag_zones"}, {"rects", {{0, 0, 10, 10}}}}, kBaseUrl);
    EXPECT_TRUE(has_call("strip"));
    hold = false;
    ASSERT_TRUE(platform_.run_main_until([&] { return count_events(platform_, "engine_back") == 1; }));
    EXPECT_NE(app->backend_pid(), before);
    EXPECT_TRUE(app->engine_gate().is_open());
    for (const std::string& call : platform_.calls()) EXPECT_NE(call.rfind("url:", 0), 0u) << call;
    for (const std::string& call : platform_.calls()) EXPECT_NE(call.rfind("html:", 0), 0u) << call;
    bool logged = false;
    for (const Json& j : log_lines(logs())) logged |= j["ev"] == "engine_restart" && j["reason"] == c.reason;
    EXPECT_TRUE(logged);

    // The running recording cannot be written to disk: a page that asks is told.
    recording_.problem = "Could not write the recording to disk.";
    app->script_message({{"cmd", "record_state"}}, kBaseUrl);
    app->script_message({{"cmd", "start"}}, kBaseUrl);
    platform_.run_main_until([&] { return count_events(platform_, "record_state") == 2; });
    for (const Json& e : page_events(platform_)) {
      if (e["event"] != "record_state") continue;
      EXPECT_EQ(e["recording"], true);
      EXPECT_EQ(e["elapsed"], 40.0);
      EXPECT_EQ(e["write_failed"], "Could not write the recording to disk.");
    }
    recording_.problem.reset();
    EXPECT_EQ(recording_.starts, 0);
  }
  bool killed_logged = false;
  for (const Json& j : log_lines(logs())) killed_logged |= j["ev"] == "engine_exit" && j["status"] == 9;
  EXPECT_TRUE(killed_logged);
  EXPECT_EQ(recording_.retries.load(), 1);  // stored parts are handed over once a launch

  platform_.clear_calls();
  quit(*app);
  EXPECT_EQ(platform_.calls(), std::vector<std::string>{"child_exit"});
}

// "Try again" on the failure page starts the engine and loads the editor
// page; then the window quits.
void try_again_then_quit(App& app, FakePlatform& platform) {
  auto shown = [&](const std::string& call) {
    const auto calls = platform.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  platform.clear_calls();
  app.script_message({{"cmd", kRetryCommand}}, "about:blank");
  ASSERT_TRUE(platform.run_main_until([&] { return shown(std::string("url:") + kBaseUrl); }));
  EXPECT_TRUE(app.engine_gate().is_open());
  app.will_terminate();
  platform.run_main_until([&] { return shown("child_exit"); });
}

// Past three restarts in ten minutes the page is told "engine_failed"; the
// failure page follows once the page has kept its edits, or after the wait
// without its answer. It shows the running recording with its time and a
// Stop that stops it; "Try again" loads the editor page again.
TEST_F(AppTest, PastThreeRestartsTheFailurePageFollowsTheKeptEdits) {
  options_.edits_wait = 200ms;
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "edits kept" : "no answer");
    TempDir dir;
    options_.folders = host_folders(dir.path() / "share");
    FakePlatform platform;
    FakeRecording recording;
    recording.recording = true;
    recording.seconds = 42;
    backend_script("exec sleep 30");
    App app(platform, options_);
    app.set_recording(&recording);
    ASSERT_TRUE(app.launch());
    auto shown = [&](const std::string& call) {
      for (const std::string& x : platform.calls())
        if (x == call) return true;
      return false;
    };
    ASSERT_TRUE(platform.run_main_until([&] { return shown(std::string("url:") + kBaseUrl); }));
    for (int i = 1; i <= 3; ++i) {
      kill(app.backend_pid(), SIGKILL);
      ASSERT_TRUE(platform.run_main_until([&] { return count_events(platform, "engine_back") == i; }));
    }
    kill(app.backend_pid(), SIGKILL);
    ASSERT_TRUE(platform.run_main_until([&] { return count_events(platform, "engine_failed") == 1; }));
    const std::string failed = "html:" + engine_failed_page("", kEngineStopped, 42.0);
    EXPECT_EQ(count_events(platform, "engine_restarting"), 3);
    if (answered) {
      EXPECT_FALSE(shown(failed));
      app.script_message({{"cmd", "edits_kept"}}, kBaseUrl);
      EXPECT_TRUE(shown(failed));
    } else {
      ASSERT_TRUE(platform.run_main_until([&] { return shown(failed); }));
    }
    EXPECT_FALSE(app.engine_gate().is_open());
    EXPECT_NE(failed.find(kRecordingRuns), std::string::npos);
    EXPECT_NE(failed.find(std::string(">") + kStopButton + "<"), std::string::npos);
    app.script_message({{"cmd", "stop"}}, "about:blank");
    EXPECT_EQ(recording.stops, 1);

    ASSERT_NO_FATAL_FAILURE(try_again_then_quit(app, platform));
  }
}

// A backend the window did not start (one run from a terminal) holds the
// data folder: the window's engine ends, and the window says why and what
// to do instead of restarting it, at launch and under the editor page alike;
// no restart is counted for it. Once that backend is gone, "Try again"
// starts the engine.
TEST_F(AppTest, ABackendHoldingTheDataFolderIsNamedNotRestarted) {
  options_.edits_wait = 100ms;
  // While the folder is held the engine ends without answering: the wait
  // sees it gone.
  std::atomic<bool> held{false};
  options_.wait_ready = [&](int pid) {
    if (!held) return Readiness::ready;
    EXPECT_TRUE(velatone::testing::wait_until([&] { return kill(pid, 0) != 0; }));
    return Readiness::not_started;
  };
  struct Case {
    const char* name;
    bool under_page;  // the editor page was shown before
  } cases[] = {{"at launch", false}, {"under the editor page", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    options_.folders = host_folders(dir.path() / "share");
    const std::string why = data_folder_busy_text(options_.folders.data);
    EXPECT_NE(why.find(options_.folders.data.string()), std::string::npos) << why;
    EXPECT_NE(why.find("terminal"), std::string::npos) << why;
    FakePlatform platform;
    auto shown = [&](const std::string& call) {
      const auto calls = platform.calls();
      return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    std::unique_ptr<FileLock> other;
    auto hold_folder = [&] {
      std::error_code error;
      other = FileLock::acquire(options_.folders.data / BACKEND_LOCK_FILE, 0ms, &error);
      ASSERT_TRUE(other) << error.message();
      held = true;
    };
    // As the backend does when it cannot have the folder.
    backend_script(c.under_page ? "exec sleep 30" : "exit 1");
    if (!c.under_page) {
      fs::create_directories(options_.folders.data);
      hold_folder();
    }
    App app(platform, options_);
    ASSERT_TRUE(app.launch());
    std::string failed = "html:" + engine_failed_page(why);
    if (c.under_page) {
      ASSERT_TRUE(platform.run_main_until([&] { return shown(std::string("url:") + kBaseUrl); }));
      hold_folder();
      backend_script("exit 1");
      kill(app.backend_pid(), SIGKILL);
      ASSERT_TRUE(platform.run_main_until([&] { return count_events(platform, "engine_failed") == 1; }));
      failed = "html:" + engine_failed_page(why, kEngineStopped);
    }
    ASSERT_TRUE(platform.run_main_until([&] { return shown(failed); })) << failed;
    EXPECT_FALSE(app.engine_gate().is_open());
    int restarts = 0, busy = 0;
    for (const Json& j : log_lines(options_.folders.logs)) {
      restarts += j["ev"] == "engine_restart";
      busy += j["ev"] == "engine_start_failed" && j["error"].get<std::string>().rfind("DataFolderBusy: ", 0) == 0;
    }
    EXPECT_EQ(restarts, 0);
    EXPECT_EQ(busy, 1);

    other.reset();
    held = false;
    backend_script("exec sleep 30");
    ASSERT_NO_FATAL_FAILURE(try_again_then_quit(app, platform));
  }
}

// The page kept across a restart learns what the new engine tells over its
// page channel: its public key, the page key and the token of its start
// (here each engine has keys of its own, as the engine has when its secret
// was lost or could not be kept). An engine that tells nothing gives an
// event without them.
TEST_F(AppTest, EngineBackCarriesWhatTheNewEngineTold) {
  // Each engine tells keys of its own (its pid in each) unless the test
  // says not to.
  const fs::path none = dir_.path() / "tell-nothing";
  backend_script("if [ -e '" + none.string() + "' ]; then eval \"exec $TALLOWMERE_PAGE_FD>&-\"; else "
                 "printf '{\"engine\": \"04%0128x\", \"key\": \"%064x\", \"page\": \"%063xf\"}' $$ $$ $$ "
                 ">&\"$TALLOWMERE_PAGE_FD\"; fi\nexec sleep 30");
  auto hex = [](int pid, int digits) {
    char text[160];
    std::snprintf(text, sizeof text, "%0*x", digits, pid);
    return std::string(text);
  };
  options_.wait_ready = [](int) { return Readiness::ready; };
  auto app = make_app();
  ASSERT_TRUE(app->launch());
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call(std::string("url:") + kBaseUrl); }));
  for (bool told : {true, false}) {
    SCOPED_TRACE(told ? "new keys" : "nothing told");
    if (!told) write_text(none, "");
    platform_.clear_calls();
    const int before = app->backend_pid();
    kill(before, SIGKILL);
    ASSERT_TRUE(platform_.run_main_until([&] { return count_events(platform_, "engine_back") == 1; }));
    ASSERT_NE(app->backend_pid(), before);
    for (const Json& e : page_events(platform_)) {
      if (e["event"] != "engine_back") continue;
      if (told) {
        const int pid = app->backend_pid();
        EXPECT_EQ(e.value("proof", ""), "04" + hex(pid, 128));
        EXPECT_EQ(e.value("key", ""), hex(pid, 64));
        EXPECT_EQ(e.value("page", ""), hex(pid, 63) + "f");
      } else {
        EXPECT_FALSE(e.contains("proof"));
        EXPECT_FALSE(e.contains("key"));
        EXPECT_FALSE(e.contains("page"));
      }
    }
  }
  // Nothing of it is left in the data folder.
  EXPECT_FALSE(fs::exists(options_.folders.data / "page-token"));
  quit(*app);
}

// Each restart waits, twice as long as the one before, so that a passing
// fault does not use them up; the give-up has its own line in the log. A
// quit during a pause starts nothing.
TEST_F(AppTest, RestartsWaitGrowingPausesAndTheGiveUpIsLogged) {
  using wall = std::chrono::system_clock;
  // What the stand-in engines and their readiness waits share; the waits
  // may outlive a block of the test.
  struct Engines {
    fs::path starts, failing;
    std::atomic<bool> released{false};
    // The pid and time of each start, in order.
    std::vector<std::pair<int, wall::time_point>> started() const {
      std::vector<std::pair<int, wall::time_point>> out;
      std::istringstream in(fs::exists(starts) ? read_text(starts) : "");
      int pid = 0;
      long long ns = 0;
      while (in >> pid >> ns)
        out.emplace_back(pid, wall::time_point(std::chrono::duration_cast<wall::duration>(std::chrono::nanoseconds(ns))));
      return out;
    }
  };
  auto stand_in = [&](const std::string& name) {
    auto e = std::make_shared<Engines>();
    e->starts = dir_.path() / (name + "-starts");
    e->failing = dir_.path() / (name + "-failing");
    // Each start notes its pid and time; while `failing` exists the engine
    // ends at once.
    backend_script("echo $$ $(date +%s%N) >> '" + e->starts.string() + "'\n[ -e '" + e->failing.string() +
                   "' ] && exit 3\nexec sleep 30");
    // Ready once the engine has noted its start, and not while it fails.
    options_.wait_ready = [e](int pid) {
      testing::wait_until([&] {
        for (const auto& [noted, at] : e->started())
          if (noted == pid) return true;
        return e->released.load();
      });
      while (fs::exists(e->failing) && !e->released) std::this_thread::sleep_for(5ms);
      return fs::exists(e->failing) ? Readiness::not_started : Readiness::ready;
    };
    return e;
  };
  {
    SCOPED_TRACE("growing pauses");
    auto engines = stand_in("first");
    options_.restart_pause = 100ms;
    options_.edits_wait = 100ms;
    auto app = make_app();
    ASSERT_TRUE(app->launch());
    ASSERT_TRUE(platform_.run_main_until([&] { return has_call(std::string("url:") + kBaseUrl); }));
    write_text(engines->failing, "");
    const auto killed = wall::now();
    kill(app->backend_pid(), SIGKILL);
    ASSERT_TRUE(platform_.run_main_until([&] { return count_events(platform_, "engine_failed") == 1; }, 60));
    engines->released = true;
    const auto t = engines->started();
    ASSERT_EQ(t.size(), 4u);
    EXPECT_GE(t[1].second - killed, 100ms);
    EXPECT_GE(t[2].second - t[1].second, 200ms);
    EXPECT_GE(t[3].second - t[2].second, 400ms);
    int restarts = 0, failed = 0;
    for (const Json& j : log_lines(logs())) {
      restarts += j["ev"] == "engine_restart" && j["reason"] == "exit";
      if (j["ev"] == "engine_failed") {
        ++failed;
        EXPECT_EQ(j["lvl"], "error");
        EXPECT_EQ(j["reason"], "exit");
        EXPECT_EQ(j["restarts"], 3);
      }
    }
    EXPECT_EQ(restarts, 3);
    EXPECT_EQ(failed, 1);
    quit(*app);
  }
  {
    SCOPED_TRACE("a quit during the pause");
    auto engines = stand_in("second");
    options_.restart_pause = 60s;
    auto platform = std::make_unique<FakePlatform>();
    auto app = std::make_unique<App>(*platform, options_);
    ASSERT_TRUE(app->launch());
    ASSERT_TRUE(platform->run_main_until([&] {
      for (const std::string& c : platform->calls())
        if (c == std::string("url:") + kBaseUrl) return true;
      return false;
    }));
    kill(app->backend_pid(), SIGKILL);
    ASSERT_TRUE(platform->run_main_until([&] { return count_events(*platform, "engine_restarting") == 1; }));
    app->will_terminate();
    platform->run_main_pending();
    engines->released = true;
    // The platform waits for its background work: the pause ends with the
    // quit, not a minute later.
    const auto quit_at = std::chrono::steady_clock::now();
    app.reset();
    platform.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 30s);
    EXPECT_EQ(engines->started().size(), 1u);
  }
}

// What the window shows when the readiness wait ends without our engine,
// and when the port's listener is no longer the child's by the time the
// page would load. Only our own child's page is ever loaded.
TEST_F(AppTest, TheWindowTellsWhatHoldsThePort) {
  struct Case {
    const char* name;
    Readiness readiness;
    PortOwner owner;  // as the main thread finds it
    std::string page;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"another program", Readiness::foreign, PortOwner::child, engine_failed_page(kPortTaken),
       "PortInUse: another program is listening on 127.0.0.1:5173"},
      {"nothing listens after the tries", Readiness::not_started, PortOwner::none,
       engine_failed_page(kEngineDidNotStart), "EngineDidNotStart: the engine ended or did not answer"},
      {"taken over after the answer", Readiness::ready, PortOwner::other, engine_failed_page(kPortTaken),
       "PortInUse: another program is listening on 127.0.0.1:5173"},
      {"our child never answered but holds the port", Readiness::no_answer, PortOwner::child,
       engine_failed_page(kEngineDidNotStart), "EngineDidNotStart: the engine ended or did not answer"},
      {"our child answered", Readiness::ready, PortOwner::child, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    options_.folders = host_folders(dir.path() / "share");
    readiness_ = c.readiness;
    owner_ = c.owner;
    FakePlatform platform;
    FakeRecording parts;
    backend_script("exec sleep 30");
    App app(platform, options_);
    app.set_recording(&parts);
    ASSERT_TRUE(app.launch());
    auto shown = [&](const std::string& call) {
      for (const std::string& x : platform.calls())
        if (x == call) return true;
      return false;
    };
    const std::string want = c.page.empty() ? std::string("url:") + kBaseUrl : "html:" + c.page;
    ASSERT_TRUE(platform.run_main_until([&] { return shown(want); }));
    EXPECT_EQ(shown(std::string("url:") + kBaseUrl), c.page.empty());
    EXPECT_EQ(app.engine_gate().is_open(), c.page.empty());
    if (!c.page.empty()) {
      EXPECT_NE(c.page.find(kTryAgain), std::string::npos);
      bool logged = false;
      for (const Json& j : log_lines(options_.folders.logs))
        logged |= j["ev"] == "engine_start_failed" && j["error"] == c.logged;
      EXPECT_TRUE(logged);
      EXPECT_EQ(parts.retries.load(), 0);
    }
    app.will_terminate();
    platform.run_main_until([&] { return shown("child_exit"); });
  }
}

// The port's listener changes under the page (our child still runs): the
// bridge's check finds it, the message is dropped, the gate closes and the
// window shows the failure page.
TEST_F(AppTest, TheBridgeChecksTheListenerOfEveryMessage) {
  auto app = shown_app();
  app->script_message({{"cmd", "ready"}}, kBaseUrl);
  EXPECT_TRUE(app->page_ready());
  owner_ = PortOwner::other;
  app->script_message({{"cmd", "drag_zones"}, {"rects", {{0, 0, 100, 52}}}}, kBaseUrl);
  EXPECT_FALSE(has_call("strip"));
  EXPECT_FALSE(app->engine_gate().is_open());
  ASSERT_TRUE(platform_.run_main_until([&] { return has_call("html:" + engine_failed_page(kPortTaken)); }));
  bool logged = false;
  for (const Json& j : log_lines(logs())) logged |= j["ev"] == "engine_lost";
  EXPECT_TRUE(logged);
  owner_ = PortOwner::child;
  app->script_message({{"cmd", "drag_zones"}, {"rects", {{0, 0, 100, 52}}}}, kBaseUrl);
  EXPECT_FALSE(has_call("strip"));  // closed until a checked page loads again
  quit(*app);
}

// A launch that can neither take the data folder nor reach the instance
// that holds it says so and logs it, instead of ending silently.
TEST_F(AppTest, ALaunchThatCannotTakeOverSaysWhy) {
  auto first = shown_app();
  FakePlatform other;
  other.running_instance_answers = false;
  App second(other, options_);
  EXPECT_FALSE(second.launch());
  EXPECT_EQ(other.calls(), (std::vector<std::string>{"activate_running", std::string("alert:") + kNotStartedTitle}));
  EXPECT_EQ(second.backend_pid(), 0);
  bool logged = false;
  for (const Json& j : log_lines(logs()))
    logged |= j["ev"] == "launch_refused" && j["lvl"] == "error" &&
              j["error"].get<std::string>().rfind("InstanceLocked: ", 0) == 0;
  EXPECT_TRUE(logged);
  quit(*first);
}

}  // namespace
}  // namespace velatone::host
