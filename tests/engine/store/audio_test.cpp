#include "engine/store/audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "support/temp_dir.h"
#include "support/wav.h"

namespace velatone::engine {
namespace {

using testing::TempDir;
using testing::write_wav;

constexpr double PCM16_STEP = 1.0 / 32768;

std::vector<float> sine(double hz, double seconds, int rate, double amplitude, int channels = 1) {
  const size_t n = static_cast<size_t>(seconds * rate);
  std::vector<float> out(n * static_cast<size_t>(channels));
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c)
      out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

TEST(ReadAudio, SixteenKilohertzMonoIsReadAsItIs) {
  TempDir dir;
  std::vector<float> written = sine(440, 5.0, SR, 0.5);  // more than one read block
  written[1] = -0.999f;  // full scale is 1.0
  write_wav(dir.path() / "a.wav", written);
  std::vector<float> got = read_audio(dir.path() / "a.wav");
  ASSERT_EQ(got.size(), written.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], written[i], 2 * PCM16_STEP) << i;
}

TEST(ReadAudio, AFileWithoutFramesGivesNoSamples) {
  TempDir dir;
  write_wav(dir.path() / "empty.wav", {});
  EXPECT_TRUE(read_audio(dir.path() / "empty.wav").empty());
}

TEST(ReadAudio, ChannelsAreMixedToTheirMean) {
  TempDir dir;
  std::vector<float> frames;
  for (int i = 0; i < 1000; ++i) frames.insert(frames.end(), {0.5f, -0.1f, 0.2f});
  write_wav(dir.path() / "three.wav", frames, SR, 3);
  std::vector<float> got = read_audio(dir.path() / "three.wav");
  ASSERT_EQ(got.size(), 1000u);
  for (float x : got) ASSERT_NEAR(x, 0.2, 2 * PCM16_STEP);
}

// Other rates come out at SR with the same duration and pitch: a tone read
// back matches the same tone made at SR, block boundaries included.
TEST(ReadAudio, OtherRatesAreResampled) {
  struct Case {
    int rate;
    int channels;
  };
  for (Case c : {Case{44100, 1}, Case{8000, 2}, Case{48000, 2}, Case{22050, 1}}) {
    TempDir dir;
    const double seconds = 6.0;  // several read blocks at every rate
    write_wav(dir.path() / "t.wav", sine(300, seconds, c.rate, 0.4, c.channels), c.rate, c.channels);
    std::vector<float> got = read_audio(dir.path() / "t.wav");
    EXPECT_NEAR(static_cast<double>(got.size()), seconds * SR, 2) << c.rate;
    std::vector<float> want = sine(300, seconds, SR, 0.4);
    double worst = 0;
    for (size_t i = SR / 10; i + SR / 10 < std::min(got.size(), want.size()); ++i)
      worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
    EXPECT_LT(worst, 0.01) << c.rate << " Hz, " << c.channels << " channels";
  }
}

TEST(ReadAudio, AFileThatIsNoAudioIsRefusedByName) {
  TempDir dir;
  testing::write_text(dir.path() / "notes.wav", "these are not samples");
  for (const char* name : {"notes.wav", "missing.wav"}) {
    try {
      read_audio(dir.path() / name);
      ADD_FAILURE() << name << " was read";
    } catch (const AudioReadError& e) {
      EXPECT_NE(std::string(e.what()).find((dir.path() / name).string()), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace velatone::engine
