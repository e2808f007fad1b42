// The application window as a desktop user meets it: a window manager
// (openbox) draws the title bar with its controls, a second launch brings the
// window to the front, a saved frame off every monitor is not restored, and
// an export that fails leaves the editor page in place and says why.
// Screenshots of each step go to the build folder's "screenshots".
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/process.h"
#include "core/app.h"
#include "core/backend_process.h"
#include "core/cpu_check.h"
#include "core/native_log.h"
#include "core/texts.h"
#include "fake/fake_recording.h"
#include "linux/gtk_platform.h"
#include "support/loopback.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"
#include "window_support.h"

// Last: the X11 headers define macros (None, Bool) that clash with the ones above.
#include <gdk/gdkx.h>

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using testing::backend_folder;
using testing::editor_loaded;
using testing::run_script;
using testing::screenshot;
using testing::spin_until;
using testing::TempDir;

int window_manager = 0;  // the openbox process, when one was started
// Why this process cannot mount a small disk of its own, or "" (main sets
// it before any thread starts).
std::string no_mounts;

bool window_manager_runs() {
  GdkScreen* screen = gdk_screen_get_default();
  return GDK_IS_X11_SCREEN(screen) &&
         gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"));
}

std::vector<std::string> events(const fs::path& logs) {
  std::vector<std::string> out;
  for (const Json& j : native_log_lines(logs)) out.push_back(j["ev"].get<std::string>());
  return out;
}

GdkWindowState window_state(GtkWindow* window) {
  return gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(window)));
}

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!window_manager_runs()) GTEST_SKIP() << "no window manager (openbox is not installed)";
  }

  AppOptions options(const fs::path& backend) {
    AppOptions o;
    o.folders = host_folders(dir_.path() / "share");
    o.home = dir_.path().string();
    o.dev_backend = backend;
    o.cpu_ok = [] { return true; };
    return o;
  }

  // Ends the backend so that the next test finds its port free.
  void end_backend(App& app, const fs::path& logs) {
    if (app.backend_pid() <= 0) return;
    app.will_terminate();
    EXPECT_TRUE(spin_until([&] {
      for (const std::string& e : events(logs))
        if (e == "engine_exit") return true;
      return false;
    }));
  }

  TempDir dir_;
};

// The window manager's title bar sits above the web view, which fills the
// whole window from its top edge; the page leaves no room for controls that
// are not in it; the controls work, as does a double click on the page's top
// bar; the web view keeps its minimum size.
// The program answers --help and --version without a display and starts
// nothing: the port stays free and no folder of its own is made. An
// argument that neither it nor GTK takes is named in one line on stderr.
TEST(HostProgram, HelpAndVersionStartNothing) {
  TempDir dir;
  testing::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "share").string());
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  testing::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  testing::ScopedEnv x11("DISPLAY", "");
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "");
  auto listening = [] {
    const int fd = testing::connect_loopback(5173);
    if (fd >= 0) close(fd);
    return fd >= 0;
  };
  const std::string usage = "Usage: velatone [--display=DISPLAY]\n";
  const std::string version = std::string("velatone ") + VELATONE_VERSION + "\n";
  const std::string no_display = "Velatone needs a display; start the backend with --no-menubar to use a browser.\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start, err;
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, version, ""},
      {{"--display=:nowhere", "--help"}, 0, usage, ""},
      {{"--version", "--help"}, 0, version, ""},
      // Without a display the program ends; the argument it ignored is named
      // first, the display's own option is not.
      {{"--display=:nowhere", "--bogus"}, 1, "",
       "velatone: ignored the unknown argument \"--bogus\" (velatone --help lists the arguments)\n" + no_display},
      {{"--relaunched"}, 1, "", no_display},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VELATONE_HOST_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    // A port another program holds already tells nothing.
    const bool held = listening();
    ProcessResult r = run_process(argv, std::chrono::seconds(60));
    EXPECT_FALSE(r.timed_out) << "the program went on running";
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
    EXPECT_EQ(r.err, c.err);
    if (!held) EXPECT_FALSE(listening());
    // GTK may make the cache folder itself; nothing of Velatone's is made.
    for (const fs::path& folder : {dir.path() / "share", dir.path() / "config", dir.path() / "cache" / "velatone"})
      EXPECT_FALSE(fs::exists(folder)) << folder;
  }
  EXPECT_EQ(std::count(version.begin(), version.end(), '\n'), 1);
  const std::string help = run_process({VELATONE_HOST_PROGRAM, "--help"}).out;
  for (const char* named : {"--display=DISPLAY", "--version", "velatone-backend", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                            "XDG_CACHE_HOME", "TALLOWMERE_WHISPER_URL", "TALLOWMERE_SEG_MODEL_URL",
                            "TALLOWMERE_EMB_MODEL_URL"})
    EXPECT_NE(help.find(named), std::string::npos) << named;
}

TEST_F(DesktopTest, TheDesktopsTitleBarAndNoBlankBand) {
  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  AppOptions o = options(backend_folder());
  App app(platform, o);
  platform.attach(&app);
  ASSERT_TRUE(app.launch());
  GtkWindow* window = platform.window();
  WebKitWebView* web = platform.web_view();
  ASSERT_TRUE(spin_until([&] { return editor_loaded(web) && app.page_ready(); }, 60)) << "no editor page";

  EXPECT_EQ(gtk_window_get_titlebar(window), nullptr);
  EXPECT_TRUE(gtk_window_get_decorated(window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  ASSERT_TRUE(spin_until([&] {
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk_window, &frame);
    return frame.height > gdk_window_get_height(gdk_window);
  })) << "the window manager drew no title bar";
  GtkAllocation web_area{};
  gtk_widget_get_allocation(GTK_WIDGET(web), &web_area);
  EXPECT_EQ(web_area.y, 0);
  EXPECT_EQ(web_area.height, gdk_window_get_height(gdk_window));
  EXPECT_EQ(web_area.width, gdk_window_get_width(gdk_window));
  EXPECT_EQ(run_script(web, "window.nativePlatform"), "linux");
  EXPECT_EQ(run_script(web, "String(document.body.classList.contains('controls-in-page'))"), "false");
  EXPECT_EQ(run_script(web, "getComputedStyle(document.getElementById('topbar')).paddingLeft"), "14px");
  EXPECT_EQ(run_script(web, "String(Math.round(document.getElementById('topbar').getBoundingClientRect().top))"), "0");

  // The title bar's controls: maximise and back, minimise and back.
  gtk_window_maximize(window);
  EXPECT_TRUE(spin_until([&] { return window_state(window) & GDK_WINDOW_STATE_MAXIMIZED; }));
  gtk_window_unmaximize(window);
  EXPECT_TRUE(spin_until([&] { return !(window_state(window) & GDK_WINDOW_STATE_MAXIMIZED); }));
  gtk_window_iconify(window);
  EXPECT_TRUE(spin_until([&] { return window_state(window) & GDK_WINDOW_STATE_ICONIFIED; }));
  gtk_window_deiconify(window);
  EXPECT_TRUE(spin_until([&] { return !(window_state(window) & GDK_WINDOW_STATE_ICONIFIED); }));

  // A double click on the page's top bar (the drag strip) maximises.
  GdkEvent* click = gdk_event_new(GDK_2BUTTON_PRESS);
  click->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(platform.strip())));
  click->button.button = GDK_BUTTON_PRIMARY;
  click->button.x = 400;
  click->button.y = 20;
  click->button.time = GDK_CURRENT_TIME;
  gdk_event_set_device(click, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(platform.strip(), click);
  gdk_event_free(click);
  EXPECT_TRUE(spin_until([&] { return window_state(window) & GDK_WINDOW_STATE_MAXIMIZED; }));
  gtk_window_unmaximize(window);
  EXPECT_TRUE(spin_until([&] { return !(window_state(window) & GDK_WINDOW_STATE_MAXIMIZED); }));

  screenshot("window-start");

  // The minimum size holds for the web view.
  gtk_window_resize(window, 300, 200);
  spin_until([&] { return false; }, 0.5);
  gtk_widget_get_allocation(GTK_WIDGET(web), &web_area);
  EXPECT_GE(web_area.width, kMinWidth);
  EXPECT_GE(web_area.height, kMinHeight);
  end_backend(app, o.folders.logs);
}

// A second launch of the program (the real one) brings the running window
// to the front and starts no backend of its own.
TEST_F(DesktopTest, SecondLaunchBringsTheWindowToTheFront) {
  if (!this_cpu_can_run_recogniser()) GTEST_SKIP() << "the program refuses this processor";
  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  AppOptions o = options(VELATONE_STAND_IN_DIR);
  App app(platform, o);
  platform.attach(&app);
  ASSERT_TRUE(app.launch());
  GtkWindow* window = platform.window();
  ASSERT_TRUE(spin_until([&] { return editor_loaded(platform.web_view()); }, 30));
  gtk_window_iconify(window);
  ASSERT_TRUE(spin_until([&] { return window_state(window) & GDK_WINDOW_STATE_ICONIFIED; }));

  // The same user: the same data folder.
  std::vector<std::string> env;
  for (const std::string& line : current_environment())
    if (line.rfind("XDG_DATA_HOME=", 0) != 0 && line.rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(line);
  env.push_back("XDG_DATA_HOME=" + (dir_.path() / "share").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir_.path() / "config").string());
  env.push_back("PULSE_SERVER=unix:/nonexistent/velatone-test/native");
  SpawnOptions second;
  second.argv = {VELATONE_HOST_PROGRAM};
  second.env = &env;
  second.stderr_fd = 2;
  int pid = spawn_process(second);
  int status = -1;
  if (!spin_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60)) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    FAIL() << "the second launch did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(spin_until([&] { return platform.presented() == 1; }));
  EXPECT_TRUE(spin_until([&] { return !(window_state(window) & GDK_WINDOW_STATE_ICONIFIED); }))
      << "the window stayed minimised";
  screenshot("window-second-launch");
  NativeLog::flush();
  EXPECT_EQ(events(o.folders.logs), std::vector<std::string>{"launch"});  // nothing from the second
  end_backend(app, o.folders.logs);
}

// A frame saved on a monitor that is gone is not restored: the window opens
// centred at its first size. A frame on the screen is restored.
TEST_F(DesktopTest, SavedFrameOnlyOnAConnectedMonitor) {
  struct Case {
    WindowFrame saved;
    bool restored;
  };
  const std::vector<Case> cases = {{{5000, 4000, 900, 600}, false}, {{-3000, 100, 900, 600}, false},
                                   {{120, 90, 1000, 640}, true}};
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  for (const Case& c : cases) {
    UserDefaults(dir_.path() / "defaults.ini").set_frame(kWindowFrameName, c.saved);
    GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
    AppOptions o = options("");
    App app(platform, o);
    platform.attach(&app);
    ASSERT_TRUE(app.launch());
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(platform.window()));
    GdkRectangle frame{};
    ASSERT_TRUE(spin_until([&] {
      gdk_window_get_frame_extents(gdk_window, &frame);
      return gdk_window_is_viewable(gdk_window) && frame.height > gdk_window_get_height(gdk_window);
    }));
    int width = gdk_window_get_width(gdk_window), height = gdk_window_get_height(gdk_window);
    if (c.restored) {
      EXPECT_EQ(width, c.saved.width);
      EXPECT_EQ(height, c.saved.height);
      EXPECT_NEAR(frame.x, c.saved.x, 10);
      EXPECT_NEAR(frame.y, c.saved.y, 40);
    } else {
      EXPECT_EQ(width, kContentWidth);
      EXPECT_EQ(height, kContentHeight);
      EXPECT_NEAR(frame.x + frame.width / 2, screen.x + screen.width / 2, 40) << c.saved.x;
      EXPECT_NEAR(frame.y + frame.height / 2, screen.y + screen.height / 2, 40) << c.saved.y;
    }
    EXPECT_TRUE(gdk_rectangle_intersect(&frame, &screen, nullptr));
  }
}

// The real backend with stand-in models: a recording is imported and
// transcribed, the session opened; its export after it was deleted
// elsewhere, then with the backend gone, leaves the editor page and tells
// the user why.
TEST_F(DesktopTest, FailedExportsKeepTheEditor) {
  fs::path shared = testing::shared_dir();
  if (shared.empty()) GTEST_SKIP() << "../shared (the stand-in models and the meeting recording) is absent";
  fs::path backend = backend_folder();
  if (backend == VELATONE_STAND_IN_DIR) GTEST_SKIP() << "the backend is not built";
  fs::path models = dir_.path() / "models";
  fs::create_directories(models / "whisper-large-v3-turbo");
  fs::create_directories(models / "sherpa-onnx-pyannote-segmentation-3-0");
  fs::path standin = shared / "models" / "standin";
  fs::create_symlink(standin / "script-whisper.bin", models / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin");
  fs::create_symlink(standin / "segmentation-two-voices.onnx",
                     models / "sherpa-onnx-pyannote-segmentation-3-0" / "model.onnx");
  fs::create_symlink(standin / "embedding.onnx", models / "nemo_en_titanet_small.onnx");
  testing::ScopedEnv models_env("TALLOWMERE_MODELS", models.string());

  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  fs::path save_into = dir_.path();
  platform.chooser_answer = [&](const std::string&, const std::string& name, const std::string&) {
    return std::optional<std::vector<std::string>>(std::vector<std::string>{(save_into / name).string()});
  };
  platform.reveal_hook = [](const std::string&) {};
  AppOptions o = options(backend);
  App app(platform, o);
  platform.attach(&app);
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  ASSERT_TRUE(spin_until([&] { return editor_loaded(web) && app.page_ready(); }, 60)) << "no editor page";

  // Import the meeting and wait until it is transcribed.
  httplib::Client backend_client("127.0.0.1", kBackendPort);
  backend_client.set_read_timeout(60);
  std::ifstream in(shared / "fixtures" / "meeting.wav", std::ios::binary);
  std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  httplib::MultipartFormDataItems items{{"file", wav, "Budget meeting.wav", "audio/wav"}};
  auto imported = backend_client.Post("/api/import", items);
  ASSERT_TRUE(imported && imported->status == 200) << (imported ? imported->body : "no answer");
  std::string sid = parse_json(imported->body)["id"].get<std::string>();
  std::string status;
  ASSERT_TRUE(spin_until(
      [&] {
        auto r = backend_client.Get("/api/sessions/" + sid);
        if (r && r->status == 200) status = parse_json(r->body).value("status", "");
        return status == "done" || status == "error";
      },
      240));
  EXPECT_EQ(status, "done");

  // Open it as the user would, in the list of a page loaded again (past
  // the welcome steps).
  auto settings = backend_client.Put("/api/settings", R"({"setup_done": true})", "application/json");
  ASSERT_TRUE(settings && settings->status == 200);
  webkit_web_view_reload(web);
  ASSERT_TRUE(spin_until([&] { return editor_loaded(web); }, 30));
  std::string item = "#session-list .item[data-sid=\"" + sid + "\"]";
  ASSERT_TRUE(spin_until(
      [&] {
        return run_script(web, "(function(){var i=document.querySelector('" + item +
                                   "'); if (i) i.click(); return String(!!i);})()") == "true";
      },
      30))
      << "the session is not listed";
  ASSERT_TRUE(spin_until([&] {
    return run_script(web, "document.getElementById('title-input').value") == "Budget meeting";
  }));
  screenshot("window-open-session");

  auto export_txt = [&] {
    run_script(web,
               "document.getElementById('export-btn').click();"
               "document.querySelector('#export-links a[data-fmt=\"txt\"]').click();");
  };
  auto toast_text = [&] {
    return run_script(web, "Array.from(document.querySelectorAll('#toasts .toast.error')).map(function(t){"
                           "return t.textContent;}).join('|')");
  };
  auto editor_intact = [&] {
    return editor_loaded(web) &&
           run_script(web, "String(!!document.getElementById('topbar') && !!document.getElementById('session-list'))") ==
               "true";
  };

  // A folder the document cannot be written into (gone since it was
  // chosen): the message names it and asks for another place.
  save_into = dir_.path() / "Removed reports";
  export_txt();
  const std::string unwritable = "Could not export to the folder \"" + save_into.string() +
                                 "\": No such file or directory. Choose another place to save it.";
  ASSERT_TRUE(spin_until([&] { return toast_text().find(unwritable) != std::string::npos; })) << toast_text();
  save_into = dir_.path();

  // A folder on a full disk: the message names it and says the disk is full.
  if (no_mounts.empty()) {
    const fs::path stick = dir_.path() / "Full stick";
    fs::create_directories(stick);
    ASSERT_EQ(::mount("tmpfs", stick.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700"), 0)
        << std::strerror(errno);
    {
      std::ofstream filler(stick / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
      }
    }
    save_into = stick;
    export_txt();
    const std::string full = "Could not export to the folder \"" + stick.string() +
                             "\": the disk is full. Free up space on that disk, or choose another place to save it.";
    const bool told = spin_until([&] { return toast_text().find(full) != std::string::npos; });
    EXPECT_EQ(testing::names_below(stick), std::vector<std::string>{"filler"}) << "a partial export was left";
    ::umount2(stick.c_str(), MNT_DETACH);
    ASSERT_TRUE(told) << toast_text();
    save_into = dir_.path();
  } else {
    std::fprintf(stderr, "no full-disk export: %s\n", no_mounts.c_str());
  }

  // Deleted elsewhere: the backend's reason.
  auto deleted = backend_client.Delete("/api/sessions/" + sid);
  ASSERT_TRUE(deleted && deleted->status == 200);
  export_txt();
  ASSERT_TRUE(spin_until([&] { return toast_text().find("Could not export: Not Found.") != std::string::npos; }))
      << toast_text();
  EXPECT_TRUE(spin_until(editor_intact));  // the page answers scripts slowly on a loaded machine
  screenshot("window-failed-export");

  // The backend gone: the engine is not answering.
  end_backend(app, o.folders.logs);
  export_txt();
  ASSERT_TRUE(spin_until([&] {
    return toast_text().find("Could not export: the engine is not answering.") != std::string::npos;
  })) << toast_text();
  EXPECT_TRUE(spin_until(editor_intact));  // the page answers scripts slowly on a loaded machine
  screenshot("window-export-without-engine");
  NativeLog::flush();
  int failed = 0;
  for (const std::string& e : events(o.folders.logs)) failed += e == "export_failed";
  EXPECT_EQ(failed, no_mounts.empty() ? 4 : 3);
  // No file was saved by any of them.
  EXPECT_FALSE(fs::exists(dir_.path() / "Budget meeting.txt"));
}

}  // namespace
}  // namespace velatone::host

int main(int argc, char** argv) {
  velatone::host::no_mounts = velatone::testing::enter_private_mount_namespace();
  velatone::testing::use_private_home();
  // Models are never fetched from outside.
  for (const char* name : {"TALLOWMERE_WHISPER_URL", "TALLOWMERE_SEG_MODEL_URL", "TALLOWMERE_EMB_MODEL_URL"})
    setenv(name, velatone::testing::closed_url().c_str(), 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  // A window manager of our own on the virtual display, ended with us.
  if (gchar* openbox = g_find_program_in_path("openbox")) {
    velatone::SpawnOptions wm;
    wm.argv = {openbox, "--sm-disable"};
    g_free(openbox);
    try {
      velatone::host::window_manager = velatone::spawn_process(wm);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "openbox did not start: %s\n", e.what());
    }
    velatone::testing::spin_until([] { return velatone::host::window_manager_runs(); }, 20);
  }
  ::testing::InitGoogleTest(&argc, argv);
  int result = RUN_ALL_TESTS();
  if (velatone::host::window_manager > 0) {
    kill(velatone::host::window_manager, SIGTERM);
    waitpid(velatone::host::window_manager, nullptr, 0);
  }
  return result;
}
