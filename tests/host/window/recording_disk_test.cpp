// The window records while its data folder's disk fills: the data folder is
// a small tmpfs mounted in this process's own mount namespace (the backend
// and the web view's processes, its children, share it), the microphone a
// private PulseAudio server's, the page the real backend's editor page.
#include <gtk/gtk.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include "core/app.h"
#include "core/backend_process.h"
#include "core/native_log.h"
#include "fake/fake_recording.h"
#include "linux/gtk_platform.h"
#include "pulse_server.h"
#include "recording/control/recording_control.h"
#include "recording/linux/pulse_microphone.h"
#include "recording/linux/pulse_source.h"
#include "recording/rec_error.h"
#include "recording_support.h"
#include "common/process.h"
#include "support/loopback.h"
#include "support/private_mounts.h"
#include "support/stand_in_models.h"
#include "support/temp_dir.h"
#include "support/wav.h"
#include "window_support.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using testing::fill_disk;
using velatone::testing::backend_folder;
using velatone::testing::editor_loaded;
using velatone::testing::run_script;
using velatone::testing::screenshot;
using velatone::testing::spin_until;

// Why mounts cannot be made here, or "" when this process has a private
// mount namespace (set up by main before any thread starts).
std::string no_mounts;

struct NoNotifications : Notifier {
  void post(const std::string&, const std::string&) override {}
};

// Every text a banner or toast of the page showed, kept by the page itself
// so that a toast gone before the test looks is still seen.
const char* kWatchTexts =
    "window.seen = [];"
    "new MutationObserver(function () {"
    "  document.querySelectorAll('.banner .msg, #toasts .toast span').forEach(function (n) {"
    "    if (window.seen.indexOf(n.textContent) < 0) window.seen.push(n.textContent); });"
    "}).observe(document.body, {subtree: true, childList: true, characterData: true});";

class RecordingDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!no_mounts.empty()) GTEST_SKIP() << "no private mounts here: " << no_mounts;
    if (backend_folder() == fs::path(VELATONE_STAND_IN_DIR)) GTEST_SKIP() << "the real backend is not built";
    if (!testing::pulseaudio_available()) GTEST_SKIP() << "pulseaudio is not installed (scripts/setup installs it)";
    fs::create_directories(share_);
    // About 0.1 GB: the page's free space reads "0.1 GB" until it fills.
    if (::mount("tmpfs", share_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=96m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    mounted_ = true;
    server_ = std::make_unique<testing::PulseServer>(std::vector<std::string>{
        "module-null-sink sink_name=room", "module-remap-source source_name=mic master=room.monitor"});
    server_->pactl({"set-default-source", "mic"});
  }
  void TearDown() override {
    window_.reset();
    server_.reset();
    if (mounted_) ::umount2(share_.c_str(), MNT_DETACH);
  }

  // The window with the recording side wired as the program wires it, on
  // the data folder in the tmpfs; `send` (may be empty) sends one part.
  struct Window {
    Window(const fs::path& dir, const fs::path& share,
           std::function<std::string(const Part& part, bool recovered)> send)
        : platform(UserDefaults(dir / "defaults.ini")) {
      AppOptions o;
      o.folders = host_folders(share);
      o.home = dir.string();
      o.dev_backend = backend_folder();
      o.cpu_ok = [] { return true; };
      app = std::make_unique<App>(platform, o);
      platform.attach(app.get());
      prepared = app->prepare();
      recordings = app->folders().recordings;
      auto send_to_page = [this](const Json& event) { app->send_to_page(event); };
      RecorderHooks recorder_hooks;
      recorder_hooks.log = NativeLog::write;
      recorder = std::make_unique<NativeRecorder>(source, RecorderOptions{recordings}, recorder_hooks);
      mic = std::make_unique<PulseMicrophone>(source.connection());
      EngineGate& gate = app->engine_gate();
      uploader = std::make_unique<PartUploader>(
          kBaseUrl, recordings,
          UploaderHooks{NativeLog::write, send_to_page, std::move(send), {},
                        [&gate](const std::function<bool()>& stopping) { return gate.wait(stopping); },
                        [&gate] { gate.refused(); }});
      recording = std::make_unique<RecordingController>(platform, *recorder, *mic, notifier, *uploader,
                                                        ControlHooks{send_to_page, {}, {}});
      app->set_recording(recording.get());
    }

    // Launches, and shows the editor page to a user past the terms and the
    // welcome, with `settings` saved; texts shown are kept (kWatchTexts).
    void open_editor(const std::string& settings) {
      ASSERT_TRUE(prepared);
      ASSERT_TRUE(app->launch());
      web = platform.web_view();
      ASSERT_TRUE(spin_until([&] { return editor_loaded(web) && app->page_ready(); }, 60)) << "no editor page";
      httplib::Client backend("127.0.0.1", kBackendPort);
      backend.set_read_timeout(30);
      auto terms = backend.Post("/api/terms/accept");
      ASSERT_TRUE(terms && terms->status == 200) << (terms ? terms->body : "no answer");
      auto saved = backend.Put("/api/settings", settings, "application/json");
      ASSERT_TRUE(saved && saved->status == 200);
      // The reloaded page has read the terms and settings once it shows the
      // system's figures, which it reads after them; the mark tells the old
      // document from the new one.
      run_script(web, "window.beforeReload = true");
      webkit_web_view_reload(web);
      ASSERT_TRUE(spin_until([&] {
        return editor_loaded(web) &&
               page_text("String(!window.beforeReload && document.querySelectorAll('#system-kv dt').length > 0)") ==
                   "true";
      }, 60)) << "the editor page did not load again";
      run_script(web, kWatchTexts);
    }

    std::string page_text(const std::string& script) { return run_script(web, script); }
    std::string shown(const char* id) {
      return page_text(std::string("String(!document.getElementById('") + id + "').hidden)");
    }
    std::string text_of(const char* id) {
      return page_text(std::string("document.getElementById('") + id + "').textContent");
    }
    std::string banner(const char* key) {
      return page_text(std::string("(function(){var b=document.querySelector('.banner[data-key=\"") + key +
                       "\"] .msg'); return b ? b.textContent : '';})()");
    }
    bool seen(const std::string& text) {
      return page_text("String(window.seen.some(function (t) { return t.indexOf(" + Json(text).dump() +
                       ") >= 0; }))") == "true";
    }
    std::string free_space() {
      return page_text("(function(){var d=Array.from(document.querySelectorAll('#system-kv dt')).filter(function(t){"
                       "return t.textContent==='Free disk space';})[0]; return d ? d.nextSibling.textContent : '';})()");
    }
    void click(const char* id) { run_script(web, std::string("document.getElementById('") + id + "').click()"); }
    std::int64_t recorded_frames() {
      std::int64_t frames = 0;
      for (const auto& name : testing::file_names(recordings))
        frames += testing::read_wav(recordings / name).samples.size();
      return frames;
    }
    void quit() {
      app->will_terminate();
      EXPECT_TRUE(spin_until([&] {
        for (const Json& j : native_log_lines(app->folders().logs))
          if (j["ev"] == "engine_exit") return true;
        return false;
      }));
    }

    GtkPlatform platform;
    std::unique_ptr<App> app;
    bool prepared = false;
    fs::path recordings;
    PulseSource source;
    std::unique_ptr<NativeRecorder> recorder;
    std::unique_ptr<PulseMicrophone> mic;
    NoNotifications notifier;
    std::unique_ptr<PartUploader> uploader;
    std::unique_ptr<RecordingController> recording;
    WebKitWebView* web = nullptr;
  };

  Window& open_window(std::function<std::string(const Part& part, bool recovered)> send = {}) {
    window_ = std::make_unique<Window>(dir_.path(), share_, std::move(send));
    return *window_;
  }

  velatone::testing::TempDir dir_;
  fs::path share_ = dir_.path() / "share";
  bool mounted_ = false;
  std::unique_ptr<testing::PulseServer> server_;
  std::unique_ptr<Window> window_;
};

// While the disk is full the window says so, with the folder and what to
// do, and the time says nothing is kept; when space returns the notice
// goes and what was lost stays beside the time; at the stop the page says
// what was kept and lost; a start on the full disk is refused with the
// reason; the free space is read again.
TEST_F(RecordingDiskTest, AFullDiskIsShownForAsLongAsItLasts) {
  Window& w = open_window();
  ASSERT_NO_FATAL_FAILURE(w.open_editor(R"({"setup_done": true})"));
  const std::string no_space = "there is no free space in " + w.recordings.string() + ".";
  ASSERT_TRUE(spin_until([&] { return w.free_space().rfind("0.1 GB", 0) == 0; })) << w.free_space();

  // Record; the disk fills once some audio is on it.
  w.click("record-btn");
  ASSERT_TRUE(spin_until([&] { return w.shown("rec-status") == "true" && w.recorded_frames() >= 16000; }, 60));
  ASSERT_GT(fill_disk(share_ / "filler"), 0u);
  ASSERT_TRUE(spin_until([&] { return w.banner("disk").find(no_space) != std::string::npos; }, 60)) << w.banner("disk");
  EXPECT_NE(w.banner("disk").find("What is being recorded now is lost. Free up space on that disk"), std::string::npos)
      << w.banner("disk");
  EXPECT_TRUE(spin_until([&] { return w.text_of("rec-lost").rfind("Not being saved", 0) == 0; }));
  EXPECT_EQ(w.shown("rec-lost"), "true");
  EXPECT_TRUE(spin_until([&] { return w.free_space().rfind("0 GB", 0) == 0; })) << w.free_space();
  // Nothing offers to hide the notice while the disk stays full.
  EXPECT_EQ(w.page_text("String(document.querySelectorAll('.banner[data-key=\"disk\"] button').length)"), "0");
  screenshot("recording-disk-full");
  // It stays while the disk stays full.
  const std::string lost_before = w.text_of("rec-lost");
  ASSERT_TRUE(spin_until([&] { return w.text_of("rec-lost") != lost_before; }));
  EXPECT_NE(w.banner("disk"), "");

  // Space returns: the notice goes, and what was lost stays beside the time.
  fs::remove(share_ / "filler");
  ASSERT_TRUE(spin_until([&] { return w.banner("disk").empty(); }, 60)) << w.banner("disk");
  EXPECT_TRUE(spin_until([&] { return w.seen("The recording is being written to disk again."); }));
  EXPECT_TRUE(spin_until([&] { return w.text_of("rec-lost").rfind("Not being saved", 0) != 0; }));
  EXPECT_EQ(w.shown("rec-lost"), "true");
  EXPECT_NE(w.text_of("rec-lost").find(" lost"), std::string::npos) << w.text_of("rec-lost");
  EXPECT_TRUE(spin_until([&] { return w.free_space().rfind("0 GB", 0) != 0; })) << w.free_space();

  // Full again until the stop: what was kept and what was lost.
  ASSERT_GT(fill_disk(share_ / "filler"), 0u);
  ASSERT_TRUE(spin_until([&] { return w.banner("disk").find(no_space) != std::string::npos; }, 60)) << w.banner("disk");
  w.click("stop-btn");
  ASSERT_TRUE(spin_until([&] { return !w.banner("rec-lost").empty(); }, 60));
  const std::string summary = w.banner("rec-lost");
  EXPECT_EQ(summary.rfind("The recording was stopped. ", 0), 0u) << summary;
  EXPECT_NE(summary.find(" of it was saved; "), std::string::npos) << summary;
  EXPECT_NE(summary.find(" could not be written to disk and is lost."), std::string::npos) << summary;
  EXPECT_EQ(w.banner("disk"), "");
  EXPECT_EQ(w.shown("rec-status"), "false");
  screenshot("recording-disk-full-stopped");

  // A start on the full disk is refused, naming the folder.
  w.click("record-btn");
  EXPECT_TRUE(spin_until([&] {
    return w.seen("Could not start recording: There is not enough free space for the recording in " +
                  w.recordings.string() + ": about 2 MB are needed to start. Free up space on that disk, then record again.");
  }, 60)) << w.page_text("JSON.stringify(window.seen)");
  EXPECT_TRUE(spin_until([&] { return w.shown("record-btn") == "true" && w.shown("rec-status") == "false"; }));
  EXPECT_FALSE(w.recorder->active());

  fs::remove(share_ / "filler");
  w.quit();
}

// The part the disk-full closed is refused by the engine, which has no
// room either, and said so; once space returns it reaches its session
// while the recording goes on, before the stop, and its transcript covers
// what it holds.
TEST_F(RecordingDiskTest, APartRefusedOnAFullDiskReachesItsSessionBeforeTheStop) {
  const fs::path meeting = velatone::testing::meeting_wav();
  if (meeting.empty() || !velatone::testing::lay_stand_in_models(dir_.path() / "models"))
    GTEST_SKIP() << "the shared stand-in models or meeting.wav are absent (../shared is not beside the source)";
  // The backend child inherits these: the stand-in models, and nothing fetched.
  velatone::testing::ScopedEnv models("TALLOWMERE_MODELS", (dir_.path() / "models").string());
  velatone::testing::ScopedEnv cache("XDG_CACHE_HOME", (dir_.path() / "cache").string());
  velatone::testing::ScopedEnv whisper("TALLOWMERE_WHISPER_URL", velatone::testing::closed_url());
  velatone::testing::ScopedEnv seg("TALLOWMERE_SEG_MODEL_URL", velatone::testing::closed_url());
  velatone::testing::ScopedEnv emb("TALLOWMERE_EMB_MODEL_URL", velatone::testing::closed_url());

  // Every try's refusal, as the user would be told it.
  std::mutex mutex;
  std::vector<std::string> refusals;
  Window& w = open_window([&](const Part& part, bool recovered) {
    try {
      return send_part_file(upload_url(kBaseUrl, part, recovered), part.url, 600);
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      refusals.push_back(user_description(e));
      throw;
    }
  });
  ASSERT_NO_FATAL_FAILURE(w.open_editor(R"({"setup_done": true})"));
  const fs::path data = w.app->folders().data;

  // Two voices in the room while it records.
  SpawnOptions play;
  play.argv = {"pacat", "--playback", "--file-format=wav", "--device=room", meeting.string()};
  const int player = spawn_process(play);
  w.click("record-btn");
  ASSERT_TRUE(spin_until([&] { return w.shown("rec-status") == "true" && w.recorded_frames() >= 20 * 16000; }, 90));

  // The disk fills: part 1 is closed with what it holds and sent; the
  // engine has no room for it and says so.
  ASSERT_GT(fill_disk(share_ / "filler"), 0u);
  const std::string engine_full = "There is not enough free space in " + data.string() + ".";
  ASSERT_TRUE(spin_until([&] {
    std::lock_guard lock(mutex);
    return std::find(refusals.begin(), refusals.end(), engine_full) != refusals.end();
  }, 90)) << "the engine did not refuse the part for want of room";
  auto listed_parts = [&] {
    httplib::Client api("127.0.0.1", kBackendPort);
    api.set_read_timeout(30);
    Json parts = Json::array();
    auto list = api.Get("/api/sessions");
    if (list && list->status == 200)
      for (const Json& s : Json::parse(list->body))
        if (s.contains("part")) parts.push_back(s);
    return parts;
  };
  EXPECT_TRUE(listed_parts().empty());

  // Space returns: part 1 reaches its session while the recording goes on.
  fs::remove(share_ / "filler");
  ASSERT_TRUE(spin_until([&] { return listed_parts().size() == 1; }, 90)) << listed_parts().dump();
  EXPECT_EQ(listed_parts()[0]["part"], 1);
  EXPECT_TRUE(w.recorder->active());
  EXPECT_FALSE(w.seen("Could not save part"));
  ASSERT_TRUE(spin_until([&] { return w.recorded_frames() >= 5 * 16000; }, 60));

  w.click("stop-btn");
  ASSERT_TRUE(spin_until([&] { return w.shown("record-btn") == "true"; }, 60));
  kill(player, SIGKILL);
  waitpid(player, nullptr, 0);

  // Both parts are transcribed; part 1's transcript covers its speech.
  httplib::Client api("127.0.0.1", kBackendPort);
  api.set_read_timeout(60);
  Json first;
  ASSERT_TRUE(spin_until([&] {
    Json parts = listed_parts();
    if (parts.size() != 2) return false;
    for (const Json& s : parts)
      if (s.value("status", "") == "processing" || s.value("status", "") == "queued") return false;
    for (const Json& s : parts)
      if (s["part"] == 1) {
        auto one = api.Get("/api/sessions/" + s["id"].get<std::string>());
        if (!one || one->status != 200) return false;
        first = Json::parse(one->body);
      }
    return !first.is_null();
  }, 300)) << listed_parts().dump();
  EXPECT_EQ(first["status"], "done") << first.dump();
  EXPECT_FALSE(first["segments"].empty()) << first.dump();
  EXPECT_TRUE(testing::file_names(w.recordings).empty());
  w.quit();
}

// The disk is full before the window starts: its engine starts all the
// same and serves the editor, which says the disk is full. The engine's
// secret cannot be kept there, so an engine started again has keys of its
// own: the window passes them and the new start's token to the page kept
// across the restart ("engine_back"), and the page goes on reading from it.
TEST_F(RecordingDiskTest, AnEngineOnAFullDiskServesThePageAcrossARestart) {
  ASSERT_GT(fill_disk(share_ / "filler"), 0u);
  Window& w = open_window();
  ASSERT_TRUE(w.prepared);
  ASSERT_TRUE(w.app->launch());
  w.web = w.platform.web_view();
  ASSERT_TRUE(spin_until([&] { return editor_loaded(w.web) && w.app->page_ready(); }, 60)) << "no editor page";
  const fs::path data = w.app->folders().data;
  EXPECT_FALSE(fs::exists(data / "engine-proof"));
  ASSERT_TRUE(spin_until([&] { return w.banner("system").find("is full") != std::string::npos; }, 60))
      << w.banner("system");
  EXPECT_NE(w.banner("system").find("You can still read and export your sessions"), std::string::npos);
  screenshot("engine-on-a-full-disk");

  w.page_text("(function () { var page = window.onNative; window.heard = [];"
              " window.onNative = function (e) { window.heard.push(e.event === 'engine_back' ? e.event + ':' +"
              " String(e.proof).length + ':' + String(e.key).length + ':' + String(e.page).length : e.event);"
              " page(e); }; return ''; })()");
  const int before = w.app->backend_pid();
  ASSERT_EQ(kill(before, SIGKILL), 0);
  ASSERT_TRUE(spin_until([&] { return w.page_text("window.heard.join(',')").find("engine_back") != std::string::npos; },
                         60))
      << w.page_text("window.heard.join(',')");
  EXPECT_NE(w.page_text("window.heard.join(',')").find("engine_back:130:64:64"), std::string::npos)
      << w.page_text("window.heard.join(',')");
  EXPECT_NE(w.app->backend_pid(), before);

  // Room again: a session made now shows in the page, which reads it with
  // the keys the window passed on.
  fs::remove(share_ / "filler");
  std::vector<float> tone(16000, 0.0f);
  velatone::testing::write_wav(dir_.path() / "tone.wav", tone);
  httplib::Client backend("127.0.0.1", kBackendPort);
  backend.set_read_timeout(30);
  auto uploaded = backend.Post("/api/upload-recording?group=full&part=1&offset=0&started=1760000000&final=1",
                               velatone::testing::read_text(dir_.path() / "tone.wav"), "audio/wav");
  ASSERT_TRUE(uploaded && uploaded->status == 200) << (uploaded ? uploaded->body : "no answer");
  EXPECT_TRUE(spin_until([&] { return w.page_text("String(document.querySelectorAll('#session-list .item').length)") == "1"; },
                         60));
  w.quit();
}

}  // namespace
}  // namespace velatone::host

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread and child shares the new
  // namespace; private, so that no mount travels back out.
  velatone::host::no_mounts = velatone::testing::enter_private_mount_namespace();
  velatone::testing::use_private_home();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
