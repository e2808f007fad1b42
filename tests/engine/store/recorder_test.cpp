/*
 * Tests the recorder, the choice of the system-audio device, the mixing of tracks and the storing
 * of a finished recording, all without sound hardware. FakeAudio hands the recorder fake streams
 * and keeps the shared state of each one; a test pushes blocks through that state into the sink
 * the recorder supplied. The recorder collects them per track, and stop returns the mix. The later
 * fixture takes the same path through the engine's own recorder and finish_recording, then looks
 * at the session, its WAV file and the order in which paths were synced.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/store/jobs.h"
#include "engine/store/recorder.h"
#include "engine/store/sessions.h"
#include "support/disk_sync.h"
#include "support/engine_fixture.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;

using testing::read_text;

// What the test sees of one fake stream. Shared between the stream and the
// test, so it outlives the stream that the recorder destroys.
struct StreamState {
  explicit StreamState(std::optional<int> device, BlockSink sink) : device(device), sink(std::move(sink)) {}
  // Delivers a block when the stream runs; returns whether it did.
  bool feed(const std::vector<float>& block) {
    // The lock stays held while the sink runs, so stop() cannot return in the middle of a block,
    // and a block that comes after it finds running false and is refused.
    std::lock_guard lock(m);
    if (!running) return false;
    sink(block.data(), block.size());
    return true;
  }
  const std::optional<int> device;
  std::mutex m;  // held while a block is delivered
  bool running = false, closed = false;
  BlockSink sink;
};

// A stream whose blocks the test delivers.
class FakeStream : public InputStream {
 public:
  FakeStream(std::shared_ptr<StreamState> state, bool fail_start) : state_(std::move(state)), fail_start_(fail_start) {}
  void start() override {
    // Thrown before running is set: the stream is open but never ran, and the recorder still has
    // to close it.
    if (fail_start_) throw PortAudioError("cannot start the input stream");
    std::lock_guard lock(state_->m);
    state_->running = true;
  }
  void stop() override {
    std::lock_guard lock(state_->m);  // waits for a block being delivered
    state_->running = false;
  }
  void close() override {
    std::lock_guard lock(state_->m);
    state_->closed = true;
  }

 private:
  std::shared_ptr<StreamState> state_;
  bool fail_start_;
};

// A device is known by its position in list, so a loopback device pushed after the two defaults
// gets index 2. Streams appear in opened in the order the recorder asked for them, over all
// starts.
class FakeAudio : public AudioInput {
 public:
  std::vector<AudioDevice> devices() override { return list; }
  std::unique_ptr<InputStream> open(std::optional<int> device, int rate, BlockSink sink) override {
    EXPECT_EQ(rate, 16000);
    // A device that fails here leaves no entry in opened. The outer optional says whether there is
    // a failure at all; the inner one is compared with the requested device, so an empty inner
    // value matches the default input.
    if (fail_open && *fail_open == device) throw PortAudioError("cannot open the input stream");
    auto state = std::make_shared<StreamState>(device, std::move(sink));
    opened.push_back(state);
    return std::make_unique<FakeStream>(state, fail_start && *fail_start == device);
  }
  std::vector<AudioDevice> list = {{"Built-in Microphone", 1}, {"Speakers", 0}};
  std::vector<std::shared_ptr<StreamState>> opened;
  // The device (the default one: an empty inner value) whose stream fails.
  std::optional<std::optional<int>> fail_open, fail_start;
};

const AudioDevice LOOPBACK{"BlackHole 2ch", 2};

class RecorderTest : public ::testing::Test {
 protected:
  // The recorder is given a pointer to audio. As audio is declared before rec, it is destroyed
  // after it and stays valid for the recorder's whole life.
  void SetUp() override { rec.use_audio(&audio); }
  FakeAudio audio;
  Recorder rec;
};

// The first match wins, and entries with a count of 0 are passed over. "BlackHole" matches
// anywhere in the name and in either case. A monitor is matched only by "monitor of" at the start
// or by ".monitor" after some other text, so a headset with "Monitor" in its name is not taken for
// one.
TEST(FindSystemDevice, Table) {
  struct Case {
    std::vector<AudioDevice> devices;
    std::optional<int> want;
  } cases[] = {
      {{{"Mic", 1}, {"BlackHole 2ch", 2}}, 1},
      {{{"BlackHole 16ch", 16}, {"Mic", 1}}, 0},
      {{{"BLACKHOLE", 0}, {"Mic", 1}}, std::nullopt},
      {{{"Mic", 1}, {"blackhole out", 0}, {"My BlackHole", 1}}, 2},
      {{{"Monitor of Built-in Audio Analog Stereo", 2}}, 0},
      {{{"Mic", 1}, {"alsa_output.pci-0000_00_1f.3.analog-stereo.monitor", 2}}, 1},
      {{{"Studio Monitor Headset Mic", 1}, {"Monitors", 2}, {".monitor", 2}}, std::nullopt},
      {{{"Studio Monitor Headset Mic", 1}, {"monitor of HDMI", 2}}, 1},
      {{{"pulse", 32}, {"default", 32}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::find_system_device(c.devices), c.want);
}

// Shorter tracks count as silence past their end. Only a sum whose absolute peak exceeds 1.0 is
// scaled, and then as a whole, to a peak of 0.9: with a peak of 1.5, a sample of 0.3 becomes 0.3 /
// 1.5 * 0.9 = 0.18.
TEST(Mix, PadsSumsAndScalesPeaks) {
  struct Case {
    std::vector<std::vector<float>> tracks;
    std::vector<float> want;
  } cases[] = {
      {{}, {}},
      {{{0.5f, -0.25f}}, {0.5f, -0.25f}},
      {{{0.5f, 0.5f, 0.5f}, {0.25f}}, {0.75f, 0.5f, 0.5f}},
      {{{0.5f, 0.5f}, {0.5f, -0.5f}}, {1.0f, 0.0f}},  // a peak of exactly 1.0 stays
      {{{1.0f, -0.2f}, {0.5f, 0.2f}}, {1.5f / 1.5f * 0.9f, 0.0f}},
      {{{-1.0f, 0.3f}, {-0.5f, 0.0f}}, {-1.5f / 1.5f * 0.9f, 0.3f / 1.5f * 0.9f}},
  };
  for (const auto& c : cases) {
    auto got = detail::mix(c.tracks);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << i;
  }
}

TEST_F(RecorderTest, RecordsBothTracksAndMixesThem) {
  audio.list.push_back(LOOPBACK);
  EXPECT_FALSE(rec.active());
  rec.start();
  ASSERT_TRUE(rec.active());
  EXPECT_NEAR(*rec.started(), epoch_seconds(), 5);
  ASSERT_EQ(audio.opened.size(), 2u);
  EXPECT_EQ(audio.opened[0]->device, std::nullopt);  // the default input
  EXPECT_EQ(audio.opened[1]->device, 2);
  StreamState& mic = *audio.opened[0];
  StreamState& sys = *audio.opened[1];
  mic.feed(std::vector<float>(1600, 0.25f));
  sys.feed(std::vector<float>(1280, 0.5f));
  mic.feed(std::vector<float>(320, 0.1f));  // the mic track is 0.02 s longer

  auto mixed = rec.stop();
  EXPECT_FALSE(rec.active());
  EXPECT_FALSE(rec.started());
  EXPECT_TRUE(mic.closed && sys.closed);
  // The mic has 1600 + 320 = 1920 samples and the system track 1280. Up to index 1279 both add up
  // to 0.25 + 0.5 = 0.75; from 1280 the mic is alone with 0.25, and its second block ends the mix
  // with 0.1. The peak stays below 1.0, so nothing is scaled.
  ASSERT_EQ(mixed.size(), 1920u);
  EXPECT_FLOAT_EQ(mixed[0], 0.75f);
  EXPECT_FLOAT_EQ(mixed[1279], 0.75f);
  EXPECT_FLOAT_EQ(mixed[1280], 0.25f);
  EXPECT_FLOAT_EQ(mixed[1919], 0.1f);
  EXPECT_EQ(rec.stop(), mixed);  // the blocks stay until the next start
}

TEST_F(RecorderTest, WithoutLoopbackOnlyTheMicIsRecorded) {
  rec.start();
  ASSERT_EQ(audio.opened.size(), 1u);
  audio.opened[0]->feed({0.5f, 0.5f});
  EXPECT_EQ(rec.stop(), (std::vector<float>{0.5f, 0.5f}));
}

TEST_F(RecorderTest, StopBeforeAnyRecordingIsEmpty) {
  EXPECT_TRUE(rec.stop().empty());
  EXPECT_FALSE(rec.active());
}

TEST_F(RecorderTest, StartWhileRecordingChangesNothing) {
  rec.start();
  audio.opened[0]->feed({0.1f});
  double started = *rec.started();
  rec.start();
  EXPECT_EQ(audio.opened.size(), 1u);
  EXPECT_EQ(*rec.started(), started);
  audio.opened[0]->feed({0.2f});
  EXPECT_EQ(rec.stop(), (std::vector<float>{0.1f, 0.2f}));
}

TEST_F(RecorderTest, StartAfterStopDropsTheLastRecording) {
  rec.start();
  audio.opened[0]->feed({0.1f, 0.1f});
  rec.stop();
  rec.start();
  // The second start opened a new stream, hence index 1; the first one is stopped and would refuse
  // the block.
  audio.opened[1]->feed({0.3f});
  EXPECT_EQ(rec.stop(), (std::vector<float>{0.3f}));
}

TEST_F(RecorderTest, FailedStartClosesWhatItOpened) {
  struct Case {
    // The microphone is opened as the default input, so an empty inner value makes it fail, while
    // 2 is the loopback device. In the loopback rows the microphone's stream is already open when
    // the failure comes, and it must be closed too.
    bool loopback;
    std::optional<std::optional<int>> fail_open, fail_start;
  } cases[] = {
      {false, std::optional<int>(), std::nullopt},  // no microphone
      {false, std::nullopt, std::optional<int>()},
      {true, std::optional<int>(2), std::nullopt},
      {true, std::nullopt, std::optional<int>(2)},
  };
  for (const auto& c : cases) {
    FakeAudio fresh;
    if (c.loopback) fresh.list.push_back(LOOPBACK);
    fresh.fail_open = c.fail_open;
    fresh.fail_start = c.fail_start;
    Recorder r;
    r.use_audio(&fresh);
    EXPECT_THROW(r.start(), PortAudioError);
    EXPECT_FALSE(r.active());
    for (const auto& s : fresh.opened) {
      EXPECT_FALSE(s->running);
      EXPECT_TRUE(s->closed);
    }
    // A failed start leaves no samples behind for a later stop to return.
    EXPECT_TRUE(r.stop().empty());
  }
}

TEST_F(RecorderTest, BlocksArrivingDuringStopAreSafe) {
  audio.list.push_back(LOOPBACK);
  rec.start();
  std::atomic<bool> go{true};
  std::atomic<size_t> delivered{0};
  std::vector<std::thread> feeders;
  for (const auto& s : audio.opened)
    feeders.emplace_back([&, s] {
      while (go) {
        if (s->feed(std::vector<float>(160, 0.01f))) delivered += 160;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  std::thread reader([&] {
    while (go) (void)rec.active();
  });
  // Waits for ten blocks of 160 samples so that stop falls among live deliveries; the deadline
  // keeps a broken recorder from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (delivered < 1600 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto mixed = rec.stop();
  go = false;
  // A feeder adds to delivered only after feed returns, so the total is complete only once the
  // feeders have ended.
  for (auto& t : feeders) t.join();
  reader.join();
  EXPECT_GT(mixed.size(), 0u);
  // The mix is as long as the longer track, while delivered counts the samples of both, so it is
  // an upper bound.
  EXPECT_LE(mixed.size(), delivered.load());
}

class FinishRecordingTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    recorder().use_audio(&audio);
    note_jobs();
  }
  // The sample count of a 16-bit mono WAV written for a session.
  size_t samples(const std::string& sid) {
    std::string wav = read_text(session_dir(sid) / "audio.wav");
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    size_t at = wav.find("data");
    EXPECT_NE(at, std::string::npos);
    // The "data" tag and the length after it take 8 bytes, and each sample takes 2. With the tag
    // at byte 36, a file of 32044 bytes holds (32044 - 36 - 8) / 2 = 16000 samples.
    return (wav.size() - at - 8) / 2;
  }
  FakeAudio audio;
};

TEST_F(FinishRecordingTest, StoresTheMixAsAQueuedSession) {
  recorder().start();
  audio.opened[0]->feed(std::vector<float>(16000, 0.5f));
  std::string a = finish_recording();
  EXPECT_FALSE(recorder().active());
  EXPECT_EQ(samples(a), 16000u);
  Json s = load(a);
  EXPECT_EQ(s["status"], "processing");
  EXPECT_FALSE(s.contains("group"));
  std::string b = finish_recording();  // again: the same audio in a new session
  EXPECT_NE(a, b);
  EXPECT_EQ(read_text(session_dir(a) / "audio.wav"), read_text(session_dir(b) / "audio.wav"));
  EXPECT_EQ(noted_jobs().size(), 2u);
}

// The recording exists only in memory until it is written: once the session
// is queued, its audio and the folder's entry for it are on the disk.
TEST_F(FinishRecordingTest, TheAudioIsOnTheDiskBeforeTheSessionIsQueued) {
  recorder().start();
  audio.opened[0]->feed(std::vector<float>(1600, 0.5f));
  // Cleared just before the call, so the list holds only what finish_recording syncs.
  testing::forget_synced();
  std::string sid = finish_recording();
  const std::vector<fs::path> synced = testing::synced_paths();
  // canonical() fails on a path that does not exist, so this has to come after the session is
  // made.
  const fs::path dir = fs::canonical(session_dir(sid));
  // The position of the first sync of a path, or the size of the list if it was never synced.
  auto at = [&](const fs::path& p) { return std::find(synced.begin(), synced.end(), p) - synced.begin(); };
  // The position of the last sync of a path, or -1 if there was none: in {file, folder, other,
  // folder} the folder gives 3.
  auto last = [&](const fs::path& p) {
    return static_cast<ptrdiff_t>(synced.rend() - std::find(synced.rbegin(), synced.rend(), p)) - 1;
  };
  ASSERT_LT(at(dir / "audio.wav.tmp"), static_cast<ptrdiff_t>(synced.size())) << ::testing::PrintToString(synced);
  // Syncing a file does not secure its name in the folder, so the folder needs a sync of its own
  // after the audio has been synced.
  EXPECT_GT(last(dir), at(dir / "audio.wav.tmp"));
  EXPECT_FALSE(testing::temporary_beside(dir / "audio.wav"));
  EXPECT_EQ(samples(sid), 1600u);
}

TEST_F(FinishRecordingTest, WithoutAnyRecordingStoresNoSamples) {
  // An empty mix is not an error: it still gives a WAV file with a header and a queued session.
  std::string sid = finish_recording();
  EXPECT_EQ(samples(sid), 0u);
  EXPECT_EQ(noted_jobs().size(), 1u);
}

}  // namespace
}  // namespace velatone::engine
