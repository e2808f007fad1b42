// The application in a real window under a virtual display: the backend
// child, its readiness, the page in the web view and the bridge both ways.
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "common/process.h"
#include "core/app.h"
#include "core/backend_process.h"
#include "core/native_log.h"
#include "core/texts.h"
#include "fake/fake_platform.h"
#include "fake/fake_recording.h"
#include "linux/gtk_platform.h"
#include "recording/part_upload.h"
#include "support/loopback.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "support/wav.h"
#include "window_support.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using testing::backend_folder;
using testing::read_text;
using testing::run_script;
using testing::spin_until;
using testing::TempDir;

std::vector<Json> log_lines(const fs::path& logs) { return native_log_lines(logs); }

// Whether the page's text comes to hold `wanted` (within a minute); `text`
// gets what it last showed.
bool shows(WebKitWebView* web, const std::string& wanted, std::string& text) {
  return spin_until(
      [&] {
        text = run_script(web, "document.body ? document.body.innerText : ''");
        return text.find(wanted) != std::string::npos;
      },
      60);
}

class WindowTest : public ::testing::Test {
 protected:
  AppOptions options() {
    AppOptions o;
    o.folders = host_folders(dir_.path() / "share");
    o.home = dir_.path().string();
    o.dev_backend = backend_folder();
    o.cpu_ok = [] { return true; };
    return o;
  }
  TempDir dir_;
};

TEST_F(WindowTest, PageLoadsAndTheBridgeRoundTrips) {
  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  App app(platform, options());
  platform.attach(&app);
  ASSERT_TRUE(app.launch());
  ASSERT_TRUE(platform.window());
  int width = 0, height = 0;
  gtk_window_get_size(platform.window(), &width, &height);
  EXPECT_EQ(width, 1240);
  EXPECT_EQ(height, 820);

  WebKitWebView* web = platform.web_view();
  ASSERT_TRUE(spin_until([&] {
    const char* uri = webkit_web_view_get_uri(web);
    return uri && std::string(uri) == kBaseUrl && !webkit_web_view_is_loading(web);
  })) << "the editor page did not load";

  // Page → host → page → host: summary_status answers through
  // window.onNative, whose handler then declares the drag zones.
  platform.evaluate_script(
      "window.onNative = function (e) {"
      "  if (e.event === 'summary_status' && e.available === false && e.reason === 'os')"
      "    window.webkit.messageHandlers.native.postMessage({cmd: 'drag_zones', rects: [[0, 0, 100, 52]]});"
      "};"
      "window.webkit.messageHandlers.native.postMessage({cmd: 'summary_status'});");
  // The page declares its own zones as it loads; the round trip shows as ours.
  const std::vector<Rect> ours{{0, 0, 100, 52}};
  ASSERT_TRUE(spin_until([&] { return app.drag_strip().ready() && app.drag_strip().holes() == ours; }))
      << "no round trip through the bridge";

  // The window never leaves the page.
  platform.evaluate_script("location.href = 'http://127.0.0.1:9/elsewhere';");
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  spin_until([&] { return !webkit_web_view_is_loading(web); }, 2);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(web)), kBaseUrl);

  // Closing the window quits and asks the backend to end.
  int pid = app.backend_pid();
  ASSERT_GT(pid, 0);
  gtk_window_close(platform.window());
  spin_until([&] { return platform.window() == nullptr; }, 5);
  app.will_terminate();
  ASSERT_TRUE(spin_until([&] {
    for (const Json& j : log_lines(options().folders.logs))
      if (j["ev"] == "engine_exit") return true;
    return false;
  }));
  Json exit_line = log_lines(options().folders.logs).back();
  EXPECT_EQ(exit_line["ev"], "engine_exit");
  EXPECT_EQ(exit_line["status"], 15);
  EXPECT_EQ(exit_line["reason"], "signal");
  EXPECT_TRUE(UserDefaults(dir_.path() / "defaults.ini").frame(kWindowFrameName));
}

// An export that breaks midway leaves the user's existing file as it was;
// a complete one replaces it and is shown in the file manager.
TEST_F(WindowTest, DownloadsReplaceTheChosenFileOnlyWhenComplete) {
  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  AppOptions o = options();
  o.dev_backend = VELATONE_STAND_IN_DIR;
  App app(platform, o);
  platform.attach(&app);
  fs::path chosen = dir_.path() / "Talk.txt";
  testing::write_text(chosen, "old transcript");
  std::vector<std::string> proposed, revealed;
  platform.chooser_answer = [&](const std::string& kind, const std::string& name, const std::string&) {
    proposed.push_back(kind + ":" + name);
    return std::optional<std::vector<std::string>>(std::vector<std::string>{chosen.string()});
  };
  platform.reveal_hook = [&](const std::string& path) { revealed.push_back(path); };
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  ASSERT_TRUE(spin_until([&] {
    const char* uri = webkit_web_view_get_uri(web);
    return uri && std::string(uri) == kBaseUrl && !webkit_web_view_is_loading(web);
  }));

  auto download = [&](const std::string& path) {
    int before = static_cast<int>(proposed.size());
    platform.evaluate_script("location.href = '" + path + "';");
    EXPECT_TRUE(spin_until([&] { return int(proposed.size()) > before; })) << path;
    EXPECT_TRUE(spin_until([&] { return platform.downloads_running() == 0; })) << path;
  };
  download("/export/broken");
  EXPECT_EQ(read_text(chosen), "old transcript");
  EXPECT_TRUE(revealed.empty());
  download("/export/whole");
  EXPECT_EQ(read_text(chosen), "new transcript");
  EXPECT_EQ(revealed, std::vector<std::string>{chosen.string()});
  EXPECT_EQ(proposed, (std::vector<std::string>{"save:Talk.txt", "save:Talk.txt"}));
  // No temporary file is left beside it, and the page is still shown.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) files += e.path().filename().string().rfind(".Talk", 0) == 0;
  EXPECT_EQ(files, 0);
  EXPECT_EQ(std::string(webkit_web_view_get_uri(web)), kBaseUrl);
  // The backend ends before the next test needs its port.
  app.will_terminate();
  EXPECT_TRUE(spin_until([&] {
    for (const Json& j : log_lines(o.folders.logs))
      if (j["ev"] == "engine_exit") return true;
    return false;
  }));
}

// What the page keeps in its local storage is there again at the next
// launch; WebKit keeps it in the data folder, in a folder only this user
// can open.
TEST_F(WindowTest, PageStorageLastsAcrossLaunchesInAPrivateFolder) {
  AppOptions o = options();
  o.dev_backend = VELATONE_STAND_IN_DIR;
  // The usual umask: what WebKit makes is private because the launch says so.
  const mode_t old_mask = umask(022);
  const std::string value = "Zwei Zeilen\\nnicht gespeichert \u00e4";
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE(launch);
    GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
    App app(platform, o);
    platform.attach(&app);
    ASSERT_TRUE(app.launch());
    WebKitWebView* web = platform.web_view();
    ASSERT_TRUE(spin_until([&] { return testing::editor_loaded(web); }));
    if (launch == 1) {
      run_script(web, "localStorage.setItem('unsaved', '" + value + "')");
    } else {
      EXPECT_EQ(run_script(web, "localStorage.getItem('unsaved')"), "Zwei Zeilen\nnicht gespeichert \u00e4");
    }
    gtk_window_close(platform.window());
    ASSERT_TRUE(spin_until([&] { return platform.window() == nullptr; }));
    app.will_terminate();
    ASSERT_TRUE(spin_until([&] {
      int exits = 0;
      for (const Json& j : log_lines(o.folders.logs)) exits += j["ev"] == "engine_exit";
      return exits == launch;
    }));
  }
  fs::path web_data = o.folders.data / "web";
  ASSERT_TRUE(fs::is_directory(web_data));
  EXPECT_EQ(fs::status(web_data).permissions() & fs::perms::all, fs::perms::owner_all);
  std::uintmax_t stored = 0;  // the page's local storage is among it
  for (const auto& e : fs::directory_iterator(web_data / "localstorage"))
    if (e.is_regular_file()) stored += e.file_size();
  EXPECT_GT(stored, 0u);
  // Nothing in WebKit's default place.
  EXPECT_FALSE(fs::exists(fs::path(g_get_user_data_dir()) / "velatone" / "localstorage"));
  // Every file and folder below is the user's alone.
  size_t looked_at = 0;
  for (const auto& e : fs::recursive_directory_iterator(web_data)) {
    ++looked_at;
    if (!e.is_symlink())
      EXPECT_EQ(e.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none)
          << e.path();
  }
  EXPECT_GT(looked_at, 1u);
  umask(old_mask);
}

// A data folder in a folder other users can change is refused: the window
// says which and why, keeps no website data, and no backend starts.
TEST_F(WindowTest, ARefusedDataFolderIsToldInTheWindow) {
  AppOptions o = options();
  const fs::path open = fs::canonical(dir_.path()) / "share";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0777));
  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  App app(platform, o);
  platform.attach(&app);
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  const std::string why = open.string() + " can be changed by other users";
  std::string text;
  ASSERT_TRUE(spin_until(
      [&] {
        text = run_script(web, "document.body ? document.body.innerText : ''");
        return text.find(why) != std::string::npos;
      },
      60))
      << text;
  EXPECT_EQ(text.find(kEngineFailed), 0u) << text;
  EXPECT_NE(text.find("Cannot use " + (open / "Velatone").string()), std::string::npos) << text;
  EXPECT_EQ(app.backend_pid(), 0);
  EXPECT_TRUE(testing::names_below(open).empty());

  // Mended, "Try again" goes on with the launch in this process: the
  // engine starts and the editor page loads in this window.
  fs::permissions(open, fs::perms(0755));
  run_script(web, "document.getElementById('retry').click()");
  ASSERT_TRUE(spin_until([&] { return testing::editor_loaded(web); }, 60)) << "the editor page did not load";
  EXPECT_GT(app.backend_pid(), 0);
  EXPECT_TRUE(platform.window());
  gtk_window_close(platform.window());
  ASSERT_TRUE(spin_until([&] { return platform.window() == nullptr; }));
  app.will_terminate();
  EXPECT_TRUE(spin_until([&] {
    for (const Json& j : log_lines(o.folders.logs))
      if (j["ev"] == "engine_exit") return true;
    return false;
  }));
}

// A backend started alone (from a terminal) on the window's data folder
// holds it, so the window's own engine cannot start there: the failure page
// says so, with what to do, and the window does not start its engine again
// by itself. Once that backend has ended, "Try again" shows the editor page.
TEST_F(WindowTest, ABackendStartedAloneOnTheDataFolderIsNamed) {
  if (backend_folder() == fs::path(VELATONE_STAND_IN_DIR)) GTEST_SKIP() << "the real backend is not built";
  AppOptions o = options();
  fs::create_directories(o.folders.data);
  // Its own port, as a user gives one in a terminal.
  const int port = testing::free_port();
  std::vector<std::string> env;
  for (const std::string& entry : current_environment())
    if (entry.rfind("TALLOWMERE_", 0) != 0) env.push_back(entry);
  env.push_back("TALLOWMERE_DATA=" + o.folders.data.string());
  env.push_back("TALLOWMERE_PORT=" + std::to_string(port));
  SpawnOptions alone;
  alone.argv = {(backend_folder() / kBackendExecutable).string(), "--server-only"};
  alone.env = &env;
  const int other = spawn_process(alone);
  httplib::Client probe("127.0.0.1", port);
  probe.set_connection_timeout(1);
  ASSERT_TRUE(testing::wait_until([&] { return static_cast<bool>(probe.Get("/api/record")); }))
      << "the backend started alone did not answer";

  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  App app(platform, o);
  platform.attach(&app);
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  std::string text;
  ASSERT_TRUE(shows(web, data_folder_busy_text(o.folders.data), text)) << text;
  EXPECT_EQ(text.find(kEngineFailed), 0u) << text;
  EXPECT_EQ(run_script(web, "document.getElementById('retry').textContent"), kTryAgain);
  testing::screenshot("window-data-folder-busy");
  int exits = 0, restarts = 0;
  for (const Json& j : log_lines(o.folders.logs)) {
    exits += j["ev"] == "engine_exit";
    restarts += j["ev"] == "engine_restart";
  }
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(restarts, 0);
  const int ended = app.backend_pid();

  kill(other, SIGTERM);
  waitpid(other, nullptr, 0);
  run_script(web, "document.getElementById('retry').click()");
  ASSERT_TRUE(spin_until([&] { return testing::editor_loaded(web); }, 60)) << "the editor page did not load";
  EXPECT_NE(app.backend_pid(), ended);
  app.will_terminate();
  EXPECT_TRUE(spin_until([&] {
    int n = 0;
    for (const Json& j : log_lines(o.folders.logs)) n += j["ev"] == "engine_exit";
    return n == 2;
  }));
}

// Whether another socket can listen on 127.0.0.1:5173 now.
bool port_free() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(kBackendPort);
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  close(fd);
  return free;
}

// The engine killed, then stopped (SIGSTOP), under the editor page: the
// port is never free, a new engine serves, the page stays with its typed
// text and is told the engine is starting again and back, and the running
// recording is what it learns when it asks.
TEST_F(WindowTest, AnEngineThatEndsOrHangsComesBackUnderThePage) {
  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  AppOptions o = options();
  o.dev_backend = VELATONE_STAND_IN_DIR;
  o.probe_interval = std::chrono::milliseconds(500);
  o.hung_after = std::chrono::seconds(4);
  App app(platform, o);
  platform.attach(&app);
  FakeRecording recording;
  recording.recording = true;
  recording.seconds = 40;
  app.set_recording(&recording);
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  ASSERT_TRUE(spin_until([&] { return testing::editor_loaded(web); }, 60));
  ASSERT_TRUE(spin_until([&] { return app.engine_gate().is_open(); }));
  run_script(web,
             "window.kept = 'same document'; document.getElementById('typed').value = 'half a line';"
             "window.heard = []; window.onNative = function (e) {"
             "  window.heard.push(e.event === 'record_state' ? e.event + ':' + e.recording + ':' + e.elapsed : e.event);"
             "};");
  auto heard = [&] { return run_script(web, "window.heard.join(',')"); };

  struct Case {
    const char* name;
    int signal;
    const char* reason;
  } cases[] = {{"killed", SIGKILL, "exit"}, {"stopped", SIGSTOP, "hung"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_script(web, "window.heard = []");
    const int before = app.backend_pid();
    ASSERT_EQ(kill(before, c.signal), 0);
    bool ever_free = false;
    std::string events;
    ASSERT_TRUE(spin_until(
        [&] {
          ever_free |= port_free();
          events = heard();
          return events.find("engine_back") != std::string::npos;
        },
        60))
        << events;
    EXPECT_FALSE(ever_free) << "the port was free";
    EXPECT_EQ(events.rfind("engine_restarting,", 0), 0u) << events;
    EXPECT_NE(app.backend_pid(), before);
    EXPECT_EQ(run_script(web, "window.kept + '|' + document.getElementById('typed').value"),
              "same document|half a line");
    EXPECT_EQ(std::string(webkit_web_view_get_uri(web)), kBaseUrl);
    // The new engine serves, and the page's bridge is taken again.
    auto answer = http_get(std::string(kBaseUrl) + "api/record", 10);
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"recording\""), std::string::npos);
    run_script(web, "window.webkit.messageHandlers.native.postMessage({cmd: 'record_state'})");
    EXPECT_TRUE(spin_until([&] { return heard().find("record_state:true:40") != std::string::npos; })) << heard();
    bool restart_logged = false;
    for (const Json& j : log_lines(o.folders.logs)) restart_logged |= j["ev"] == "engine_restart" && j["reason"] == c.reason;
    EXPECT_TRUE(restart_logged);
  }
  EXPECT_FALSE(port_free());
  app.will_terminate();
  EXPECT_TRUE(spin_until([&] {
    int exits = 0;
    for (const Json& j : log_lines(o.folders.logs)) exits += j["ev"] == "engine_exit";
    return exits == 3;
  }));
}

// What a file chooser showed, and the path it was answered with.
struct ChooserSeen {
  std::string title, accept, cancel, folder, name;
};

// Answers the next file chooser that opens (the real one, run modally) with
// `path`, or with Cancel when `path` is empty, and notes what it showed.
void answer_next_chooser(ChooserSeen& seen, const fs::path& path) {
  struct Answer {
    ChooserSeen* seen;
    fs::path path;
    bool chosen = false;
    int ticks = 0;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        auto* a = static_cast<Answer*>(data);
        GList* windows = gtk_window_list_toplevels();
        GtkWidget* chooser = nullptr;
        for (GList* w = windows; w; w = w->next)
          if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            chooser = GTK_WIDGET(w->data);
        g_list_free(windows);
        if (!chooser) return a->chosen ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
        if (!a->chosen) {
          // A save chooser's folder is known once it has loaded it; an open
          // chooser is given none.
          bool save = gtk_file_chooser_get_action(files) == GTK_FILE_CHOOSER_ACTION_SAVE;
          gchar* folder = gtk_file_chooser_get_current_folder(files);
          if (save && !folder) return G_SOURCE_CONTINUE;
          a->seen->folder = folder ? folder : "";
          g_free(folder);
          auto label = [&](int response) {
            GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), response);
            const char* text = button ? gtk_button_get_label(GTK_BUTTON(button)) : nullptr;
            return std::string(text ? text : "");
          };
          const char* title = gtk_window_get_title(GTK_WINDOW(chooser));
          a->seen->title = title ? title : "";
          a->seen->accept = label(GTK_RESPONSE_ACCEPT);
          a->seen->cancel = label(GTK_RESPONSE_CANCEL);
          if (gchar* name = save ? gtk_file_chooser_get_current_name(files) : nullptr) {
            a->seen->name = name;
            g_free(name);
          }
          if (!a->path.empty()) {
            gtk_file_chooser_set_filename(files, a->path.c_str());
            if (save) gtk_file_chooser_set_current_name(files, a->path.filename().c_str());
          }
          a->chosen = true;
        }
        // The chooser checks a chosen name before it takes the answer and
        // drops an answer that comes meanwhile: answer again now and then.
        if (a->ticks++ % 25 == 0)
          gtk_dialog_response(GTK_DIALOG(chooser), a->path.empty() ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
        return G_SOURCE_CONTINUE;
      },
      new Answer{&seen, path}, [](gpointer data) { delete static_cast<Answer*>(data); });
}

// The file choosers say what they do. Without a Downloads folder named by
// the desktop (no user-dirs.dirs), an export proposes the home folder, not
// the folder the program was started from; then the folder of the last
// export. The page's file input opens "Import audio".
TEST_F(WindowTest, FileChoosersAreTitledAndProposeAFolderOfTheUser) {
  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  AppOptions o = options();
  o.dev_backend = VELATONE_STAND_IN_DIR;
  App app(platform, o);
  platform.attach(&app);
  std::vector<std::string> revealed;
  platform.reveal_hook = [&](const std::string& path) { revealed.push_back(path); };
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  ASSERT_TRUE(spin_until([&] { return testing::editor_loaded(web); }));
  const fs::path home = g_get_home_dir();
  ASSERT_FALSE(fs::exists(home / "Downloads"));
  ASSERT_NE(fs::current_path(), home);

  auto export_to = [&](const fs::path& target) {
    ChooserSeen seen;
    answer_next_chooser(seen, target);
    std::size_t before = revealed.size();
    platform.evaluate_script("location.href = '/export/whole';");
    EXPECT_TRUE(spin_until([&] { return revealed.size() > before; })) << target;
    return seen;
  };
  fs::path elsewhere = dir_.path() / "exports";
  fs::create_directories(elsewhere);
  ChooserSeen first = export_to(elsewhere / "First.txt");
  EXPECT_EQ(first.title, kExportTitle);
  EXPECT_EQ(first.accept, "Save");
  EXPECT_EQ(first.cancel, "Cancel");
  EXPECT_EQ(first.name, "Talk.txt");
  EXPECT_EQ(fs::path(first.folder), home);
  EXPECT_EQ(read_text(elsewhere / "First.txt"), "new transcript");
  ChooserSeen second = export_to(elsewhere / "Second.txt");
  EXPECT_EQ(fs::path(second.folder), elsewhere);
  EXPECT_EQ(read_text(elsewhere / "Second.txt"), "new transcript");

  // The page's file input.
  ChooserSeen import;
  answer_next_chooser(import, {});
  run_script(web, "var i = document.createElement('input'); i.type = 'file'; document.body.appendChild(i); i.click();");
  EXPECT_TRUE(spin_until([&] { return !import.title.empty(); }));
  EXPECT_EQ(import.title, kImportTitle);
  EXPECT_EQ(import.accept, "Import");
  EXPECT_EQ(import.cancel, "Cancel");

  app.will_terminate();
  EXPECT_TRUE(spin_until([&] {
    for (const Json& j : log_lines(o.folders.logs))
      if (j["ev"] == "engine_exit") return true;
    return false;
  }));
}

// Another program on 5173 before the launch is never taken for the backend:
// the window cannot hold the port, starts no engine and shows the failure
// page.
TEST_F(WindowTest, ForeignListenerOnThePortIsNotOurBackend) {
  httplib::Server other;
  other.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  other.Get("/api/record", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"recording": false, "seconds": 0})", "application/json");
  });
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", kBackendPort));
  std::thread serving([&] { other.listen_after_bind(); });
  while (!other.is_running()) std::this_thread::yield();

  FakeRecording parts;
  FakePlatform platform;
  AppOptions o = options();
  o.dev_backend = VELATONE_STAND_IN_DIR;  // the stand-in ends at once on a taken port
  App app(platform, o);
  app.set_recording(&parts);
  ASSERT_TRUE(app.launch());
  auto shown = [&](const std::string& call) {
    for (const std::string& c : platform.calls())
      if (c == call) return true;
    return false;
  };
  EXPECT_TRUE(platform.run_main_until([&] { return shown("html:" + engine_failed_page(kPortTaken)); }, 30));
  EXPECT_FALSE(shown(std::string("url:") + kBaseUrl));
  EXPECT_EQ(app.backend_pid(), 0);
  EXPECT_EQ(parts.retries.load(), 0);
  other.stop();
  serving.join();
}

// With 5173 taken the window says so below its first line and offers to try
// again; once the port is free, "Try again" starts the backend and shows the
// editor page.
TEST_F(WindowTest, TakenPortIsToldAndTryAgainStartsTheEngine) {
  auto other = std::make_unique<httplib::Server>();
  other->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  other->Get("/api/record", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"recording": false, "seconds": 0})", "application/json");
  });
  ASSERT_TRUE(other->bind_to_port("127.0.0.1", kBackendPort));
  std::thread serving([&] { other->listen_after_bind(); });
  ASSERT_TRUE(spin_until([&] { return other->is_running(); }));

  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  AppOptions o = options();
  o.dev_backend = VELATONE_STAND_IN_DIR;  // the stand-in ends at once on a taken port
  App app(platform, o);
  platform.attach(&app);
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  std::string text;
  ASSERT_TRUE(shows(web, kPortTaken, text)) << text;
  EXPECT_EQ(text.find(kEngineFailed), 0u) << text;
  EXPECT_LT(text.find(kEngineFailed), text.find(kPortTaken));
  EXPECT_EQ(run_script(web, "document.getElementById('retry').textContent"), kTryAgain);

  other->stop();
  serving.join();
  other.reset();
  run_script(web, "document.getElementById('retry').click()");
  EXPECT_TRUE(spin_until([&] { return testing::editor_loaded(web); }, 60)) << "the editor page did not load";
  app.will_terminate();
  EXPECT_TRUE(spin_until([&] {
    for (const Json& j : log_lines(o.folders.logs))
      if (j["ev"] == "engine_exit") return true;
    return false;
  }));
}

// The recording side as the program wires it, without a recorder: stored
// parts go to the real uploader, which waits on the application's gate.
class StoredParts : public RecordingControl {
 public:
  explicit StoredParts(PartUploader& uploader) : uploader_(uploader) {}
  bool active() const override { return false; }
  void start(const StartOptions&) override {}
  void stop() override {}
  void keep() override {}
  void mic_info() override {}
  void mic_volume(float) override {}
  void retry_stored_parts() override { uploader_.retry_stored(); }

 private:
  PartUploader& uploader_;
};

// An uploader on the backend's address that sends only through the gate.
std::unique_ptr<PartUploader> gated_uploader(App& app, const fs::path& recordings) {
  EngineGate& gate = app.engine_gate();
  UploaderHooks hooks;
  hooks.log = NativeLog::write;
  hooks.wait = [](double) {};
  hooks.wait_for_engine = [&gate](const std::function<bool()>& stopping) { return gate.wait(stopping); };
  hooks.engine_refused = [&gate] { gate.refused(); };
  return std::make_unique<PartUploader>(kBaseUrl, recordings, hooks);
}

// A server of another account on 127.0.0.1:5173 that answers everything as
// our backend would.
constexpr const char* kTemptingReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 54\r\n\r\n"
    "{\"recording\": false, \"seconds\": 0, \"id\": \"0123456789\"}";

// What reached the other account's server, once a marker connection made
// after everything else has come through (it serves one connection at a
// time).
std::string reached(const testing::OtherUserListener& other) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(other.port()));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) (void)write(fd, "MARK", 4);
  close(fd);
  spin_until([&] { return other.received().find("MARK") != std::string::npos; }, 30);
  std::string all = other.received();
  return all.substr(0, all.find("MARK"));
}

void expect_nothing_sent(const std::string& received) {
  EXPECT_EQ(received.find("POST "), std::string::npos) << received;
  EXPECT_EQ(received.find("PUT "), std::string::npos) << received;
  EXPECT_EQ(received.find("GET / "), std::string::npos) << received;
}

// Another account holds 5173 before the launch and answers everything: the
// window shows the failure page, never that server's page; the bridge takes
// nothing; a part left on disk stays there, and nothing reaches the server.
TEST_F(WindowTest, AnotherAccountsListenerBeforeLaunchGetsNothing) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  testing::OtherUserListener other(kBackendPort, kTemptingReply);
  ASSERT_TRUE(other.listening()) << "5173 is taken";
  AppOptions o = options();
  o.dev_backend = VELATONE_STAND_IN_DIR;  // the stand-in ends at once on a taken port
  const fs::path part = o.folders.data / "recordings" / "1700000000-abc_p1_o0.wav";
  testing::write_text(part, std::string(44, 'R'));
  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  App app(platform, o);
  platform.attach(&app);
  auto uploader = gated_uploader(app, o.folders.data / "recordings");
  StoredParts parts(*uploader);
  app.set_recording(&parts);
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  std::string text;
  ASSERT_TRUE(shows(web, kPortTaken, text)) << text;
  EXPECT_NE(text.find(kTryAgain), std::string::npos);
  app.script_message({{"cmd", "ready"}}, kBaseUrl);
  EXPECT_FALSE(app.page_ready());
  EXPECT_FALSE(app.engine_gate().is_open());
  uploader->upload(Part{part, "1700000000-abc", 1, 0, false}, false);
  expect_nothing_sent(reached(other));
  EXPECT_TRUE(fs::exists(part));
  EXPECT_NE(std::string(webkit_web_view_get_uri(web)), kBaseUrl);
  app.will_terminate();
  uploader.reset();  // parts still waiting for an engine stay on disk
  EXPECT_TRUE(fs::exists(part));
}

// The real editor page while its engine hangs and is replaced: it says the
// engine is starting again, stays the same document, drops the notice once
// the new engine answers, and shows the window's running recording with its
// time and Stop, never Record.
TEST_F(WindowTest, TheEditorSaysTheEngineIsStartingAgainAndStays) {
  if (backend_folder() == fs::path(VELATONE_STAND_IN_DIR)) GTEST_SKIP() << "the real backend is not built";
  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  AppOptions o = options();
  o.probe_interval = std::chrono::milliseconds(500);
  o.hung_after = std::chrono::seconds(4);
  App app(platform, o);
  platform.attach(&app);
  FakeRecording recording;
  recording.recording = true;
  recording.seconds = 125;
  app.set_recording(&recording);
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  ASSERT_TRUE(spin_until([&] { return testing::editor_loaded(web) && app.page_ready(); }, 60));
  auto shown = [&](const char* id) { return run_script(web, std::string("String(!document.getElementById('") + id + "').hidden)"); };
  // The page asked the window at load: the recording shows, from 2:05 on.
  ASSERT_TRUE(spin_until([&] { return shown("stop-btn") == "true"; })) << shown("stop-btn");
  EXPECT_EQ(shown("record-btn"), "false");
  run_script(web,
             "window.kept = 'same document'; window.sawNotice = false;"
             "new MutationObserver(function () {"
             "  if (document.body.innerText.indexOf('engine is starting again') >= 0) window.sawNotice = true;"
             "}).observe(document.body, {subtree: true, childList: true, characterData: true});");

  const int before = app.backend_pid();
  ASSERT_EQ(kill(before, SIGSTOP), 0);
  ASSERT_TRUE(spin_until(
      [&] {
        return app.backend_pid() != before && app.engine_gate().is_open() &&
               run_script(web, "String(window.sawNotice && document.body.innerText.indexOf('engine is starting "
                               "again') < 0)") == "true";
      },
      90))
      << run_script(web, "document.body.innerText");
  EXPECT_EQ(run_script(web, "window.kept"), "same document");
  EXPECT_EQ(shown("stop-btn"), "true");
  EXPECT_EQ(shown("record-btn"), "false");
  const std::string time = run_script(web, "document.getElementById('rec-time').textContent");
  EXPECT_EQ(time.rfind("2:", 0), 0u) << time;
  app.will_terminate();
  EXPECT_TRUE(spin_until([&] {
    int exits = 0;
    for (const Json& j : log_lines(o.folders.logs)) exits += j["ev"] == "engine_exit";
    return exits == 2;
  }));
}

// Our backend dies under the page: another account that tries to take 5173
// at once cannot, and the new engine serves the page again.
TEST_F(WindowTest, AnotherAccountCannotTakeThePortWhenTheEngineDies) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  AppOptions o = options();
  o.dev_backend = VELATONE_STAND_IN_DIR;
  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  App app(platform, o);
  platform.attach(&app);
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  ASSERT_TRUE(spin_until([&] { return testing::editor_loaded(web); }, 60));
  ASSERT_TRUE(spin_until([&] { return app.engine_gate().is_open(); }));

  const int first = app.backend_pid();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  testing::OtherUserListener other(kBackendPort, kTemptingReply);
  EXPECT_FALSE(other.listening());
  ASSERT_TRUE(spin_until([&] { return app.backend_pid() != first && app.engine_gate().is_open(); }, 60));
  app.script_message({{"cmd", "drag_zones"}, {"rects", {{0, 0, 77, 7}}}}, kBaseUrl);
  EXPECT_EQ(app.drag_strip().holes(), (std::vector<Rect>{{0, 0, 77, 7}}));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(web)), kBaseUrl);
  app.will_terminate();
}

// The window's page gets the key that seals what it keeps in its storage,
// as a browser's page does: an edit it could not save is kept there sealed,
// none of its text in the clear, and the key's tag has left the page.
TEST_F(WindowTest, EditsTheWindowKeepsAreSealed) {
  if (backend_folder() == fs::path(VELATONE_STAND_IN_DIR)) GTEST_SKIP() << "the real backend is not built";
  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  App app(platform, options());
  platform.attach(&app);
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  ASSERT_TRUE(spin_until([&] { return testing::editor_loaded(web) && app.page_ready(); }, 60));

  const fs::path wav = dir_.path() / "tone.wav";
  std::vector<float> tone(engine::SR, 0.1f);
  testing::write_wav(wav, tone);
  httplib::Client api("127.0.0.1", kBackendPort);
  api.set_read_timeout(30, 0);
  httplib::MultipartFormDataItems form = {{"file", read_text(wav), "Budget talk.wav", "audio/wav"}};
  auto imported = api.Post("/api/import", form);
  ASSERT_TRUE(imported && imported->status == 200) << (imported ? imported->body : "no answer");
  const std::string sid = Json::parse(imported->body)["id"];
  const std::string item = "document.querySelector('#session-list .item[data-sid=\"" + sid + "\"]')";
  ASSERT_TRUE(spin_until(
      [&] {
        run_script(web, "window.dispatchEvent(new Event('focus'))");
        return run_script(web, "String(!!" + item + ")") == "true";
      },
      60));
  run_script(web, item + ".click()");
  ASSERT_TRUE(spin_until([&] { return run_script(web, "document.getElementById('title-input').value") == "Budget talk"; }));
  // Its saves fail from now on; the title is changed.
  run_script(web,
             "const real = window.fetch; window.fetch = (url, init) => (init && init.method === 'PUT')"
             " ? Promise.reject(new TypeError('Failed to fetch')) : real(url, init);"
             "const t = document.getElementById('title-input'); t.value = 'Budget talk, salaries of Ann';"
             "t.dispatchEvent(new Event('change'));");
  const std::string kept = "Object.keys(localStorage).filter((k) => k.startsWith('velatone.unsaved." + sid + "#'))";
  ASSERT_TRUE(spin_until([&] { return run_script(web, "String(" + kept + ".length)") == "1"; }, 30));
  const std::string stored = run_script(web, "localStorage.getItem(" + kept + "[0])");
  EXPECT_EQ(stored.rfind("{\"sealed\":\"", 0), 0u) << stored;
  const std::string everything = run_script(web, "JSON.stringify(localStorage)");
  EXPECT_EQ(everything.find("salaries"), std::string::npos) << everything;
  EXPECT_EQ(everything.find("Budget talk"), std::string::npos) << everything;
  EXPECT_EQ(run_script(web, "String(document.querySelectorAll('meta[name=\"velatone-seal\"]').length)"), "0");
  run_script(web, "localStorage.clear()");
  app.will_terminate();
  EXPECT_TRUE(spin_until([&] {
    for (const Json& j : log_lines(options().folders.logs))
      if (j["ev"] == "engine_exit") return true;
    return false;
  }));
}

}  // namespace
}  // namespace velatone::host
