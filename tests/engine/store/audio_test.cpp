#include "engine/store/audio.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// A WAV past 4 GB is written as RF64 (the converter's "-rf64 auto"): it
// is read whole, like a plain WAV.
TEST(ReadAudio, RF64IsReadLikeAPlainWav) {
  TempDir dir;
  const std::vector<float> written = sine(440, 3.0, SR, 0.5);
  SF_INFO info{};
  info.samplerate = SR;
  info.channels = 1;
  info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
  const fs::path file = dir.path() / "audio.wav";
  SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_float(f, written.data(), static_cast<sf_count_t>(written.size()));
  sf_close(f);
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  ASSERT_EQ(std::string(magic, 4), "RF64");

  AudioReader reader(file);
  EXPECT_EQ(reader.header_samples(), written.size());
  const std::vector<float> got = read_audio(file);
  ASSERT_EQ(got.size(), written.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], written[i], 2 * PCM16_STEP) << i;
}

// Read in stretches of any size, a file gives the samples it gives whole.
TEST(ReadAudio, StretchesJoinToTheWholeRecording) {
  TempDir dir;
  struct Case {
    int rate;
    int channels;
  };
  for (Case c : {Case{SR, 1}, Case{44100, 2}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const fs::path file = dir.path() / "audio.wav";
    write_wav(file, sine(300, 9.0, c.rate, 0.4, c.channels), c.rate, c.channels);
    const std::vector<float> whole = read_audio(file);
    AudioReader reader(file);
    EXPECT_NEAR(static_cast<double>(reader.header_samples()), 9.0 * SR, 1);
    std::vector<float> joined;
    for (size_t n : {1, 7, 70000, 3, 100000, 1000000}) {
      const size_t before = joined.size();
      const size_t got = reader.read(joined, n);
      EXPECT_EQ(joined.size() - before, got);
      if (got < n) break;
    }
    EXPECT_EQ(reader.read(joined, 10), 0u);
    EXPECT_EQ(joined, whole);
  }
}

// The audio library's own texts ("Internal error : SF_INFO struct
// incomplete.") are no message for a user: each failure names the file and
// what is wrong with it in plain words.
TEST(ReadAudio, FailuresAreToldInPlainWords) {
  TempDir dir;
  write_wav(dir.path() / "good.wav", sine(440, 1.0, SR, 0.5));
  const std::string good = testing::read_text(dir.path() / "good.wav");
  auto changed = [&](size_t at, char byte) {
    std::string bytes = good;
    bytes[at] = byte;
    return bytes;
  };
  std::string rate_zero = good;
  rate_zero.replace(24, 4, std::string(4, '\0'));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"this is no audio at all, only text", "this kind of audio cannot be read"},
      {changed(20, 3), "this kind of audio cannot be read"},  // 16-bit floats: "Unspecified internal error."
      {changed(34, 0), "this kind of audio cannot be read"},  // 0 bits a sample
      {rate_zero, "the file's header is damaged"},  // "Internal error : SF_INFO struct incomplete."
      {changed(20, 9), "the file's header is damaged"},       // an unknown format tag
      {good.substr(0, 30), "the file's header is damaged"},
  };
  for (const auto& [bytes, why] : cases) {
    const fs::path file = dir.path() / "audio.wav";
    testing::write_text(file, bytes);
    try {
      read_audio(file);
      ADD_FAILURE() << why << ": was read";
    } catch (const AudioReadError& e) {
      EXPECT_EQ(e.what(), "Could not read the audio file " + file.string() + " (" + why + ").");
    }
  }
}

// A session's audio replaced by a link to a file elsewhere is not read.
TEST(ReadAudio, ALinkInTheRecordingsPlaceIsRefused) {
  TempDir dir;
  write_wav(dir.path() / "elsewhere.wav", sine(440, 0.1, SR, 0.5));
  std::filesystem::create_symlink(dir.path() / "elsewhere.wav", dir.path() / "audio.wav");
  EXPECT_THROW(read_audio(dir.path() / "audio.wav"), AudioReadError);
  EXPECT_FALSE(read_audio(dir.path() / "elsewhere.wav").empty());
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
  for (Case c : {Case{44100, 1}, Case{8000, 2}, Case{48000, 2}, Case{22050, 1}, Case{8000, 8}}) {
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

// A header's rate and channel count size no buffer: those no recording has
// are refused (the damaged files of the fuzz corpus once took gigabytes),
// the edges of the range are read.
TEST(ReadAudio, RatesAndChannelCountsNoRecordingHasAreRefusedByName) {
  TempDir dir;
  struct Written {
    int rate;
    int channels;
    std::string refused;  // "" when the file is read
  };
  for (const Written& c : {Written{7999, 1, "a sample rate of 7999 Hz, where a recording has 8000 to 384000 Hz"},
                           Written{384001, 1, "a sample rate of 384001 Hz, where a recording has 8000 to 384000 Hz"},
                           Written{SR, 65, "65 channels, where a recording has 1 to 64"},
                           Written{8000, 64, ""}, Written{384000, 1, ""}}) {
    const fs::path file = dir.path() / "audio.wav";
    write_wav(file, sine(300, 0.5, c.rate, 0.4, c.channels), c.rate, c.channels);
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    try {
      const std::vector<float> got = read_audio(file);
      EXPECT_EQ(c.refused, "") << "was read";
      EXPECT_NEAR(static_cast<double>(got.size()), 0.5 * SR, 2);
    } catch (const AudioReadError& e) {
      EXPECT_EQ(e.what(), "Could not read the audio file " + file.string() + " (" + c.refused + ").");
    }
  }
  const std::pair<const char*, const char*> corpus[] = {
      {"wav-claiming-1-hz.wav", "a sample rate of 1 Hz"},
      {"flac-claiming-4-hz.flac", "a sample rate of 4 Hz"},
      {"wav-with-1024-channels.wav", "1024 channels"},
  };
  for (const auto& [name, why] : corpus) {
    const fs::path file = testing::fuzz_input("audio", name);
    try {
      read_audio(file);
      ADD_FAILURE() << name << " was read";
    } catch (const AudioReadError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Could not read the audio file " + file.string() + " (" + why, 0), 0u)
          << e.what();
    }
  }
}

// One NaN or infinity would spread through every sum it enters: each becomes
// silence, so the file reads exactly as the same file with zeros there.
TEST(ReadAudio, NaNAndInfiniteSamplesBecomeSilence) {
  TempDir dir;
  struct Case {
    int rate;
    int channels;
  };
  for (Case c : {Case{SR, 1}, Case{48000, 2}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    std::vector<float> clean = sine(300, 5.0, c.rate, 0.4, c.channels);
    std::vector<float> damaged = clean;
    for (size_t at : {size_t{7}, size_t{70000}, clean.size() - 1}) {
      clean[at] = 0.0f;
      damaged[at] = std::numeric_limits<float>::quiet_NaN();
    }
    clean[100] = clean[101] = 0.0f;
    damaged[100] = std::numeric_limits<float>::infinity();
    damaged[101] = -std::numeric_limits<float>::infinity();
    write_wav(dir.path() / "clean.wav", clean, c.rate, c.channels, testing::WavSamples::float32);
    write_wav(dir.path() / "damaged.wav", damaged, c.rate, c.channels, testing::WavSamples::float32);
    const std::vector<float> got = read_audio(dir.path() / "damaged.wav");
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float x) { return std::isfinite(x); }));
    EXPECT_EQ(got, read_audio(dir.path() / "clean.wav"));
  }
  // Finite samples at the float limit that the resampler's filter would
  // carry past it.
  std::vector<float> loud(48000);
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 2) % 2 ? 3e38f : -3e38f;
  write_wav(dir.path() / "loud.wav", loud, 48000, 1, testing::WavSamples::float32);
  const std::vector<float> got = read_audio(dir.path() / "loud.wav");
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float x) { return std::isfinite(x); }));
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
