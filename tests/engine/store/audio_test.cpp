#include "engine/store/audio.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <numbers>
#include <vector>

#include "support/temp_dir.h"
#include "support/wav.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;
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

// A FLAC file of `frames` at `rate` whose header claims `claimed` frames.
void write_flac_claiming(const std::filesystem::path& path, std::span<const float> frames, int rate,
                         uint64_t claimed) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_float(f, frames.data(), static_cast<sf_count_t>(frames.size())),
            static_cast<sf_count_t>(frames.size()));
  sf_close(f);
  // STREAMINFO's 36-bit sample count: the low half of byte 21, bytes 22 to 25.
  std::string bytes = testing::read_text(path);
  ASSERT_EQ(bytes.substr(0, 4), "fLaC");
  bytes[21] = static_cast<char>((bytes[21] & 0xf0) | ((claimed >> 32) & 0x0f));
  for (int i = 0; i < 4; ++i) bytes[22 + i] = static_cast<char>((claimed >> (24 - 8 * i)) & 0xff);
  testing::write_text(path, bytes);
}

// The header's frame count is a claim: memory follows what the file holds.
TEST(ReadAudio, ASmallFileClaimingHoursReservesOnlyWhatItHolds) {
  TempDir dir;
  const fs::path file = dir.path() / "audio.wav";
  for (int rate : {SR, 44100}) {
    const std::vector<float> written = sine(440, 1.0, rate, 0.5);
    write_flac_claiming(file, written, rate, 250'000'000);
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    ASSERT_EQ(info.frames, 250'000'000) << "the header's claim";
    const std::vector<float> got = read_audio(file);
    EXPECT_NEAR(static_cast<double>(got.size()), SR, 2) << rate;
    EXPECT_LE(got.capacity(), 4 * std::max<uintmax_t>(fs::file_size(file), got.size())) << rate;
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
