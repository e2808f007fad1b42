/*
 * Drives a RecordingController against fakes for the platform, sound source, microphone and
 * notifier, with a real recorder and uploader between them, and checks what reaches the page, the
 * log and the notifier. Starts, stops and uploads run in the background; their events are queued
 * with run_on_main, so a test sees them after it has run the main thread itself. Samples pushed
 * into the source are handled at flush_now, which makes part borders, silences and write failures
 * happen at chosen frame counts. The page and the list of sent parts are shared between threads
 * and guarded by one mutex. Message wording is checked separately, through plain function calls.
 */
#include "recording/control/recording_control.h"

#include <gtest/gtest.h>

#include "fake/fake_platform.h"
#include "recording/fake/fake_source.h"
#include "recording/rec_error.h"
#include "recording_support.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velatone::host {
namespace {

using testing::constant;

// A missing name stands for no input device: set_volume then returns false and leaves the volume
// alone. The mutex lets a test swap the device through `now` while another thread may be asking
// for it.
struct FakeMic : Microphone {
  std::mutex mutex;
  MicInfo now{"Desk Mic", 0.5};
  MicInfo info() override {
    std::lock_guard lock(mutex);
    return now;
  }
  bool set_volume(float value) override {
    std::lock_guard lock(mutex);
    if (!now.name) return false;
    now.volume = value;
    return true;
  }
};

struct FakeNotifier : Notifier {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> posted;
  void post(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex);
    posted.emplace_back(title, body);
  }
  // Returns a copy made under the lock, so a test can compare it while later posts still arrive.
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mutex);
    return posted;
  }
};

// The application's recording side on a fake platform, source, microphone
// and backend; the test runs the main thread.
struct ControlTest : ::testing::Test {
  // The order of these members matters. They are built from top to bottom and destroyed in
  // reverse, so the controller goes first, then the uploader and the recorder, while the source,
  // the events, the mutex and the lists their hooks use still exist. A new member that a hook
  // touches belongs above the recorder.
  velatone::testing::TempDir dir;
  FakePlatform platform;
  FakeSource source;
  FakeMic mic;
  FakeNotifier notifier;
  testing::Events events;
  std::mutex mutex;
  std::vector<Json> page;
  std::vector<std::pair<Part, bool>> sent;
  std::atomic<bool> engine_full{false};  // the engine refuses every part for want of room
  // Read by the hook at the time it is called, so a test can change it between two starts.
  bool mic_access = true;
  NativeRecorder recorder{source, RecorderOptions{dir.path(), std::chrono::seconds(0), 2000000}, events.hooks()};
  PartUploader uploader{"http://127.0.0.1:9/", dir.path(), uploader_hooks()};
  RecordingController control{platform, recorder, mic, notifier, uploader, control_hooks()};

  UploaderHooks uploader_hooks() {
    UploaderHooks hooks;
    // As the application's sender does: delivered on the main thread.
    hooks.send_to_page = [this](const Json& e) { platform.run_on_main([this, e] { add(e); }); };
    hooks.log = events.hooks().log;
    // Takes the place of the real send. A refused part throws before it reaches `sent`, so that
    // list holds accepted parts alone. The id returned is built from the part's number: part 1
    // gives "s1", which the page then gets as the id in its "part" event.
    hooks.send = [this](const Part& p, bool recovered) {
      if (engine_full) throw RecError(3, kEngineDiskFull);
      std::lock_guard lock(mutex);
      sent.emplace_back(p, recovered);
      return "s" + std::to_string(p.index);
    };
    // Returns at once, so repeated tries for a refused part take no real time in the tests.
    hooks.wait = [](double) {};
    hooks.retry_every = 3600;  // only what the recording tells makes a failed part go again
    return hooks;
  }
  ControlHooks control_hooks() {
    ControlHooks hooks;
    // As the application's sender does: delivered on the main thread.
    hooks.send_to_page = [this](const Json& e) { platform.run_on_main([this, e] { add(e); }); };
    hooks.log = events.hooks().log;
    hooks.mic_access = [this] { return mic_access; };
    return hooks;
  }
  // Takes the mutex itself, and it is not recursive: code that already holds it must not call
  // this, nor events_sent or wait_events.
  void add(const Json& e) {
    std::lock_guard lock(mutex);
    page.push_back(e);
  }
  std::vector<Json> events_sent() {
    std::lock_guard lock(mutex);
    return page;
  }
  // Runs the main thread until the page has `n` events.
  std::vector<Json> wait_events(std::size_t n) {
    // `n` is a minimum, as further events may arrive in the same run. If the wait ends without
    // success, the copy returned is shorter than `n`.
    platform.run_main_until([&] { return events_sent().size() >= n; });
    return events_sent();
  }
  // The stop comes before the wait because it closes the last part and so can give the uploader
  // new work; waiting first could let the fixture be torn down with that upload under way.
  void TearDown() override {
    if (recorder.active()) recorder.stop();
    uploader.wait_idle();
  }
};

TEST_F(ControlTest, StartedAndStopped) {
  control.start(StartOptions{false, 1800, 0, 5400});
  auto got = wait_events(1);
  EXPECT_EQ(got.at(0), (Json{{"event", "started"}, {"warning", nullptr}, {"mic", {{"name", "Desk Mic"}, {"volume", 0.5}}}}));
  auto start = events.log_named("record_start");
  ASSERT_EQ(start.size(), 1u);
  // The options are given in seconds and logged in minutes: 1800 / 60 = 30 and 5400 / 60 = 90. The
  // volume is what FakeMic reports at the start.
  EXPECT_EQ(start[0].fields, (Json{{"system_requested", false}, {"system_on", false}, {"split_minutes", 30},
                                   {"max_minutes", 90}, {"mic_volume", 0.5}}));
  EXPECT_TRUE(control.active());
  control.stop();
  got = wait_events(3);  // "stopped" and the final part's "saved", in either order
  // The set makes the comparison independent of arrival order, and the loop begins at index 1
  // because index 0 is the "started" event already checked.
  std::set<std::string> names;
  for (std::size_t i = 1; i < got.size(); ++i) names.insert(got[i].at("event"));
  EXPECT_EQ(names, (std::set<std::string>{"stopped", "saved"}));
  EXPECT_EQ(events.log_named("record_stop").size(), 1u);
  EXPECT_FALSE(control.active());
}

TEST_F(ControlTest, StartOutcomes) {
  struct Case {
    const char* name;
    bool access, has_mic;
    // Handed to the fake source as the error its system sound start raises; null lets that start
    // succeed.
    std::exception_ptr system_error;
    bool system;
    Json event;
    const char* log;  // the line written, if any
  };
  // Three different ways out of a start. Refused access ends it with a page error and no log line.
  // A missing microphone is an error from the recorder, so it is logged as well. Refused computer
  // sound does not fail the start: the microphone is recorded alone, with a warning, and the log
  // shows the sound as requested but not on.
  const Case cases[] = {
      {"microphone refused", false, true, nullptr, false,
       Json{{"event", "error"},
            {"message", "Microphone access is off. Enable it in System Settings \u2192 Privacy & Security \u2192 Microphone."}},
       nullptr},
      {"no microphone", true, false, nullptr, false,
       Json{{"event", "error"}, {"message", "Could not start recording: No microphone available."}},
       "record_start_failed"},
      {"computer sound refused", true, true, std::make_exception_ptr(RecError(2, "")), true,
       Json{{"event", "started"},
            {"warning", "Computer audio isn't allowed yet, so only your microphone is being recorded."},
            {"mic", {{"name", "Desk Mic"}, {"volume", 0.5}}}},
       "record_start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      page.clear();
    }
    // The page and the log are both emptied for each case, since the checks below count exactly
    // one event and at most one kind of log line.
    events.clear();
    mic_access = c.access;
    source.has_microphone = c.has_mic;
    source.system_start_error = c.system_error;
    control.start(StartOptions{c.system, 3600, 0, 0});
    auto got = wait_events(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.event);
    auto log = events.log();
    if (!c.log) {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_EQ(events.log_named(c.log).size(), 1u);
    }
    if (c.log && std::string(c.log) == "record_start_failed")
      EXPECT_EQ(events.log_named(c.log)[0].fields, (Json{{"error", "RecError (rec 1): No microphone available."}}));
    if (c.log && std::string(c.log) == "record_start") {
      EXPECT_EQ(events.log_named(c.log)[0].fields.at("system_requested"), true);
      EXPECT_EQ(events.log_named(c.log)[0].fields.at("system_on"), false);
    }
    // Just the last case leaves a recording running. It is stopped on the recorder directly, as
    // the stop is not what this test looks at.
    if (recorder.active()) recorder.stop();
    uploader.wait_idle();
  }
}

// A second Record, while the first start is under way or once it runs,
// starts nothing and logs no second "record_start".
TEST_F(ControlTest, AStartDuringARecordingChangesAndLogsNothing) {
  control.start(StartOptions{});
  control.start(StartOptions{true, 60, 0, 0});  // the first is still starting
  wait_events(1);
  control.start(StartOptions{true, 60, 0, 0});
  // The condition is never true, so the main thread runs for the whole time given. That gives an
  // unwanted second event the chance to arrive before the count is checked.
  platform.run_main_until([] { return false; }, 0.2);
  EXPECT_EQ(events_sent().size(), 1u);
  EXPECT_EQ(source.mic_starts(), 1);
  // The ignored starts asked for the computer's sound and the first did not. Zero system starts
  // shows that their options were not merged into the running recording.
  EXPECT_EQ(source.sys_starts(), 0);
  EXPECT_EQ(events.log_named("record_start").size(), 1u);
}

TEST_F(ControlTest, StopWithNothingRunningSaysNothing) {
  control.stop();
  // Runs for the full time on purpose: checking at once would pass even if an event were still
  // queued.
  platform.run_main_until([] { return false; }, 0.2);
  EXPECT_TRUE(events_sent().empty());
  EXPECT_TRUE(events.log().empty());
}

TEST_F(ControlTest, AutomaticStops) {
  struct Case {
    const char* name;
    std::int64_t silence_minutes, max_seconds;
    std::size_t frames;
    std::vector<std::pair<std::string, std::string>> notes;
    std::vector<Json> page;
  };
  // At 16000 frames a second, the limit case pushes 960000 / 16000 = 60 seconds, just its maximum.
  // The silence case pushes 120 seconds against a one-minute setting, enough for the warning and
  // then the stop. A 0 turns the other rule off: 60 silent seconds bring no warning in the first
  // case, and two minutes reach no limit in the second.
  const Case cases[] = {
      {"limit", 0, 60, 960000, {}, {Json{{"event", "stopped"}}, Json{{"event", "autostopped"}, {"reason", "limit"}}}},
      {"silence", 1, 0, 1920000,
       {{"Still recording?",
         "Nothing has been heard for 1 minutes. Velatone will stop and save soon unless you keep recording."},
        {"Recording stopped", "Nothing was heard for a while, so the recording was stopped and saved."}},
       {Json{{"event", "silence"}, {"minutes", 1}}, Json{{"event", "stopped"}},
        Json{{"event", "autostopped"}, {"reason", "silence"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      page.clear();
    }
    notifier.posted.clear();
    // Started on the recorder, not through the controller, so no "started" event appears in the
    // expected pages. The controller still hears of what the recorder does.
    recorder.start(false, 3600, c.silence_minutes, c.max_seconds);
    // Pushes blocks of 30 seconds and flushes after each, so the recorder meets the silence or the
    // limit step by step: two blocks for the limit case, four for the silence case.
    for (std::size_t pushed = 0; pushed < c.frames; pushed += 480000) {
      source.push_mic(constant(480000, 0.0f));
      recorder.flush_now();
    }
    // Both events are awaited because "saved" comes from the upload and has no fixed place among
    // the others. Without it, a late one could land in the next case's page; for the same reason
    // it is left out of the ordered comparison below.
    platform.run_main_until([&] {
      auto got = events_sent();
      return std::any_of(got.begin(), got.end(), [](const Json& e) { return e.at("event") == "autostopped"; }) &&
             std::any_of(got.begin(), got.end(), [](const Json& e) { return e.at("event") == "saved"; });
    });
    // The silent microphone is also reported as quiet; that is not the point here.
    std::vector<Json> stops;
    for (const auto& e : events_sent())
      if (e.at("event") != "saved" && e.at("event") != "quiet_mic") stops.push_back(e);
    EXPECT_EQ(stops, c.page);
    EXPECT_EQ(notifier.all(), c.notes);
    EXPECT_FALSE(recorder.active());
    EXPECT_TRUE(events.log_named("record_stop").empty()) << "nothing is logged for an automatic stop";
    uploader.wait_idle();
  }
}

TEST_F(ControlTest, QuietMicrophone) {
  recorder.start(false, 3600, 0, 0);
  // Ten seconds (160000 / 16000) of sound that is very faint but not zero are enough for the
  // report. The page event and the log line carry the same name and volume, taken from the
  // microphone.
  source.push_mic(constant(160000, 0.001f));
  recorder.flush_now();
  auto got = wait_events(1);
  EXPECT_EQ(got[0], (Json{{"event", "quiet_mic"}, {"name", "Desk Mic"}, {"volume", 0.5}}));
  auto lines = events.log_named("quiet_mic");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "warn");
  EXPECT_EQ(lines[0].fields, (Json{{"name", "Desk Mic"}, {"volume", 0.5}}));
}

TEST_F(ControlTest, PartsAreUploadedAndAWriteFailureIsShown) {
  recorder.start(false, 60, 0, 0);
  source.push_mic(constant(480000, 0.1f));
  recorder.flush_now();
  // With the first block this makes 960001 frames, one more than the 60-second part length of
  // 960000. That extra frame closes part 1, which is then uploaded, and begins part 2.
  source.push_mic(constant(480001, 0.1f));
  recorder.flush_now();
  auto got = wait_events(1);
  EXPECT_EQ(got[0], (Json{{"event", "part"}, {"id", "s1"}, {"part", 1}}));
  fs::remove_all(dir.path());
  // Part 2 already holds one frame, so 960000 more pass its length and call for a new file. Its
  // folder is gone by then, hence the "no such file or directory" in the expected message.
  source.push_mic(constant(960000, 0.1f));
  recorder.flush_now();
  got = wait_events(2);
  auto no_folder = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(got[1], (Json{{"event", "write_failed"},
                          {"message", write_failed_message(dir.path(), no_folder)},
                          {"folder", dir.path().string()}}));
  EXPECT_EQ(sent.at(0).second, false);
}

TEST_F(ControlTest, WriteTroublesAreShownWhenTheyBeginAndEnd) {
  recorder.start(false, 60, 0, 0);
  source.push_mic(constant(16000, 0.1f));
  recorder.flush_now();
  {
    // Leaves room for a 44-byte WAV header and 100 bytes of sound, while one second of 16-bit
    // samples needs 32000 bytes, so both pushes in the loop fail. The limit ends with this scope,
    // which is why the push that resumes writing stands outside it.
    testing::FileSizeLimit full(44 + 100);
    for (int i = 0; i < 2; ++i) {
      source.push_mic(constant(16000, 0.1f));
      recorder.flush_now();
    }
  }
  // Two events are due here: "part" for the second written before the limit, and "write_failed".
  // The second failing push adds no further "write_failed"; its loss shows up in the count of the
  // "write_resumed" message.
  platform.run_main_until([&] { return events_sent().size() >= 2; });
  // While it lasts, a page that asks learns of it too.
  std::string failing = write_failed_message(dir.path(), std::make_error_code(std::errc::file_too_large));
  EXPECT_EQ(control.write_problem(), failing);
  source.push_mic(constant(16000, 0.1f));
  recorder.flush_now();
  platform.run_main_until([&] { return events_sent().size() >= 3; });
  EXPECT_EQ(control.write_problem(), std::nullopt);
  std::vector<Json> troubles;
  // The "part" events come from the uploader and may fall anywhere between the others, so they are
  // dropped before the order is compared.
  for (const auto& e : events_sent())
    if (e.at("event") != "part") troubles.push_back(e);
  EXPECT_EQ(troubles, (std::vector<Json>{
                          Json{{"event", "write_failed"}, {"message", failing}, {"folder", dir.path().string()}},
                          Json{{"event", "write_resumed"},
                               {"message", "The recording is being written to disk again. 2 seconds could not be saved."}},
                      }));
}

// A part the engine had no room for goes again as soon as the recording
// shows there may be room: when writing to disk works again, and at the
// stop, so that the recording is whole when it ends.
TEST_F(ControlTest, APartTheEngineCouldNotTakeGoesAgainAsSoonAsItCan) {
  struct Case {
    const char* name;
    std::function<void()> trigger;
  } cases[] = {
      {"writing works again",
       [this] {
         {
           // One second has to fail before the next one succeeds, since it is the change from
           // failing to working that sends the refused part again. A plain successful write would
           // not trigger it.
           testing::FileSizeLimit full(44 + 100);
           source.push_mic(constant(16000, 0.1f));
           recorder.flush_now();
         }
         source.push_mic(constant(16000, 0.1f));
         recorder.flush_now();
       }},
      {"the stop", [this] { control.stop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      sent.clear();
    }
    // Set before the recording starts, so that part 1 meets the refusal on its first try.
    engine_full = true;
    recorder.start(false, 60, 0, 0);
    source.push_mic(constant(960000 + 1, 0.1f));
    recorder.flush_now();  // part 1 is closed and refused five times
    ASSERT_TRUE(platform.run_main_until([&] {
      for (const auto& l : events.log_named("upload_failed"))
        if (l.fields.at("error") == std::string("RecError (rec 3): ") + kEngineDiskFull) return true;
      return false;
    }));
    // The tries must be over before the engine has room again. Otherwise one still pending could
    // succeed by itself and the test would pass without the trigger. The long retry_every rules
    // out a timed retry in the same way.
    uploader.wait_idle();
    const auto left = testing::file_names(dir.path());
    // A refused part has to stay on disk, as its file is what gets sent again later.
    ASSERT_EQ(std::count_if(left.begin(), left.end(), [](const std::string& n) { return n.find("_p1_") != n.npos; }), 1);
    engine_full = false;
    c.trigger();
    ASSERT_TRUE(platform.run_main_until([&] {
      std::lock_guard lock(mutex);
      return std::any_of(sent.begin(), sent.end(), [](const auto& s) { return s.first.index == 1; });
    })) << "part 1 was not sent again";
    // After the first trigger the recording is still running and needs a stop to produce its final
    // part.
    if (recorder.active()) control.stop();
    ASSERT_TRUE(platform.run_main_until([&] {
      std::lock_guard lock(mutex);
      return std::any_of(sent.begin(), sent.end(), [](const auto& s) { return s.first.final; });
    })) << "the last part was not sent";
    // The stop ends on the main thread after its last part is sent; the next
    // case's start must not meet a stop still under way.
    ASSERT_TRUE(platform.run_main_until([&] { return !events.log_named("record_stop").empty(); }));
    uploader.wait_idle();
    // Without this the next case would find the old "upload_failed" and "record_stop" lines, and
    // its waits would end at once.
    events.clear();
  }
}

// At the stop, a recording that lost audio says what was kept and what was
// lost; one that lost nothing says nothing more than "stopped". The failing
// state ends with the recording.
TEST_F(ControlTest, TheStopTellsWhatWasKeptAndWhatWasLost) {
  struct Case {
    const char* name;
    int kept_before, lost;  // seconds
    Json stopped;
  };
  const Case cases[] = {
      {"nothing lost", 3, 0, Json{{"event", "stopped"}}},
      {"some kept", 2, 3,
       Json{{"event", "stopped"},
            {"kept_seconds", 2},
            {"lost_seconds", 3},
            {"message",
             "The recording was stopped. 0:02 of it was saved; 0:03 could not be written to disk and is lost."}}},
      {"nothing kept", 0, 4,
       Json{{"event", "stopped"},
            {"kept_seconds", 0},
            {"lost_seconds", 4},
            {"message", "The recording was stopped. Nothing of it was saved: the 0:04 recorded could not be written to "
                        "disk in " + dir.path().string() +
                        ". Make sure that disk has free space and the folder can be written, then record again."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      page.clear();
    }
    auto sent_event = [&](const char* name) {
      auto got = events_sent();
      return std::any_of(got.begin(), got.end(), [&](const Json& e) { return e.at("event") == name; });
    };
    control.start(StartOptions{false, 60, 0, 0});
    // The controller's start returns before the recorder runs, so sound is pushed after "started"
    // has arrived.
    platform.run_main_until([&] { return sent_event("started"); });
    ASSERT_TRUE(recorder.active());
    for (int i = 0; i < c.kept_before; ++i) {
      source.push_mic(constant(16000, 0.1f));
      recorder.flush_now();
    }
    {
      // When something is to be kept, a file may hold the header and 100 bytes, far less than
      // another second. When nothing is, a limit of 0 keeps even a header from being written. With
      // nothing to lose, the limit does no harm, as the three seconds were flushed before it
      // began.
      testing::FileSizeLimit full(c.kept_before ? 44 + 100 : 0);
      for (int i = 0; i < c.lost; ++i) {
        source.push_mic(constant(16000, 0.1f));
        recorder.flush_now();
      }
      // Stopped, and waited for, inside the scope of the limit: the recording must end while
      // writing still fails, with no chance to resume first.
      control.stop();
      platform.run_main_until([&] { return sent_event("stopped"); });
    }
    for (const auto& e : events_sent())
      if (e.at("event") == "stopped") EXPECT_EQ(e, c.stopped);
    EXPECT_EQ(control.write_problem(), std::nullopt);
    uploader.wait_idle();
  }
}

TEST(ControlTextsTest, WriteFailuresAndStopSummaries) {
  const fs::path folder = "/home/u/.local/share/Velatone/recordings";
  struct Failure {
    std::error_code code;
    std::string text;
  };
  // Lack of space and an exceeded quota share one text, as freeing space helps with both. EDQUOT
  // is built from its number because std::errc has no value for it. Other errors put the system's
  // own wording in brackets.
  const Failure failures[] = {
      {std::make_error_code(std::errc::no_space_on_device),
       "Could not write the recording to disk: there is no free space in /home/u/.local/share/Velatone/recordings. "
       "What is being recorded now is lost. Free up space on that disk; the recording is saved again as soon as "
       "there is room."},
      {std::error_code(EDQUOT, std::generic_category()),
       "Could not write the recording to disk: there is no free space in /home/u/.local/share/Velatone/recordings. "
       "What is being recorded now is lost. Free up space on that disk; the recording is saved again as soon as "
       "there is room."},
      {std::make_error_code(std::errc::io_error),
       "Could not write the recording to disk in /home/u/.local/share/Velatone/recordings (Input/output error). "
       "What is being recorded now is lost until that folder can be written again."},
  };
  for (const auto& f : failures) EXPECT_EQ(write_failed_message(folder, f.code), f.text) << f.code.message();
  struct Summary {
    NativeRecorder::Totals totals;
    std::string text;
  };
  // Totals are frames kept, then frames lost. 72 seconds read 1:12, and 3725 seconds are 3600 +
  // 120 + 5, so 1:02:05. The 15999 frames over are dropped from the kept time, while a single lost
  // frame counts as 0:01. With nothing kept, the other text is used and names the folder.
  const Summary summaries[] = {
      {{16000 * 72, 16000 * 59},
       "The recording was stopped. 1:12 of it was saved; 0:59 could not be written to disk and is lost."},
      // Kept seconds are whole ones recorded, lost ones begun.
      {{16000 * 3725 + 15999, 1}, "The recording was stopped. 1:02:05 of it was saved; 0:01 could not be written to "
                                  "disk and is lost."},
      {{0, 16000 * 20},
       "The recording was stopped. Nothing of it was saved: the 0:20 recorded could not be written to disk in "
       "/home/u/.local/share/Velatone/recordings. Make sure that disk has free space and the folder can be written, "
       "then record again."},
  };
  for (const auto& s : summaries) EXPECT_EQ(stop_summary_message(s.totals, folder), s.text) << s.text;
}

// The application ends right after its main loop, while the recorder's
// start or stop still runs in the background: the controller's end waits
// for it, so the recorder, uploader and controller it uses are still there
// until it is done.
TEST(ControlEndTest, AQuitWaitsForAStartOrStopInProgress) {
  enum class During { start, stop };
  for (During during : {During::start, During::stop}) {
    SCOPED_TRACE(during == During::start ? "start" : "stop");
    velatone::testing::TempDir dir;
    FakePlatform platform;
    FakeSource source;
    FakeMic mic;
    FakeNotifier notifier;
    testing::Events events;
    NativeRecorder recorder{source, RecorderOptions{dir.path(), std::chrono::seconds(0), 2000000}, events.hooks()};
    UploaderHooks uploads;
    uploads.send = [](const Part& p, bool) { return "s" + std::to_string(p.index); };
    PartUploader uploader{"http://127.0.0.1:9/", dir.path(), uploads};
    // Held by pointer so that it can be destroyed while the recorder and the uploader live on.
    // Page events are discarded here, and with no mic_access hook the start goes ahead.
    auto control = std::make_unique<RecordingController>(platform, recorder, mic, notifier, uploader,
                                                         ControlHooks{[](const Json&) {}, events.hooks().log, {}});
    std::atomic<bool> inside{false}, quitting{false};
    // Runs inside the source's start or stop, on the thread doing that work. It reports that the
    // work has begun, then holds it there until the test says it is quitting.
    auto hold = [&] {
      inside = true;
      velatone::testing::wait_until([&] { return quitting.load(); });
    };
    if (during == During::start) {
      // The hook sits in the start of the system sound, so the options must ask for that sound or
      // it would not be reached.
      source.during_system_start = hold;
      control->start(StartOptions{true, 3600, 0, 0});
    } else {
      control->start(StartOptions{false, 3600, 0, 0});
      // The stop needs a running recording, and the start is done in the background;
      // recorder.active() shows it without the main thread being run.
      ASSERT_TRUE(velatone::testing::wait_until([&] { return recorder.active(); }));
      source.during_mic_stop = hold;
      control->stop();
    }
    ASSERT_TRUE(velatone::testing::wait_until([&] { return inside.load(); }));
    // Must come before the reset: the controller's end waits for the task, and the task waits for
    // this flag. In the other order the two would hold each other up until the wait in `hold` gave
    // out.
    quitting = true;
    control.reset();
    // The task had ended by the time the controller was gone.
    if (during == During::start) {
      EXPECT_TRUE(recorder.active());
      EXPECT_TRUE(source.sys_running());
      recorder.stop();
    } else {
      EXPECT_FALSE(recorder.active());
      EXPECT_EQ(testing::file_names(dir.path()).size(), 1u);  // the last part, kept for the next launch
    }
    // `hold` refers to locals declared after the source and the recorder, and so destroyed before
    // them. Clearing the hooks keeps the source from calling it after that.
    source.during_system_start = nullptr;
    source.during_mic_stop = nullptr;
    uploader.wait_idle();
  }
}

TEST(WriteResumedMessageTest, SaysTheWholeSecondsLost) {
  // Lost frames are rounded up to seconds: 1 and 16000 both give 1, and 16001 gives 2. Zero leaves
  // the sentence out, and exactly 1 takes the singular.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "The recording is being written to disk again."},
      {1, "The recording is being written to disk again. 1 second could not be saved."},
      {16000, "The recording is being written to disk again. 1 second could not be saved."},
      {16001, "The recording is being written to disk again. 2 seconds could not be saved."},
      {960000, "The recording is being written to disk again. 60 seconds could not be saved."},
  };
  for (const auto& [frames, text] : cases) EXPECT_EQ(write_resumed_message(frames), text) << frames;
}

TEST_F(ControlTest, ALostMicrophone) {
  struct Case {
    const char* name;
    bool system;
    std::vector<Json> page;  // after "started", leaving out "saved"
    bool still_recording;
  };
  const Case cases[] = {
      {"alone: the recording stops and is saved", false,
       {Json{{"event", "stopped"}},
        Json{{"event", "autostopped"},
             {"reason", "microphone"},
             {"message", "The microphone was disconnected. The recording was stopped and saved."}}},
       false},
      {"the computer's sound goes on", true,
       {Json{{"event", "mic_lost"},
             {"message", "The microphone was disconnected. Only the computer's sound is being recorded now."}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      page.clear();
    }
    control.start(StartOptions{c.system, 3600, 0, 0});
    wait_events(1);
    source.push_mic(constant(16000, 0.1f));
    // Pushed in both cases, though the first did not ask for the computer's sound; what decides
    // between stopping and going on is the option given at the start.
    source.push_sys(constant(16000, 0.1f));
    recorder.flush_now();
    source.lose_mic();
    auto told = [&] {
      std::vector<Json> got;
      for (const auto& e : events_sent())
        if (e.at("event") != "started" && e.at("event") != "saved") got.push_back(e);
      return got;
    };
    auto saved = [&] {
      auto got = events_sent();
      return std::any_of(got.begin(), got.end(), [](const Json& e) { return e.at("event") == "saved"; });
    };
    // A recording that stops must also have its last part saved before the next case empties the
    // page. One that goes on has no final part to wait for yet.
    platform.run_main_until([&] { return told().size() >= c.page.size() && (c.still_recording || saved()); });
    EXPECT_EQ(told(), c.page);
    EXPECT_EQ(recorder.active(), c.still_recording);
    if (recorder.active()) recorder.stop();
    uploader.wait_idle();
  }
}

TEST_F(ControlTest, MicrophoneInfoAndVolume) {
  control.mic_info();
  control.mic_volume(1.0f);
  {
    std::lock_guard lock(mic.mutex);
    // An empty MicInfo has neither name nor volume, as when no input device exists.
    mic.now = MicInfo{};
  }
  control.mic_volume(0.3f);  // no default input device: ignored
  control.mic_info();
  // The events wait in the main thread's queue until here. Four calls give three events: a volume
  // that was set is reported back with its new value, while the one set without a device brings
  // none.
  platform.run_main_pending();
  auto got = events_sent();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Json{{"event", "mic"}, {"name", "Desk Mic"}, {"volume", 0.5}}));
  EXPECT_EQ(got[1], (Json{{"event", "mic"}, {"name", "Desk Mic"}, {"volume", 1.0}}));
  EXPECT_EQ(got[2], (Json{{"event", "mic"}, {"name", nullptr}, {"volume", nullptr}}));
}

}  // namespace
}  // namespace velatone::host
