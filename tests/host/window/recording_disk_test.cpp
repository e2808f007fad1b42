// The window records while its data folder's disk fills: the data folder is
// a small tmpfs mounted in this process's own mount namespace (the backend
// and the web view's processes, its children, share it), the microphone a
// private PulseAudio server's, the page the real backend's editor page.
#include <gtk/gtk.h>
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <cerrno>
#include <cstring>

#include "core/app.h"
#include "core/backend_process.h"
#include "core/native_log.h"
#include "fake/fake_recording.h"
#include "linux/gtk_platform.h"
#include "pulse_server.h"
#include "recording/control/recording_control.h"
#include "recording/linux/pulse_microphone.h"
#include "recording/linux/pulse_source.h"
#include "recording_support.h"
#include "support/temp_dir.h"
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
    server_.reset();
    if (mounted_) ::umount2(share_.c_str(), MNT_DETACH);
  }

  velatone::testing::TempDir dir_;
  fs::path share_ = dir_.path() / "share";
  bool mounted_ = false;
  std::unique_ptr<testing::PulseServer> server_;
};

// While the disk is full the window says so, with the folder and what to
// do, and the time says nothing is kept; when space returns the notice
// goes; at the stop the page says what was kept and lost; a start on the
// full disk is refused with the reason; the free space is read again.
TEST_F(RecordingDiskTest, AFullDiskIsShownForAsLongAsItLasts) {
  GtkPlatform platform(UserDefaults(dir_.path() / "defaults.ini"));
  AppOptions o;
  o.folders = host_folders(share_);
  o.home = dir_.path().string();
  o.dev_backend = backend_folder();
  o.cpu_ok = [] { return true; };
  App app(platform, o);
  platform.attach(&app);
  ASSERT_TRUE(app.prepare());
  const fs::path recordings = app.folders().recordings;

  // The recording side as the program wires it.
  auto send_to_page = [&app](const Json& event) { app.send_to_page(event); };
  PulseSource source;
  RecorderHooks recorder_hooks;
  recorder_hooks.log = NativeLog::write;
  NativeRecorder recorder(source, RecorderOptions{recordings}, recorder_hooks);
  PulseMicrophone mic(source.connection());
  NoNotifications notifier;
  EngineGate& gate = app.engine_gate();
  PartUploader uploader(kBaseUrl, recordings,
                        UploaderHooks{NativeLog::write, send_to_page, {}, {},
                                      [&gate](const std::function<bool()>& stopping) { return gate.wait(stopping); },
                                      [&gate] { gate.refused(); }});
  RecordingController recording(platform, recorder, mic, notifier, uploader, ControlHooks{send_to_page, {}, {}});
  app.set_recording(&recording);
  ASSERT_TRUE(app.launch());
  WebKitWebView* web = platform.web_view();
  ASSERT_TRUE(spin_until([&] { return editor_loaded(web) && app.page_ready(); }, 60)) << "no editor page";

  // Past the terms and the welcome, as a user who has recorded before.
  httplib::Client backend("127.0.0.1", kBackendPort);
  backend.set_read_timeout(30);
  auto terms = backend.Post("/api/terms/accept");
  ASSERT_TRUE(terms && terms->status == 200) << (terms ? terms->body : "no answer");
  auto settings = backend.Put("/api/settings", R"({"setup_done": true})", "application/json");
  ASSERT_TRUE(settings && settings->status == 200);
  webkit_web_view_reload(web);
  ASSERT_TRUE(spin_until([&] { return editor_loaded(web) && app.page_ready(); }, 60));
  run_script(web, kWatchTexts);

  auto page_text = [&](const std::string& script) { return run_script(web, script); };
  auto shown = [&](const char* id) {
    return page_text(std::string("String(!document.getElementById('") + id + "').hidden)");
  };
  auto banner = [&](const char* key) {
    return page_text(std::string("(function(){var b=document.querySelector('.banner[data-key=\"") + key +
                     "\"] .msg'); return b ? b.textContent : '';})()");
  };
  auto seen = [&](const std::string& text) {
    return page_text("String(window.seen.some(function (t) { return t.indexOf(" + Json(text).dump() + ") >= 0; }))") ==
           "true";
  };
  auto free_space = [&] {
    return page_text("(function(){var d=Array.from(document.querySelectorAll('#system-kv dt')).filter(function(t){"
                     "return t.textContent==='Free disk space';})[0]; return d ? d.nextSibling.textContent : '';})()");
  };
  auto click = [&](const char* id) { run_script(web, std::string("document.getElementById('") + id + "').click()"); };
  auto recorded_frames = [&] {
    std::int64_t frames = 0;
    for (const auto& name : testing::file_names(recordings))
      frames += testing::read_wav(recordings / name).samples.size();
    return frames;
  };
  const std::string no_space = "there is no free space in " + recordings.string() + ".";
  ASSERT_TRUE(spin_until([&] { return free_space().rfind("0.1 GB", 0) == 0; })) << free_space();

  // Record; the disk fills once some audio is on it.
  click("record-btn");
  ASSERT_TRUE(spin_until([&] { return shown("rec-status") == "true" && recorded_frames() >= 16000; }, 60));
  ASSERT_GT(fill_disk(share_ / "filler"), 0u);
  ASSERT_TRUE(spin_until([&] { return banner("disk").find(no_space) != std::string::npos; }, 60)) << banner("disk");
  EXPECT_NE(banner("disk").find("What is being recorded now is lost. Free up space on that disk"), std::string::npos)
      << banner("disk");
  EXPECT_TRUE(spin_until([&] { return page_text("document.getElementById('rec-lost').textContent").rfind(
                                          "Not being saved", 0) == 0; }));
  EXPECT_EQ(shown("rec-lost"), "true");
  EXPECT_TRUE(spin_until([&] { return free_space().rfind("0 GB", 0) == 0; })) << free_space();
  screenshot("recording-disk-full");
  // It stays while the disk stays full.
  const std::string lost_before = page_text("document.getElementById('rec-lost').textContent");
  ASSERT_TRUE(spin_until([&] { return page_text("document.getElementById('rec-lost').textContent") != lost_before; }));
  EXPECT_NE(banner("disk"), "");

  // Space returns: the notice goes and says how much was lost.
  fs::remove(share_ / "filler");
  ASSERT_TRUE(spin_until([&] { return banner("disk").empty() && shown("rec-lost") == "false"; }, 60)) << banner("disk");
  EXPECT_TRUE(spin_until([&] { return seen("The recording is being written to disk again."); }));
  EXPECT_TRUE(spin_until([&] { return free_space().rfind("0 GB", 0) != 0; })) << free_space();

  // Full again until the stop: what was kept and what was lost.
  ASSERT_GT(fill_disk(share_ / "filler"), 0u);
  ASSERT_TRUE(spin_until([&] { return banner("disk").find(no_space) != std::string::npos; }, 60)) << banner("disk");
  click("stop-btn");
  ASSERT_TRUE(spin_until([&] { return !banner("rec-lost").empty(); }, 60));
  const std::string summary = banner("rec-lost");
  EXPECT_EQ(summary.rfind("The recording was stopped. ", 0), 0u) << summary;
  EXPECT_NE(summary.find(" of it was saved; "), std::string::npos) << summary;
  EXPECT_NE(summary.find(" could not be written to disk and is lost."), std::string::npos) << summary;
  EXPECT_EQ(banner("disk"), "");
  EXPECT_EQ(shown("rec-status"), "false");
  screenshot("recording-disk-full-stopped");

  // A start on the full disk is refused, naming the folder.
  click("record-btn");
  EXPECT_TRUE(spin_until([&] {
    return seen("Could not start recording: There is no free space for the recording in " + recordings.string() +
                ". Free up space on that disk, then record again.");
  }, 60)) << page_text("JSON.stringify(window.seen)");
  EXPECT_TRUE(spin_until([&] { return shown("record-btn") == "true" && shown("rec-status") == "false"; }));
  EXPECT_FALSE(recorder.active());

  fs::remove(share_ / "filler");
  app.will_terminate();
  EXPECT_TRUE(spin_until([&] {
    for (const Json& j : native_log_lines(o.folders.logs))
      if (j["ev"] == "engine_exit") return true;
    return false;
  }));
}

}  // namespace
}  // namespace velatone::host

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread and child shares the new
  // namespace; private, so that no mount travels back out.
  if (::unshare(CLONE_NEWNS) != 0)
    velatone::host::no_mounts = std::string("unshare: ") + std::strerror(errno);
  else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    velatone::host::no_mounts = std::string("making mounts private: ") + std::strerror(errno);
  velatone::testing::use_private_home();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
