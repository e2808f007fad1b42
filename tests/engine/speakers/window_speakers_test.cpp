#include "engine/speakers/window_speakers.h"

#include <gtest/gtest.h>

#include <optional>

#include "engine/store/environment.h"
#include "support/speaker_doubles.h"

namespace velatone::engine {
namespace {

using testing::add_voice;

const std::vector<double> ANN = {0.4, 0.3, 0, 0}, BEN = {0, 0, 0.3, 0.4}, CAL = {0, 0.5, 0, 0};

Voice tone_voice(std::span<const float> chunk) {
  const std::vector<float> raw = testing::tone_vector(chunk);
  return detail::unit(Voice(raw.begin(), raw.end()));
}

// Two windows diarized apart: the second's labels come in another order
// and it brings a new voice. Each known voice keeps its label, the new one
// gets the next number, and the centroids are those of the whole stretch.
TEST(WindowSpeakers, LabelsFollowTheVoiceFromWindowToWindow) {
  std::vector<float> whole;
  add_voice(whole, 0, 10, ANN);
  add_voice(whole, 12, 25, BEN);
  add_voice(whole, 30, 40, BEN);
  add_voice(whole, 42, 50, CAL);
  add_voice(whole, 51, 59, ANN);
  whole.resize(60 * SR);
  const std::span<const float> first(whole.data(), 30 * SR), second(whole.data() + 30 * SR, 30 * SR);

  WindowSpeakers speakers;
  EXPECT_EQ(speakers.add(first, {{0, 10, 4}, {12, 25, 7}}, 0.0, tone_voice), (Turns{{0, 10, 4}, {12, 25, 7}}))
      << "the first window keeps its labels";
  EXPECT_EQ(speakers.add(second, {{0, 10, 0}, {12, 20, 1}, {21, 29, 2}}, 30.0, tone_voice),
            (Turns{{0, 10, 7}, {12, 20, 8}, {21, 29, 4}}));

  const Centroids pooled = speakers.centroids();
  const Centroids one = detail::centroids(whole, {{0, 10, 4}, {12, 25, 7}, {30, 40, 7}, {42, 50, 8}, {51, 59, 4}},
                                          tone_voice);
  ASSERT_EQ(pooled.size(), 3u);
  ASSERT_EQ(one.size(), 3u);
  auto p = pooled.begin();
  for (const auto& [label, v] : one) {
    EXPECT_EQ(p->first, label);
    ASSERT_EQ(p->second.size(), v.size());
    for (size_t d = 0; d < v.size(); ++d) EXPECT_NEAR(p->second[d], v[d], 1e-12) << label;
    ++p;
  }
}

// A later window's voice below GROUP_MATCH of every known one is a new
// speaker; two labels of one window never take the same label.
TEST(WindowSpeakers, OnlyCloseVoicesMatchAndEachLabelOnce) {
  std::vector<float> audio;
  add_voice(audio, 0, 10, ANN);
  add_voice(audio, 20, 30, ANN);
  add_voice(audio, 31, 40, {0.4, 0.3, 0.05, 0});  // nearly Ann
  audio.resize(40 * SR);
  const std::span<const float> first(audio.data(), 20 * SR), second(audio.data() + 20 * SR, 20 * SR);
  WindowSpeakers speakers;
  speakers.add(first, {{0, 10, 0}}, 0.0, tone_voice);
  EXPECT_EQ(speakers.add(second, {{0, 10, 0}, {11, 20, 1}}, 20.0, tone_voice), (Turns{{0, 10, 0}, {11, 20, 1}}));
}

// With a cap on the recording's speakers, a later window's voice that
// matches nobody is new only while the cap allows; past it, it joins the
// closest speaker no other voice of its window took.
TEST(WindowSpeakers, PastTheCapANewVoiceJoinsTheClosestFreeSpeaker) {
  std::vector<float> audio;
  add_voice(audio, 0, 10, ANN);
  add_voice(audio, 11, 20, BEN);
  add_voice(audio, 20, 30, ANN);
  add_voice(audio, 31, 40, CAL);
  audio.resize(40 * SR);
  const std::span<const float> first(audio.data(), 20 * SR), second(audio.data() + 20 * SR, 20 * SR);
  struct Case {
    std::optional<int> cap;
    int cal;  // the label Cal gets
  } cases[] = {{std::nullopt, 2}, {3, 2}, {2, 1}, {1, 1}};
  for (const Case& c : cases) {
    WindowSpeakers speakers(c.cap);
    speakers.add(first, {{0, 10, 0}, {11, 20, 1}}, 0.0, tone_voice);
    EXPECT_EQ(speakers.add(second, {{0, 10, 0}, {11, 20, 1}}, 20.0, tone_voice), (Turns{{0, 10, 0}, {11, 20, c.cal}}))
        << c.cap.value_or(0);
  }
}

// Joining down to a count joins the closest voices, into the one heard
// first, but never two that one window told apart, however alike.
TEST(WindowSpeakers, VoicesOneWindowToldApartAreNeverJoined) {
  std::vector<float> audio;
  add_voice(audio, 0, 10, ANN);
  add_voice(audio, 11, 20, {0.4, 0.3, 0.05, 0});  // nearly Ann
  add_voice(audio, 20, 30, CAL);
  audio.resize(40 * SR);
  const std::span<const float> first(audio.data(), 20 * SR), second(audio.data() + 20 * SR, 20 * SR);
  WindowSpeakers speakers;
  speakers.add(first, {{0, 10, 0}, {11, 20, 1}}, 0.0, tone_voice);
  EXPECT_EQ(speakers.add(second, {{0, 10, 0}}, 20.0, tone_voice), (Turns{{0, 10, 2}}));
  EXPECT_EQ(speakers.centroids().size(), 3u);
  EXPECT_EQ(speakers.join_down_to(3), (std::map<int, int>{}));
  EXPECT_EQ(speakers.join_down_to(1), (std::map<int, int>{{2, 0}}));
  EXPECT_EQ(speakers.join_down_to(1), (std::map<int, int>{}));
  const Centroids cent = speakers.centroids();
  ASSERT_EQ(cent.size(), 2u);
  EXPECT_EQ(cent.begin()->first, 0);
}

}  // namespace
}  // namespace velatone::engine
