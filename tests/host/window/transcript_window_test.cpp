// The application window with a real transcript: under a virtual display the
// window starts the real backend on the shared stand-in models, a recording
// is imported through the page's own button and file chooser, and the page
// shows the finished transcript.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <httplib.h>


#include "core/app.h"
#include "core/backend_process.h"
#include "core/native_log.h"
#include "fake/fake_recording.h"
#include "linux/gtk_platform.h"
#include "support/loopback.h"
#include "support/stand_in_models.h"
#include "support/temp_dir.h"
#include "window_support.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using testing::editor_loaded;
using testing::run_script;
using testing::spin_until;
using testing::TempDir;

// Writes what the web view shows as a PNG file.
bool save_snapshot(WebKitWebView* web, const fs::path& file) {
  // The flag is kept apart from the surface so that a failed snapshot, which leaves the surface
  // null, still ends the wait.
  struct Result {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } result;
  // WebKit takes the picture asynchronously and delivers it through the main loop, so this
  // function has to run that loop itself before it can look at the result.
  webkit_web_view_get_snapshot(
      web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        auto* out = static_cast<Result*>(data);
        // No error is asked for: a failure shows as a null surface, and the caller gets false.
        out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), res, nullptr);
        out->done = true;
      },
      &result);
  spin_until([&] { return result.done; }, 600);
  if (!result.surface) return false;
  const bool ok = cairo_surface_write_to_png(result.surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  // The finish call hands over ownership of the surface, so it is released here whether or not the
  // PNG was written.
  cairo_surface_destroy(result.surface);
  return ok;
}

TEST(TranscriptWindow, ImportedMeetingShowsItsFinishedTranscript) {
  const fs::path backend = fs::path(VELATONE_BACKEND_DIR) / kBackendExecutable;
  if (!fs::exists(backend)) GTEST_SKIP() << "the backend program has not been built";
  TempDir dir;
  const fs::path meeting = testing::meeting_wav();
  if (meeting.empty() || !testing::lay_stand_in_models(dir.path() / "models"))
    GTEST_SKIP() << "the shared stand-in models or meeting.wav are absent (../shared is not beside the source)";
  // The backend child inherits these: the stand-in models, and nothing fetched.
  testing::ScopedEnv models("TALLOWMERE_MODELS", (dir.path() / "models").string());
  testing::ScopedEnv cache("XDG_CACHE_HOME", (dir.path() / "cache").string());
  testing::ScopedEnv whisper("TALLOWMERE_WHISPER_URL", testing::closed_url());
  testing::ScopedEnv seg("TALLOWMERE_SEG_MODEL_URL", testing::closed_url());
  testing::ScopedEnv emb("TALLOWMERE_EMB_MODEL_URL", testing::closed_url());

  GtkPlatform platform(UserDefaults(dir.path() / "defaults.ini"));
  AppOptions options;
  options.folders = host_folders(dir.path() / "share");
  options.home = dir.path().string();
  options.dev_backend = VELATONE_BACKEND_DIR;
  // The processor check is answered with yes, so the test does not depend on the machine that runs
  // it.
  options.cpu_ok = [] { return true; };
  App app(platform, options);
  platform.attach(&app);
  std::vector<std::string> asked;
  // Every request is answered with the recording's path, and its kind is noted. That note is how
  // the test later knows that the click in the page reached the host.
  platform.chooser_answer = [&](const std::string& kind, const std::string&, const std::string&) {
    asked.push_back(kind);
    return std::optional<std::vector<std::string>>(std::vector<std::string>{meeting.string()});
  };
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  auto page_loaded = [&] { return editor_loaded(web); };
  ASSERT_TRUE(spin_until(page_loaded, 90)) << "the editor page did not load";

  // Past the first-run screens, as a returning user.
  httplib::Client api("127.0.0.1", kBackendPort);
  api.set_read_timeout(30, 0);
  // The setting goes straight to the backend over HTTP, behind the page's back, so the page is
  // reloaded afterwards to start from it.
  auto put = api.Put("/api/settings", R"({"setup_done": true})", "application/json");
  ASSERT_TRUE(put && put->status == 200);
  webkit_web_view_reload(web);
  // The first wait accepts any finished load within 5 seconds; failing that, the second allows 60
  // more and checks the address too. The import button is then awaited by itself, since the click
  // below needs the element to exist.
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(web); }, 5) || spin_until(page_loaded, 60));
  ASSERT_TRUE(spin_until([&] { return run_script(web, "!!document.getElementById('import-btn')") == "true"; }, 60));

  // The page's import button opens the window's file chooser.
  platform.evaluate_script("document.getElementById('import-btn').click()");
  ASSERT_TRUE(spin_until([&] { return !asked.empty(); }, 30)) << "no file chooser was asked for";
  EXPECT_EQ(asked.front(), "open");

  // The job runs to its end in the real backend; the page follows it there.
  Json session;
  // An empty list means the import has not been registered yet, and "processing" means the job
  // still runs. Any other status ends the wait, a failed one included, so a broken job is reported
  // at once by the status check below and not after 300 seconds. The data folder is new, so the
  // first entry is the import.
  ASSERT_TRUE(spin_until(
      [&] {
        auto list = api.Get("/api/sessions");
        if (!list || list->status != 200) return false;
        Json sessions = Json::parse(list->body);
        if (sessions.empty() || sessions[0].value("status", "") == "processing") return false;
        auto one = api.Get("/api/sessions/" + sessions[0]["id"].get<std::string>());
        if (!one || one->status != 200) return false;
        session = Json::parse(one->body);
        return true;
      },
      300))
      << "the imported recording was not transcribed";
  ASSERT_EQ(session["status"], "done") << session.dump();
  EXPECT_EQ(session["title"], "meeting");
  ASSERT_EQ(session["speakers"].size(), 2u);
  // The backend's own count is the measure for the page. Zero is ruled out because the comparison
  // loop below would then pass without comparing anything.
  const size_t lines = session["segments"].size();
  ASSERT_GT(lines, 0u);
  Json shown;
  ASSERT_TRUE(spin_until(
      [&] {
        // The script's result comes back as text only, so the page packs each line into a JSON
        // array of two strings, speaker then words.
        std::string v = run_script(
            web, "JSON.stringify(Array.from(document.querySelectorAll('#lines .line')).map(l =>"
                 " [l.querySelector('.who').textContent, l.querySelector('.text').textContent]))");
        // An answer beginning with "<" is run_script's error or timeout text. Parsing it as JSON
        // would throw, so it counts as not ready and the script is run again.
        if (v.empty() || v.starts_with("<")) return false;
        shown = Json::parse(v);
        return shown.size() == lines;
      },
      60))
      << "the page did not show the transcript: " << shown.dump();
  for (size_t i = 0; i < lines; ++i) {
    const Json& line = session["segments"][i];
    // A segment holds only the speaker's key, while the page shows the name, so the key is looked
    // up in the session's speakers before comparing.
    EXPECT_EQ(shown[i][0], session["speakers"][line["speaker"].get<std::string>()]) << i;
    EXPECT_EQ(shown[i][1], line["text"]) << i;
  }
  fs::create_directories(VELATONE_SCREENSHOT_DIR);
  // A failed picture is only an EXPECT, so the shutdown below still runs and the backend is not
  // left behind.
  EXPECT_TRUE(save_snapshot(web, fs::path(VELATONE_SCREENSHOT_DIR) / "window-transcript.png"));

  // The backend ends with the window.
  gtk_window_close(platform.window());
  // The result is not checked: the termination that follows is asked for either way, and the log
  // is what proves the end.
  spin_until([&] { return platform.window() == nullptr; }, 10);
  app.will_terminate();
  EXPECT_TRUE(spin_until(
      [&] {
        // The log is read afresh on each pass, because the exit line is written only once the
        // child's end has been noticed.
        for (const Json& j : native_log_lines(options.folders.logs))
          if (j["ev"] == "engine_exit") return true;
        return false;
      },
      30));
}

}  // namespace
}  // namespace velatone::host
