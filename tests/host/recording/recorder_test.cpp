/*
 * Runs a NativeRecorder against a FakeSource and compares what ends up in the part files with what
 * the recorder reports through callbacks and log lines. A typical test calls start(), pushes
 * samples into the source, calls flush_now() so that the writer takes them, and then reads the wav
 * file or the lists in Events; stop() flushes the rest and closes the last part. Frames are 16 kHz
 * mono, so 16000 are one second and 32000 the two-second lead at which one source is no longer
 * held back for the other. Tests of overlapping calls use latches instead of sleeps to fix the
 * order.
 */
#include "recording/recorder.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "recording/fake/fake_source.h"
#include "recording/rec_error.h"
#include "recording_support.h"
#include "support/temp_dir.h"

namespace velatone::host {
namespace {

using testing::constant;
using testing::Events;
using testing::file_names;
using testing::read_wav;

// A recorder on a fake source whose flushes the test drives.
struct NativeRecorderTest : ::testing::Test {
  velatone::testing::TempDir dir;
  fs::path recordings = dir.path() / "Velatone" / "recordings";
  FakeSource source;
  Events events;
  // The hooks read these two when the recorder asks, so a test may change them after make().
  bool allowed = true, asked = false;
  std::vector<bool> worked, muted;
  // Declared last so that it is destroyed first: its hooks and callbacks point into this fixture,
  // the events and the source, which must outlive it.
  std::unique_ptr<NativeRecorder> recorder;

  void SetUp() override { make(); }

  // A zero tick leaves flushing to flush_now(). Calling this again replaces the recorder that
  // SetUp() built, while source and events keep their counts.
  void make(std::chrono::milliseconds tick = std::chrono::milliseconds(0), std::size_t backlog = kMaxBacklog) {
    RecorderHooks hooks = events.hooks();
    hooks.capture_allowed = [this] { return allowed; };
    hooks.capture_asked = [this] { return asked; };
    hooks.capture_worked = [this](bool w) { worked.push_back(w); };
    hooks.mute_own_audio = [this](bool m) { muted.push_back(m); };
    // Ends the old recorder before the new one is built on the same source and folder; the
    // assignment below alone would have both alive for a moment.
    recorder.reset();
    recorder = std::make_unique<NativeRecorder>(source, RecorderOptions{recordings, tick, backlog}, hooks);
    events.attach(*recorder);
  }

  // The one part file on disk, read back.
  testing::WavFile only_part() {
    auto names = file_names(recordings);
    // EXPECT because ASSERT cannot be used in a function that returns a value; the empty case is
    // therefore handled on the next line.
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? testing::WavFile{} : read_wav(recordings / names[0]);
  }
};

// Each case checks one flush and then the remainder that stop() adds. With 16000 microphone and
// 17000 system frames the flush writes the common 16000 and the other 1000 wait for the stop. With
// 40000 against 5000 the lead is 35000, over 32000, so everything is written at once. Sample
// values are truncated: 0.75 * 32767 = 24575.25 gives 24575.
TEST_F(NativeRecorderTest, FlushTakesWhatBothSourcesHold) {
  // mic 0.25 and system 0.5: mixed 24575, microphone alone 8191, system alone 16383.
  struct Case {
    const char* name;
    bool system;
    std::size_t mic, sys;
    bool final;
    std::size_t written;  // by this flush
    std::size_t total;    // after the final flush
  };
  const Case cases[] = {
      {"microphone alone", false, 16000, 0, false, 16000, 16000},
      {"system lags: wait for it", true, 16000, 15000, false, 15000, 16000},
      {"system lags by 2 s or more: microphone alone", true, 40000, 5000, false, 40000, 40000},
      {"system leads: microphone waits", true, 16000, 17000, false, 16000, 17000},
      {"nothing from the system yet", true, 16000, 0, false, 0, 16000},
      {"system leads by 2 s or more: system alone", true, 5000, 40000, false, 40000, 40000},
      {"final flush takes both", true, 100, 300, true, 300, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(recordings);
    make();
    ASSERT_FALSE(recorder->start(c.system, 60, 0, 0));
    source.push_mic(constant(c.mic, 0.25f));
    if (c.system) source.push_sys(constant(c.sys, 0.5f));
    if (!c.final) {
      recorder->flush_now();
      // only_part() fails unless there is exactly one file, so a case that expects nothing written
      // uses a default WavFile, whose zero counts satisfy both checks.
      auto wav = c.written ? only_part() : testing::WavFile{};
      EXPECT_EQ(wav.samples.size(), c.written);
      EXPECT_EQ(wav.data_size, 2 * c.written);
    }
    ASSERT_TRUE(recorder->stop());
    auto wav = only_part();
    ASSERT_EQ(wav.samples.size(), c.total);
    std::size_t both = std::min(c.mic, c.sys);
    for (std::size_t i = 0; i < c.total; ++i) {
      // Where a source waited, its samples are mixed with the other's later ones.
      if (c.written && i >= c.written) break;
      // Up to the shorter source's length both are mixed, after it the longer one stands alone.
      // For 100 and 300 frames, samples 0 to 99 are 24575 and 100 to 299 are 16383. If the flush
      // wrote nothing, the whole file is compared.
      std::int16_t want = i < both ? 24575 : c.mic > c.sys ? 8191 : 16383;
      ASSERT_EQ(wav.samples[i], want) << "at " << i;
    }
  }
}

// Although start() is given 30, the part runs to 60 * 16000 = 960000 frames. Filling it exactly
// reports nothing; the first frame beyond closes it and opens the second part at offset 960000.
TEST_F(NativeRecorderTest, OneSecondFlushesFillAPartOfAMinute) {
  ASSERT_FALSE(recorder->start(false, 30, 0, 0));
  for (int i = 0; i < 60; ++i) {
    source.push_mic(constant(16000, 0.1f));
    recorder->flush_now();
  }
  EXPECT_TRUE(events.parts().empty());
  source.push_mic(constant(1, 0.1f));
  recorder->flush_now();
  auto parts = events.parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].index, 1);
  EXPECT_FALSE(parts[0].final);
  std::string group = parts[0].group;
  EXPECT_EQ(parts[0].url, recordings / (group + "_p1_o0.wav"));
  ASSERT_TRUE(recorder->stop());
  parts = events.parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1], (Part{recordings / (group + "_p2_o960000.wav"), group, 2, 960000, true}));
}

TEST_F(NativeRecorderTest, NothingIsWrittenPastTheLimit) {
  // Room for the 800000 frames that are pushed before the first flush.
  make(std::chrono::milliseconds(0), 2000000);
  ASSERT_FALSE(recorder->start(false, 3600, 0, 60));
  source.push_mic(constant(50 * 16000, 0.1f));
  recorder->flush_now();
  EXPECT_TRUE(events.auto_stops().empty());
  // This brings the total to 70 s against a limit of 60 s: 160000 of these 320000 frames are kept,
  // and the second after them is dropped whole. The handler in Events does not stop the recorder,
  // so the later flush also proves that the limit is reported once.
  source.push_mic(constant(20 * 16000, 0.1f));
  recorder->flush_now();
  EXPECT_EQ(events.auto_stops(), std::vector<std::string>{"limit"});
  source.push_mic(constant(16000, 0.1f));
  recorder->flush_now();
  ASSERT_TRUE(recorder->stop());
  auto wav = only_part();
  EXPECT_EQ(wav.samples.size(), 960000u);
  EXPECT_EQ(events.auto_stops().size(), 1u);
  ASSERT_EQ(events.parts().size(), 1u);
  EXPECT_TRUE(events.parts()[0].final);
}

// A recording without samples still has to report a part, otherwise a listener would never see one
// marked final. Its file is the bare 44-byte header.
TEST_F(NativeRecorderTest, StoppedBeforeAnySampleLeavesOneEmptyFinalPart) {
  ASSERT_FALSE(recorder->start(false, 60, 0, 0));
  ASSERT_TRUE(recorder->stop());
  auto parts = events.parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].index, 1);
  EXPECT_EQ(parts[0].offset, 0);
  EXPECT_TRUE(parts[0].final);
  EXPECT_EQ(fs::file_size(parts[0].url), 44u);
  EXPECT_FALSE(source.mic_running());
}

TEST_F(NativeRecorderTest, StartAndStopOutsideTheirStates) {
  EXPECT_FALSE(recorder->stop()) << "nothing runs";
  EXPECT_TRUE(events.parts().empty());
  ASSERT_FALSE(recorder->start(false, 60, 0, 0));
  EXPECT_TRUE(recorder->active());
  source.push_mic(constant(100, 0.1f));
  // The ignored call asks for system sound, so the unchanged start counts show that neither source
  // was touched. It returns no warning, which looks the same as a successful start.
  EXPECT_FALSE(recorder->start(true, 60, 0, 0)) << "a second start changes nothing";
  EXPECT_EQ(source.mic_starts(), 1);
  EXPECT_EQ(source.sys_starts(), 0);
  ASSERT_TRUE(recorder->stop());
  EXPECT_FALSE(recorder->active());
  EXPECT_FALSE(recorder->stop());
  ASSERT_EQ(events.parts().size(), 1u);
  EXPECT_EQ(read_wav(events.parts()[0].url).samples.size(), 100u);
}

// Three different failures hit the same recorder in turn, and the successful start at the end
// shows that none of them left state behind. The missing microphone is noticed before a start is
// tried, hence the count of 0; errors from the source and the file system reach the caller with
// their own types.
TEST_F(NativeRecorderTest, FailedStartsLeaveTheRecorderIdle) {
  source.has_microphone = false;
  try {
    recorder->start(false, 60, 0, 0);
    FAIL() << "no error";
  } catch (const RecError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(user_description(e), "No microphone available.");
  }
  EXPECT_FALSE(recorder->active());
  EXPECT_EQ(source.mic_starts(), 0);

  source.has_microphone = true;
  source.mic_start_error = std::make_exception_ptr(std::runtime_error("device busy"));
  EXPECT_THROW(recorder->start(false, 60, 0, 0), std::runtime_error);
  EXPECT_FALSE(recorder->active());

  source.mic_start_error = nullptr;
  fs::remove_all(recordings);
  // A plain file at this path keeps the folder from being created.
  velatone::testing::write_text(recordings, "a file where the folder belongs");
  EXPECT_THROW(recorder->start(false, 60, 0, 0), std::system_error);
  EXPECT_FALSE(recorder->active());

  fs::remove(recordings);
  EXPECT_FALSE(recorder->start(false, 60, 0, 0));
  EXPECT_TRUE(recorder->active());
  EXPECT_TRUE(recorder->stop());
}

// The application's own audio is muted for as long as system capture runs: true at the start,
// false at the stop.
TEST_F(NativeRecorderTest, ComputerSoundStarted) {
  EXPECT_FALSE(recorder->start(true, 60, 0, 0));
  EXPECT_TRUE(source.sys_running());
  EXPECT_EQ(worked, std::vector<bool>{true});
  EXPECT_EQ(muted, std::vector<bool>{true});
  ASSERT_EQ(events.log_named("system_audio_started").size(), 1u);
  EXPECT_EQ(events.log_named("system_audio_started")[0].level, "info");
  ASSERT_TRUE(recorder->stop());
  EXPECT_FALSE(source.sys_running());
  EXPECT_EQ(muted, (std::vector<bool>{true, false}));
}

// Whatever goes wrong with the system sound, start() returns a warning instead of throwing and the
// microphone goes on. An attempt is skipped if capture is neither allowed nor was ever asked for;
// having asked before is enough to try again.
TEST_F(NativeRecorderTest, ComputerSoundRefused) {
  struct Case {
    const char* name;
    bool allowed, asked;
    std::exception_ptr error;
    bool attempted;
    bool allowed_check;
    const char* logged;
  };
  const Case cases[] = {
      {"not allowed, never asked", false, false, nullptr, false, false, "RecError (rec 3)"},
      {"not allowed but asked before", false, true, std::make_exception_ptr(RecError(2, "")), true, true,
       "RecError (rec 2)"},
      {"allowed, no output to capture", true, false, std::make_exception_ptr(RecError(2, "")), true, true,
       "RecError (rec 2)"},
      {"allowed, stream fails", true, false, std::make_exception_ptr(std::runtime_error("server gone")), true,
       true, "runtime_error: server gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    source.system_start_error = c.error;
    Events events;
    std::vector<bool> worked, muted;
    RecorderHooks hooks = events.hooks();
    hooks.capture_allowed = [&] { return c.allowed; };
    hooks.capture_asked = [&] { return c.asked; };
    hooks.capture_worked = [&](bool w) { worked.push_back(w); };
    hooks.mute_own_audio = [&](bool m) { muted.push_back(m); };
    fs::remove_all(recordings);
    // A separate recorder for each case, declared after the source, events and vectors its hooks
    // refer to, so it is destroyed before them.
    NativeRecorder recorder(source, RecorderOptions{recordings, std::chrono::seconds(0)}, hooks);
    std::optional<std::string> warning = recorder.start(true, 60, 0, 0);
    EXPECT_EQ(warning, std::optional<std::string>(kSystemAudioWarning));
    EXPECT_EQ(*warning, "Computer audio isn't allowed yet, so only your microphone is being recorded.");
    EXPECT_TRUE(recorder.active()) << "the microphone records on";
    // The count stays 0 even in the cases where a start was tried, so the mute list below is what
    // tells an attempt from none.
    EXPECT_EQ(source.sys_starts(), 0);
    EXPECT_EQ(worked, std::vector<bool>{false});
    auto lines = events.log_named("system_audio_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, "warn");
    EXPECT_EQ(lines[0].fields, (Json{{"allowed_check", c.allowed_check}, {"error", c.logged}}));
    // A failed attempt must undo its mute, or the application would stay silent.
    EXPECT_EQ(muted, c.attempted ? (std::vector<bool>{true, false}) : std::vector<bool>());
    // Without the computer's sound the microphone is not held back.
    source.push_mic(constant(16000, 0.1f));
    // A recorder still waiting for system sound would write nothing here, since a lead of 16000
    // frames is below 32000.
    recorder.flush_now();
    EXPECT_EQ(only_part().samples.size(), 16000u);
    EXPECT_TRUE(recorder.stop());
  }
}

// The source's callback holds start() in the middle of starting the system sound. Until the latch
// is released, use EXPECT and not ASSERT: leaving the test early would block in the destructor of
// the std::async future, because start() would still be waiting.
TEST_F(NativeRecorderTest, WhileTheComputerSoundStartsStartAndStopDoNothing) {
  std::latch entered(1), release(1);
  source.during_system_start = [&] {
    entered.count_down();
    release.wait();
  };
  auto starting = std::async(std::launch::async, [&] { return recorder->start(true, 60, 0, 0); });
  entered.wait();
  EXPECT_TRUE(recorder->active());
  EXPECT_FALSE(recorder->stop());
  EXPECT_FALSE(recorder->start(false, 60, 0, 0));
  // The microphone already records and the writer already flushes.
  source.push_mic(constant(16000, 0.1f));
  // Returns although start() is still blocked, so flushing must not depend on the start having
  // finished.
  recorder->flush_now();
  release.count_down();
  EXPECT_FALSE(starting.get());
  EXPECT_EQ(source.mic_starts(), 1);
  EXPECT_TRUE(recorder->stop());
  EXPECT_EQ(events.parts().size(), 1u);
}

// The limit of 1 s is reached by 16000 microphone frames while start() is held. stop_requested()
// has to wait for that start and then stop the recording; giving up like stop() does in this state
// would leave it running past its limit.
TEST_F(NativeRecorderTest, AnAutomaticStopWaitsOutAStartInProgress) {
  std::latch entered(1), release(1);
  source.during_system_start = [&] {
    entered.count_down();
    release.wait();
  };
  std::promise<bool> stopped;
  std::thread stopper;
  // Replaces the handler that Events attached, so auto_stops() stays empty in this test. Waiting
  // inside the handler would keep flush_now() from returning, and the release below would never be
  // reached.
  recorder->on_auto_stop = [&](const std::string&) {
    // The handler moves off the writer thread, as the application's does.
    stopper = std::thread([&] { stopped.set_value(recorder->stop_requested()); });
  };
  auto starting = std::async(std::launch::async, [&] { return recorder->start(true, 60, 0, 1); });
  entered.wait();
  source.push_mic(constant(16000, 0.1f));
  recorder->flush_now();  // reaches the limit while the start is still busy
  auto result = stopped.get_future();
  // Still pending after 50 ms means that the request is waiting, neither refused nor carried out.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(recorder->active());
  release.count_down();
  starting.get();
  EXPECT_TRUE(result.get());
  stopper.join();
  EXPECT_FALSE(recorder->active());
  ASSERT_EQ(events.parts().size(), 1u);
  EXPECT_TRUE(events.parts()[0].final);
}

// The handler runs elsewhere, so its stop can arrive late. stop_requested() acts for the recording
// that asked to be stopped; here that one has already ended and a new one without a limit runs, so
// the call returns false and changes nothing.
TEST_F(NativeRecorderTest, AnAutomaticStopNeverStopsALaterRecording) {
  ASSERT_FALSE(recorder->start(false, 60, 0, 1));
  source.push_mic(constant(16000, 0.1f));
  recorder->flush_now();
  ASSERT_EQ(events.auto_stops().size(), 1u);
  EXPECT_TRUE(recorder->stop()) << "the page stopped first";
  ASSERT_FALSE(recorder->start(false, 60, 0, 0));
  EXPECT_FALSE(recorder->stop_requested());
  EXPECT_TRUE(recorder->active());
  EXPECT_TRUE(recorder->stop());
}

TEST_F(NativeRecorderTest, SimultaneousStartsLetOneThrough) {
  for (int round = 1; round <= 50; ++round) {
    // Both threads leave the latch together, which makes the calls likely to overlap; fifty rounds
    // raise the chance further.
    std::latch go(2);
    auto a = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return recorder->start(false, 60, 0, 0);
    });
    auto b = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return recorder->start(false, 60, 0, 0);
    });
    a.get();
    b.get();
    // The source is shared by all rounds, so its count equals the round number exactly if one
    // start per round got through.
    ASSERT_EQ(source.mic_starts(), round);
    ASSERT_TRUE(recorder->stop());
  }
}

// With a silence setting of 1, a minute of zeros (960000 frames) reports 1. After keep() the next
// silent minute reports 1 again instead of counting on or stopping. The flush runs behind the
// queued keep, so no waiting is needed.
TEST_F(NativeRecorderTest, KeepIsQueuedOnTheWriter) {
  make(std::chrono::milliseconds(0), 2000000);
  ASSERT_FALSE(recorder->start(false, 3600, 1, 0));
  source.push_mic(constant(960000, 0.0f));
  recorder->flush_now();
  EXPECT_EQ(events.silences(), std::vector<std::int64_t>{1});
  recorder->keep();
  source.push_mic(constant(960000, 0.0f));
  recorder->flush_now();
  EXPECT_EQ(events.silences(), (std::vector<std::int64_t>{1, 1}));
  EXPECT_TRUE(events.auto_stops().empty());
  EXPECT_TRUE(recorder->stop());
}

// Losing the microphone does not end the two-second rule. The first 16000 further system frames
// are held back; with the next 16000 the lead is exactly 32000 and all of them are written, giving
// 16000 + 32000 = 48000.
TEST_F(NativeRecorderTest, ALostMicrophoneDoesNotHoldBackTheComputerSound) {
  ASSERT_FALSE(recorder->start(true, 60, 0, 0));
  source.push_mic(constant(16000, 0.25f));
  source.push_sys(constant(16000, 0.5f));
  recorder->flush_now();
  source.lose_mic();
  auto lost = events.log_named("audio_device_lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].fields, (Json{{"source", "microphone"}}));
  recorder->flush_now();  // behind the loss on the writer
  EXPECT_EQ(events.mic_losts(), 1);
  EXPECT_TRUE(events.auto_stops().empty()) << "the computer's sound still records";
  source.push_sys(constant(16000, 0.5f));
  recorder->flush_now();
  EXPECT_EQ(only_part().samples.size(), 16000u) << "less than 2 s ahead: waits for the microphone";
  source.push_sys(constant(16000, 0.5f));
  recorder->flush_now();
  auto wav = only_part();
  ASSERT_EQ(wav.samples.size(), 48000u);
  // First frame after the loss: 0.5 alone, no longer mixed with the microphone.
  EXPECT_EQ(wav.samples[16000], 16383);
  EXPECT_TRUE(recorder->stop());
}

// Losing one source matters only in relation to the other. A lost microphone is reported as such
// while system sound goes on; once nothing is left, an automatic stop is requested, with the
// reason "microphone" whichever source went last. A refused system sound counts as absent from the
// beginning.
TEST_F(NativeRecorderTest, ARecordingThatLosesEverySourceAsksToStop) {
  struct Case {
    const char* name;
    bool system;      // asked for
    bool system_ok;   // and started
    const char* lost;  // in order: m microphone, s system
    int mic_lost_events;
    bool stop;
  };
  const Case cases[] = {
      {"microphone alone", false, false, "m", 0, true},
      {"computer sound refused", true, false, "m", 0, true},
      {"computer sound goes on", true, true, "m", 1, false},
      {"microphone goes on", true, true, "s", 0, false},
      {"computer sound, then microphone", true, true, "sm", 0, true},
      {"microphone, then computer sound", true, true, "ms", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorder, source and events are shared by the cases, so the lists have to start empty.
    events.clear();
    source.system_start_error = c.system_ok ? nullptr : std::make_exception_ptr(RecError(2, ""));
    // The returned warning is ignored because it is expected in the refused case only.
    recorder->start(c.system, 60, 0, 0);
    source.push_mic(constant(16000, 0.25f));
    recorder->flush_now();
    for (const char* l = c.lost; *l; ++l) *l == 'm' ? source.lose_mic() : source.lose_sys();
    recorder->flush_now();
    EXPECT_EQ(events.mic_losts(), c.mic_lost_events);
    EXPECT_EQ(events.auto_stops(), c.stop ? std::vector<std::string>{"microphone"} : std::vector<std::string>{});
    if (c.stop) {
      // Stopped as an automatic stop is, with what was recorded in its last part.
      ASSERT_TRUE(recorder->stop_requested());
      auto parts = events.parts();
      ASSERT_EQ(parts.size(), 1u);
      EXPECT_TRUE(parts[0].final);
      EXPECT_EQ(read_wav(parts[0].url).samples.size(), 16000u);
    } else {
      EXPECT_TRUE(recorder->active());
      ASSERT_TRUE(recorder->stop());
    }
    fs::remove_all(recordings);
  }
}

TEST_F(NativeRecorderTest, PendingSamplesAreBounded) {
  make(std::chrono::milliseconds(0), 1000);
  ASSERT_FALSE(recorder->start(true, 60, 0, 0));
  // The computer's sound stops on its own: the microphone is written after a
  // 2-second lead, the system buffer never grows past the bound.
  std::vector<float> sys(600);
  // A ramp, so that a sample's value tells its original index.
  for (std::size_t i = 0; i < sys.size(); ++i) sys[i] = static_cast<float>(i) / 1000.0f;
  source.push_sys(sys);
  // 600 + 600 frames against a bound of 1000 drop the oldest 200, and the first one kept is
  // sys[200] = 0.2. The 1000 left are too small a lead to be written by the flush, so stop()
  // writes them.
  source.push_sys(sys);
  recorder->flush_now();
  auto dropped = events.log_named("samples_dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].fields, (Json{{"source", "system"}, {"frames", 200}}));
  ASSERT_TRUE(recorder->stop());
  auto wav = only_part();
  ASSERT_EQ(wav.samples.size(), 1000u);
  // The oldest samples went first.
  EXPECT_EQ(wav.samples[0], static_cast<std::int16_t>(0.2f * 32767.0f));
}

// Consecutive failures form one run, reported once at its start and logged once at its end with
// the frames lost. The first run loses 3 * 16000 = 48000 and ends when a write succeeds; the
// second loses 16000 and is closed by stop() as not resumed.
TEST_F(NativeRecorderTest, EachRunOfWriteFailuresIsReportedAndItsEndLogged) {
  ASSERT_FALSE(recorder->start(false, 60, 0, 0));
  // Without the folder no part can be opened, so each of the three flushes fails.
  fs::remove_all(recordings);
  for (int i = 0; i < 3; ++i) {
    source.push_mic(constant(16000, 0.1f));
    recorder->flush_now();
  }
  EXPECT_EQ(events.write_failures(), 1);
  auto lines = events.log_named("part_write_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_NE(lines[0].fields.at("error").get<std::string>().find("system_error"), std::string::npos)
      << lines[0].fields.dump();
  EXPECT_TRUE(events.log_named("part_write_failed_end").empty());
  fs::create_directories(recordings);
  source.push_mic(constant(16000, 0.1f));
  recorder->flush_now();
  EXPECT_EQ(events.write_resumes(), std::vector<std::int64_t>{48000});
  // The open part cannot grow: a second run, still going at the stop.
  {
    // The part already has 44 + 32000 bytes, far over this limit, so the next write fails. The
    // limit applies to the whole process, so the block keeps it short and lifts it before stop()
    // finishes the file.
    testing::FileSizeLimit full(44 + 100);
    source.push_mic(constant(16000, 0.1f));
    recorder->flush_now();
  }
  EXPECT_EQ(events.write_failures(), 2);
  ASSERT_TRUE(recorder->stop());
  auto ends = events.log_named("part_write_failed_end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].level, "info");
  EXPECT_EQ(ends[0].fields, (Json{{"frames_lost", 48000}, {"resumed", true}}));
  EXPECT_EQ(ends[1].level, "warn");
  EXPECT_EQ(ends[1].fields, (Json{{"frames_lost", 16000}, {"resumed", false}}));
  EXPECT_EQ(events.write_resumes().size(), 1u);
  ASSERT_EQ(events.parts().size(), 1u);
  EXPECT_EQ(events.parts()[0].index, 1) << "the parts that never opened used no number";
  // Lost frames still count towards the offset, which keeps the part at its true place in time.
  EXPECT_EQ(events.parts()[0].offset, 48000);
  EXPECT_EQ(recorder->last_totals().kept, 16000);
  EXPECT_EQ(recorder->last_totals().lost, 64000);
  EXPECT_EQ(read_wav(events.parts()[0].url).samples.size(), 16000u);
}

TEST_F(NativeRecorderTest, TheTimerFlushesOnItsOwn) {
  make(std::chrono::milliseconds(20));
  ASSERT_FALSE(recorder->start(false, 60, 0, 0));
  source.push_mic(constant(1234, 0.1f));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t written = 0;
  // The file may be absent or half written when it is read, so the loop retries until all frames
  // are there. The deadline turns a timer that never fires into a failed check instead of a hang.
  while (written < 1234 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    auto names = file_names(recordings);
    if (names.size() == 1) written = read_wav(recordings / names[0]).samples.size();
  }
  EXPECT_EQ(written, 1234u);
  ASSERT_TRUE(recorder->stop());
}

// Destruction is not a stop: the 500 frames pushed after the flush are discarded and no part is
// reported. The file keeps what the flush wrote, with a header that already matches: 16000 frames
// * 2 bytes = 32000.
TEST_F(NativeRecorderTest, DestroyingTheRecorderLeavesTheOpenPartOnDisk) {
  ASSERT_FALSE(recorder->start(false, 60, 0, 0));
  source.push_mic(constant(16000, 0.1f));
  recorder->flush_now();
  source.push_mic(constant(500, 0.1f));
  recorder.reset();
  EXPECT_FALSE(source.mic_running());
  EXPECT_TRUE(events.parts().empty());
  auto wav = only_part();
  EXPECT_TRUE(wav.header_ok);
  EXPECT_EQ(wav.data_size, 32000u);
}

}  // namespace
}  // namespace velatone::host
