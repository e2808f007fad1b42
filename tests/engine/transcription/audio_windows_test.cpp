#include "engine/transcription/audio_windows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/temp_dir.h"
#include "support/wav.h"

namespace velatone::engine::detail {
namespace {

namespace fs = std::filesystem;

// A tone throughout, silent where `quiet` says (seconds).
std::vector<float> tone_with_pauses(double seconds, const std::vector<std::pair<double, double>>& quiet) {
  std::vector<float> out(static_cast<size_t>(seconds * SR));
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / SR;
    bool silent = false;
    for (const auto& [a, b] : quiet) silent = silent || (t >= a && t < b);
    out[i] = silent ? 0.0f : static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t));
  }
  return out;
}

// 150 s in windows of at most 60 s: three windows of about 50 s, each
// ending in the pause near its end; they follow each other without a gap
// and read the same samples again in later sweeps, in any order.
TEST(AudioWindows, WindowsEndInAPauseAndReadTheSameAgain) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "audio.wav";
  testing::write_wav(file, tone_with_pauses(150, {{47.0, 48.0}, {96.5, 97.5}}));
  const std::vector<float> whole = read_audio(file);

  AudioWindows audio(file, 60 * SR);
  EXPECT_EQ(audio.header_samples(), 150u * SR);
  std::vector<std::vector<float>> first;
  for (std::vector<float>* w = audio.next(); w; w = audio.next()) first.push_back(*w);
  const auto& windows = audio.windows();
  ASSERT_EQ(windows.size(), 3u);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(audio.total_samples(), whole.size());
  size_t at = 0;
  for (size_t k = 0; k < windows.size(); ++k) {
    EXPECT_EQ(windows[k].start, at);
    EXPECT_LE(windows[k].size, 60u * SR);
    EXPECT_EQ(first[k], std::vector<float>(whole.begin() + static_cast<long>(at),
                                           whole.begin() + static_cast<long>(at + windows[k].size)));
    at += windows[k].size;
  }
  EXPECT_GE(windows[1].start, 47u * SR);
  EXPECT_LE(windows[1].start, 48u * SR);
  EXPECT_GE(windows[2].start, static_cast<size_t>(96.5 * SR));
  EXPECT_LE(windows[2].start, static_cast<size_t>(97.5 * SR));

  for (size_t k : {0, 2, 1, 1, 2}) EXPECT_EQ(audio.window(k), first[k]) << k;
}

TEST(AudioWindows, ARecordingWithinOneWindowIsOneWindow) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "audio.wav";
  for (double seconds : {0.0, 5.0, 60.0}) {
    SCOPED_TRACE(seconds);
    testing::write_wav(file, tone_with_pauses(seconds, {}));
    AudioWindows audio(file, 60 * SR);
    std::vector<float>* w = audio.next();
    ASSERT_NE(w, nullptr);
    const std::vector<float> got = *w;
    EXPECT_EQ(audio.next(), nullptr);
    ASSERT_EQ(audio.windows().size(), 1u);
    EXPECT_EQ(got, read_audio(file));
    EXPECT_EQ(audio.window(0), got);
  }
}

// Without a pause the cut still falls in the window's last tenth.
TEST(AudioWindows, TheCutIsTheQuietestHalfSecondNearTheEnd) {
  std::vector<float> loud = tone_with_pauses(20, {});
  const size_t cut = quiet_cut(loud);
  EXPECT_GE(cut, 18u * SR);
  EXPECT_LE(cut, 20u * SR);
  std::vector<float> paused = tone_with_pauses(20, {{18.5, 19.0}, {12.0, 14.0}});
  EXPECT_EQ(quiet_cut(paused), static_cast<size_t>(18.75 * SR));
}

}  // namespace
}  // namespace velatone::engine::detail
