// The application in a real window under a virtual display: the backend
// child, its readiness, the page in the web view and the bridge both ways.
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "core/app.h"
#include "core/backend_process.h"
#include "core/native_log.h"
#include "core/texts.h"
#include "fake/fake_platform.h"
#include "fake/fake_recording.h"
#include "linux/gtk_platform.h"
#include "support/temp_dir.h"
#include "window_support.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using testing::backend_folder;
using testing::read_text;
using testing::spin_until;
using testing::TempDir;

std::vector<Json> log_lines(const fs::path& logs) { return native_log_lines(logs); }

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

// Another program on 5173 is never taken for the backend: our child cannot
// bind and ends, and the window shows the failure page.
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
  EXPECT_TRUE(platform.run_main_until([&] { return shown(std::string("html:") + kEngineFailedPage); }, 30));
  EXPECT_FALSE(shown(std::string("url:") + kBaseUrl));
  EXPECT_TRUE(platform.run_main_until([&] { return shown("child_exit"); }, 30));
  EXPECT_EQ(parts.retries.load(), 0);
  other.stop();
  serving.join();
}

}  // namespace
}  // namespace velatone::host
