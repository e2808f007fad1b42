/*
 * Records from a private PulseAudio server through the real source and recorder, and judges the
 * result by the tones found in the part file. The "room" sink feeds the microphone and the
 * "speakers" sink stands for the computer's sound, so a different frequency on each tells which
 * input was recorded. A test calls serve() first, then starts the recorder, plays tones, flushes
 * by hand and stops. The later tests take the microphone away during a recording and follow the
 * loss through the shared Events log.
 */
#include "recording/linux/pulse_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "pulse_server.h"
#include "recording/rec_error.h"
#include "recording/recorder.h"
#include "recording_support.h"

namespace velatone::host {
namespace {

using testing::Events;
using testing::PulseServer;
using testing::read_wav;
using testing::tone_power;

// The room has to be created before the module that names its monitor. serve() compares against
// this list to decide whether to set the default devices.
const std::vector<std::string> kDevices{
    "module-null-sink sink_name=speakers",
    "module-null-sink sink_name=room",
    // The microphone: a real source (not a monitor) that hears the "room".
    "module-remap-source source_name=mic master=room.monitor",
};

// Flushes until the part holds `frames` samples louder than a whisper, or
// ten seconds pass; answers the samples.
std::vector<std::int16_t> record_until_loud(NativeRecorder& recorder, const fs::path& folder, std::size_t frames) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::int16_t> samples;
  while (std::chrono::steady_clock::now() < deadline) {
    recorder.flush_now();
    auto names = testing::file_names(folder);
    // With no part yet, or more than one, the samples of the previous round are kept.
    if (names.size() == 1) samples = read_wav(folder / names[0]).samples;
    std::size_t loud = 0;
    // The whole part is reread and recounted each round. A sine peaking at 16383 is above 2000 for
    // about 92% of its samples, so 16,000 loud ones take some 17,400 samples, about 1.1 seconds of
    // a 1.6-second tone.
    for (auto s : samples) loud += std::abs(s) > 2000;
    if (loud >= frames) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return samples;
}

// The first sample from which `count` samples are all at least somewhat loud.
std::size_t loud_start(const std::vector<std::int16_t>& samples) {
  // Skips 800 samples, 50 ms, past the first loud one to get beyond the tone's onset. The result
  // can lie past the end, and it is the size when nothing is loud, so callers check it before
  // measuring.
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (std::abs(samples[i]) > 2000) return i + 800;
  return samples.size();
}

// A private server with speakers, a room and a microphone that hears the
// room, and a recorder on it whose flushes the test drives.
struct PulseTest : ::testing::Test {
  std::unique_ptr<PulseServer> server;
  velatone::testing::TempDir dir;
  Events events;
  std::unique_ptr<PulseSource> source;
  std::unique_ptr<NativeRecorder> recorder;

  void SetUp() override {
    if (!testing::pulseaudio_available()) GTEST_SKIP() << "pulseaudio is not installed (scripts/setup installs it)";
  }
  // Called by the tests and not by SetUp, because they need different devices and one needs no
  // server.
  void serve(const std::vector<std::string>& modules = kDevices) {
    server = std::make_unique<PulseServer>(modules);
    if (modules == kDevices) {
      server->pactl({"set-default-sink", "speakers"});
      server->pactl({"set-default-source", "mic"});
    }
    // Comes after the server, whose constructor sets the address that clients connect to.
    source = std::make_unique<PulseSource>();
    // With an interval of zero the tests call flush_now() themselves.
    recorder = std::make_unique<NativeRecorder>(*source, RecorderOptions{dir.path(), std::chrono::seconds(0)},
                                                events.hooks());
    events.attach(*recorder);
  }
  void TearDown() override {
    // The recorder holds a reference to the source, so it goes first; the server outlives both.
    recorder.reset();
    source.reset();
  }

  // Records while a 440 Hz voice speaks in the room and 1250 Hz music plays
  // on the speakers; answers the powers of both tones and of a tone that
  // was not played, from the first loud half second.
  struct Powers {
    double voice, music, none;
  };
  Powers record_tones() {
    // play_tone() blocks until the tone has been played, so each tone gets its own thread and
    // recording goes on here.
    auto voice = std::async(std::launch::async, [&] { server->play_tone("room", 440, 1.6); });
    auto music = std::async(std::launch::async, [&] { server->play_tone("speakers", 1250, 1.6); });
    auto samples = record_until_loud(*recorder, dir.path(), 16000);
    // get() waits for the player and passes on its exception if pacat failed.
    voice.get();
    music.get();
    EXPECT_TRUE(recorder->stop());
    std::size_t from = loud_start(samples);
    if (samples.size() < from + 8000) {
      ADD_FAILURE() << "nothing loud was recorded";
      return {};
    }
    // Half a second holds whole cycles of the three frequencies, 220, 625 and 1500, so one tone
    // hardly leaks into the measure of another. Nothing plays 3000 Hz, which gives the noise
    // floor.
    return {tone_power(samples, from, 8000, 440), tone_power(samples, from, 8000, 1250),
            tone_power(samples, from, 8000, 3000)};
  }
};

TEST_F(PulseTest, RecordsTheMicrophoneAndTheComputerSound) {
  serve();
  ASSERT_EQ(recorder->start(true, 60, 0, 0), std::nullopt);
  EXPECT_EQ(events.log_named("system_audio_started").size(), 1u);
  Powers p = record_tones();
  // Compared with the noise floor and not with a fixed level, so the test does not depend on the
  // mixing gain.
  EXPECT_GT(p.voice, 100 * p.none) << p.voice << " " << p.none;
  EXPECT_GT(p.music, 100 * p.none) << p.music << " " << p.none;
}

TEST_F(PulseTest, TheMicrophoneAloneLeavesTheComputerSoundOut) {
  serve();
  ASSERT_EQ(recorder->start(false, 60, 0, 0), std::nullopt);
  Powers p = record_tones();
  EXPECT_GT(p.voice, 100 * p.music) << p.voice << " " << p.music;
}

TEST_F(PulseTest, AMonitorIsNoMicrophone) {
  serve();
  server->pactl({"set-default-source", "speakers.monitor"});
  try {
    source->probe_microphone();
    FAIL() << "a monitor was taken for a microphone";
  } catch (const RecError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "No microphone available.");
  }
}

TEST_F(PulseTest, NoSoundServerIsNoMicrophone) {
  ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str(), 1);
  // Hides the fixture's source, which is still null because serve() was not called. The address
  // above is set before it is constructed.
  PulseSource source;
  try {
    source.probe_microphone();
    FAIL() << "no error";
  } catch (const RecError& e) {
    EXPECT_EQ(e.code(), 1);
  }
}

TEST_F(PulseTest, NoOutputMeansNoComputerSound) {
  // The server has a source but no sink, so there is no output whose sound could be captured.
  serve({"module-null-source source_name=mic"});
  server->pactl({"set-default-source", "mic"});
  // The missing computer sound is a warning and not a failed start: the microphone is recorded,
  // and stop() succeeds below.
  EXPECT_EQ(recorder->start(true, 60, 0, 0), std::optional<std::string>(kSystemAudioWarning));
  auto lines = events.log_named("system_audio_failed");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].fields, (Json{{"allowed_check", true}, {"error", "RecError (rec 2)"}}));
  EXPECT_TRUE(recorder->stop());
}

// Waits up to ten seconds for `done`.
template <typename F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Asks once more, so a condition met during the last sleep still counts.
  return done();
}

TEST_F(PulseTest, AnUnpluggedMicrophoneAloneStopsTheRecordingWithWhatItHeard) {
  serve();
  ASSERT_EQ(recorder->start(false, 60, 0, 0), std::nullopt);
  auto voice = std::async(std::launch::async, [&] { server->play_tone("room", 440, 1.0); });
  auto heard = record_until_loud(*recorder, dir.path(), 8000);
  // The tone has ended before the source is unloaded, so the loss cannot cut it short.
  voice.get();
  server->pactl({"unload-module", "module-remap-source"});
  ASSERT_TRUE(eventually([&] { return !events.auto_stops().empty(); })) << "no stop was asked for";
  // With no second input left, the loss asks for a stop and is not reported as a lost microphone;
  // the next test shows the opposite case.
  EXPECT_EQ(events.auto_stops(), std::vector<std::string>{"microphone"});
  auto lost = events.log_named("audio_device_lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].fields, (Json{{"source", "microphone"}}));
  EXPECT_EQ(events.mic_losts(), 0);
  ASSERT_TRUE(recorder->stop_requested());
  auto parts = events.parts();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_TRUE(parts[0].final);
  auto kept = read_wav(parts[0].url).samples;
  // The samples read before the loss must still be in the final part.
  EXPECT_GE(kept.size(), heard.size());
  std::size_t from = loud_start(kept);
  // A quarter second is measured here, since the voice lasts just one second.
  ASSERT_LT(from + 4000, kept.size()) << "the voice was not kept";
  EXPECT_GT(tone_power(kept, from, 4000, 440), 100 * tone_power(kept, from, 4000, 3000));
}

TEST_F(PulseTest, AnUnpluggedMicrophoneLeavesTheComputerSoundRecording) {
  serve();
  ASSERT_EQ(recorder->start(true, 60, 0, 0), std::nullopt);
  server->pactl({"unload-module", "module-remap-source"});
  ASSERT_TRUE(eventually([&] { return events.mic_losts() == 1; })) << "the loss was not reported";
  EXPECT_TRUE(recorder->active());
  // The music starts after the microphone is gone, so what is loud in the part came from the
  // speakers.
  auto music = std::async(std::launch::async, [&] { server->play_tone("speakers", 1250, 1.6); });
  auto samples = record_until_loud(*recorder, dir.path(), 16000);
  music.get();
  EXPECT_TRUE(events.auto_stops().empty());
  ASSERT_TRUE(recorder->stop());
  std::size_t from = loud_start(samples);
  ASSERT_LT(from + 8000, samples.size()) << "the computer's sound was not recorded";
  EXPECT_GT(tone_power(samples, from, 8000, 1250), 100 * tone_power(samples, from, 8000, 3000));
}

}  // namespace
}  // namespace velatone::host
