/*
 * Tests the hooks placed around a speech recogniser: filling in missing prompts, measuring
 * loudness, removing quiet segments and reporting progress. The tests are mostly tables of cases
 * whose name or index is printed on failure. The prompt tests put a recording or throwing function
 * beneath the hook to see what reaches it and what comes back. The loudness and segment tests
 * build synthetic audio at 16000 samples per second, so that expected levels can be worked out by
 * hand. The progress tests replace the clock and read the result back by session id.
 */
#include "engine/transcription/recogniser_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "engine/store/progress.h"
#include "support/engine_fixture.h"
#include "support/scripted_recogniser.h"

namespace velatone::engine::detail {
namespace {

const Json P = Json::array({101, 102});
const Json Q = Json::array({201});

// Named options with the given "prompt"; a discarded Json means no "prompt".
Json with_prompt(const Json& prompt) {
  // A null prompt is stored under the key, while a discarded one leaves the key out, so both forms
  // of "no prompt" can be tested.
  Json o = {{"language", "en"}};
  if (!prompt.is_discarded()) o["prompt"] = prompt;
  return o;
}

TEST(PromptEveryWindow, PrimesEveryEmptyWindowWithTheFirstPrompt) {
  // Null is itself a tested prompt value, so an absent key needs a different marker.
  const Json missing = Json(Json::value_t::discarded);
  struct Case {
    const char* name;
    std::vector<Json> given;  // each window's "prompt" as the recogniser asks
    std::vector<Json> built;  // the "prompt" inner sees
  } cases[] = {
      {"first prompt fills the later windows", {P, Json::array(), Json::array()}, {P, P, P}},
      {"a window's own prompt wins and the kept one stays",
       {P, Json::array(), Q, Json::array(), missing, nullptr},
       {P, P, Q, P, P, P}},
      {"the first non-empty prompt is the one kept", {Json::array(), P, Json::array(), Q, Json::array()},
       {Json::array(), P, P, Q, P}},
      {"no prompt ever: nothing changes", {Json::array(), missing, nullptr}, {Json::array(), missing, nullptr}},
      {"an empty text counts as no prompt", {P, ""}, {P, P}},
  };
  for (const auto& c : cases) {
    std::vector<Json> seen;
    // The hook is built anew for each case because it remembers a prompt between calls. The inner
    // function records what it was given and adds "inner", which shows that its result is handed
    // back to the caller.
    PromptEveryWindow hook([&](Json o) {
      seen.push_back(o.contains("prompt") ? o["prompt"] : missing);
      o["inner"] = true;
      return o;
    });
    // Order matters here. In the second case P is kept by the first call, Q is used for its own
    // window only, and the three windows after it get P again.
    for (const Json& g : c.given) {
      Json out = hook(with_prompt(g));
      EXPECT_EQ(out["inner"], true) << c.name;
      EXPECT_EQ(out["language"], "en") << c.name;
    }
    // Stops here on a mismatch, since the loop below indexes both lists. It also proves that inner
    // ran once per window.
    ASSERT_EQ(seen.size(), c.built.size()) << c.name;
    for (size_t i = 0; i < seen.size(); ++i) {
      // A discarded Json does not compare equal even to itself, so it needs its own check.
      if (c.built[i].is_discarded())
        EXPECT_TRUE(seen[i].is_discarded()) << c.name << " window " << i;
      else
        EXPECT_EQ(seen[i], c.built[i]) << c.name << " window " << i;
    }
  }
}

TEST(PromptEveryWindow, FailuresOfInnerPassThrough) {
  PromptEveryWindow hook([](Json) -> Json { throw std::invalid_argument("bad option"); });
  EXPECT_THROW(hook(with_prompt(P)), std::invalid_argument);
}

TEST(PromptEveryWindow, DecodingOptionsFindsTheOwnBuilderSoHooksNeverNest) {
  RecogniserModule module(testing::scripted_options);
  EXPECT_EQ(decoding_options(module)(Json::object())["built"], true);

  for (int round = 0; round < 3; ++round) {
    // Round 0 starts without a hook. From round 1 on a hook is already installed, and wrapping it
    // instead of the builder beneath would add a layer each time.
    module.set_decoding_options(PromptEveryWindow(decoding_options(module)));
    // target() points into the function object: keep it alive.
    const DecodingOptionsFn options = module.decoding_options();
    // target() gives null when the stored callable has another type, hence the assertion before
    // the pointer is used.
    const auto* hook = options.target<PromptEveryWindow>();
    ASSERT_NE(hook, nullptr);
    // The hook wraps the real builder, never an earlier hook.
    EXPECT_EQ(hook->inner().target<PromptEveryWindow>(), nullptr) << round;
  }
  // Setting the unwrapped builder is how a hook is removed.
  module.set_decoding_options(decoding_options(module));
  EXPECT_EQ(module.decoding_options().target<PromptEveryWindow>(), nullptr);
  EXPECT_EQ(module.decoding_options()(Json::object())["built"], true);
}

// Audio of one constant level per second.
std::vector<float> levels(std::initializer_list<float> per_second) {
  std::vector<float> out;
  // Entry k fills the samples from 16000 * k up to 16000 * (k + 1), so an index in the list is
  // also a start time in seconds.
  for (float v : per_second) out.insert(out.end(), 16000, v);
  return out;
}

TEST(Loudness, LoudestWholeFrameDecides) {
  std::vector<float> audio = levels({0.1f, 0.0f});
  // A burst of one frame at 0.5 in the quiet second.
  std::fill(audio.begin() + 19200, audio.begin() + 20800, 0.5f);
  // 800 samples of 1.0 after 3200 samples of 0.1 at the start of the second second.
  std::vector<float> tail = levels({0.0f});
  // With frames of 1600 samples, the 0.25 s span holds 4000: two whole frames at 0.1 and a rest of
  // 800, which must not count although it is far louder.
  std::fill(tail.begin(), tail.begin() + 3200, 0.1f);
  std::fill(tail.begin() + 3200, tail.begin() + 4000, 1.0f);
  // Half of an 800-sample span at 0.3, half at 0.4: one plain RMS.
  std::vector<float> mixed(800, 0.3f);
  // The mean square is (0.09 + 0.16) / 2 = 0.125, giving a level of about 0.3536.
  std::fill(mixed.begin() + 400, mixed.end(), 0.4f);

  struct Case {
    const char* name;
    const std::vector<float>* samples;
    double start, end, want;
  } cases[] = {
      {"constant level", &audio, 0.0, 1.0, 0.1},
      {"one loud frame in a quiet stretch", &audio, 1.0, 2.0, 0.5},
      {"under one frame: plain RMS", &mixed, 0.0, 0.05, std::sqrt((0.09 + 0.16) / 2)},
      {"the incomplete last frame is ignored", &tail, 0.0, 0.25, 0.1},
      {"end not after start", &audio, 0.5, 0.5, 0.0},
      {"end before start", &audio, 0.7, 0.2, 0.0},
      {"past the end of the audio", &audio, 3.0, 4.0, 0.0},
      {"cut off at the end of the audio", &audio, 0.5, 9.0, 0.5},
  };
  // The tolerance is needed because a float such as 0.1f is not exactly the double 0.1.
  for (const auto& c : cases) EXPECT_NEAR(loudness(*c.samples, c.start, c.end), c.want, 1e-6) << c.name;
}

// Four samples whose plain root mean square is exactly 0.03 and exactly
// 0.01 (no constant float level is), to pin both thresholds down.
const float AT_0_03[] = {0x1.5b35a6p-5f, 0x1.5b35a6p-5f, 0x1.18ec68p-9f, 0x1.a6edp-10f};
// The two larger values, about 0.0141 each, supply nearly all of the needed sum of squares,
// 0.0004; the two small ones fill up the rest.
const float AT_0_01[] = {0x1.cef22ep-7f, 0x1.cef22ep-7f, 0x1.b1e03p-11f, 0x1.636adp-12f};
// The extra half sample puts the end at 128004.5 for a start of 8.0, so a tiny rounding error
// cannot take it below sample 128004.
constexpr double FOUR_SAMPLES = 4.5 / 16000;  // a span that cuts exactly four samples

TEST(DropHallucinations, QuietSegmentsAndQuietStockPhrasesGo) {
  // Second by second: silence, 0.02, 0.0301, 0.025, 0.05, 0.0099, 0.0101, 0.0299;
  // then four samples at exactly 0.03 and four at exactly 0.01.
  std::vector<float> audio =
      levels({0.0f, 0.02f, 0.0301f, 0.025f, 0.05f, 0.0099f, 0.0101f, 0.0299f, 0.0f, 0.0f});
  // The rest of this second stays silent. Over a full 1600-sample frame these four samples would
  // average only 0.0015, so the cases using them need the short span.
  std::copy(std::begin(AT_0_03), std::end(AT_0_03), audio.begin() + 8 * 16000);
  std::copy(std::begin(AT_0_01), std::end(AT_0_01), audio.begin() + 9 * 16000);
  // Exact equality is required: a level even slightly below the threshold would turn the "stays"
  // cases into dropped ones.
  ASSERT_EQ(loudness(audio, 8.0, 8.0 + FOUR_SAMPLES), STOCK_PHRASE_RMS);
  ASSERT_EQ(loudness(audio, 9.0, 9.0 + FOUR_SAMPLES), SILENCE_RMS);
  struct Case {
    // Stock phrases match in any letter case and inside longer text. Blank text is dropped at 0.02
    // as they are, yet empty text at 0.0301 stays.
    const char* text;
    int second;
    bool kept;
    double span = 1.0;
  } cases[] = {
      {" Hello there.", 0, false},
      {" Thank you.", 0, false},
      {" Thank you.", 1, false},
      {" Thank you.", 2, true},
      {" Hello there.", 1, true},
      {" And I said THANKS for Watching the kids.", 3, false},
      {" And I said THANKS for Watching the kids.", 4, true},
      {"   ", 1, false},
      {"", 2, true},
      {" you", 7, false},
      {" Bye-bye.", 2, true},
      {" Thank you for listening.", 1, true},  // not a stock phrase
      {" Hello there.", 5, false},
      {" Hello there.", 6, true},
      {" Thank you.", 8, true, FOUR_SAMPLES},     // a stock phrase at 0.03 exactly stays
      {" Hello there.", 9, true, FOUR_SAMPLES},   // anything else at 0.01 exactly stays
      {" Thank you.", 9, false, FOUR_SAMPLES},    // a stock phrase at 0.01 goes
  };
  Json segments = Json::array();
  // The id is the position in the input, so comparing whole objects also checks that kept segments
  // retain their order and their other keys.
  for (const auto& c : cases)
    segments.push_back(
        {{"start", double(c.second)}, {"end", c.second + c.span}, {"text", c.text}, {"id", segments.size()}});
  auto [kept, dropped] = drop_hallucinations(segments, audio);
  Json want = Json::array();
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].kept) want.push_back(segments[i]);
  EXPECT_EQ(kept, want);
  EXPECT_EQ(dropped, static_cast<int>(segments.size() - want.size()));
}

TEST(DropHallucinations, EmptyListAndBrokenSegments) {
  std::vector<float> audio = levels({0.5f});
  auto [kept, dropped] = drop_hallucinations(Json::array(), audio);
  EXPECT_EQ(kept, Json::array());
  EXPECT_EQ(dropped, 0);

  // Each string is valid JSON of the wrong shape: a missing key, a wrong type, or something other
  // than a list of objects. The audio is loud, so the error cannot depend on a segment being
  // quiet.
  const char* broken[] = {
      R"([{"end": 1.0, "text": "hi"}])",
      R"([{"start": 0.0, "text": "hi"}])",
      R"([{"start": 0.0, "end": 1.0}])",
      R"([{"start": 0.0, "end": 1.0, "text": 5}])",
      R"([{"start": "0", "end": 1.0, "text": "hi"}])",
      R"([7])",
      R"(null)",
      R"({"start": 0.0, "end": 1.0, "text": "hi"})",
      R"("hi")",
  };
  for (const char* b : broken) EXPECT_THROW(drop_hallucinations(Json::parse(b), audio), std::invalid_argument) << b;
}

class WhisperBarTest : public testing::EngineTest {
 protected:
  void TearDown() override {
    // The session id is static and would outlive the test, so it is cleared for the tests that
    // expect none.
    WhisperBar::set_sid(std::nullopt);
    EngineTest::TearDown();
  }
};

// Updates add up: 40 + 60 of 400 is 25 %, and 10 s for 100 steps leaves 30 s for the other 300.
// Going past the total is not clamped: 15 of 10 in 3 s gives 150 % and -1 s.
TEST_F(WhisperBarTest, ReportsShareDoneAndTimeLeft) {
  struct Case {
    const char* name;
    long total;
    std::vector<long> updates;
    double seconds;  // clock time at the updates, after creation at 0
    Json pct, eta;
  } cases[] = {
      {"a quarter after 10 s", 400, {40, 60}, 10.0, 25.0, 30},
      {"2 % exactly: no time left yet", 100, {2}, 10.0, 2.0, nullptr},
      {"half after 30 s", 2, {1}, 30.0, 50.0, 30},
      {"total 0 counts as 1", 0, {1}, 5.0, 100.0, 0},
      {"past the total", 10, {15}, 3.0, 150.0, -1},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string sid = "bar" + std::to_string(i++);
    // A separate id per case keeps an earlier report from satisfying a later check.
    WhisperBar::set_sid(sid);
    double now = 0.0;
    // The clock reads now by reference, so the bar is created at 0 and the assignment below moves
    // time forward before the updates.
    WhisperBar bar(c.total, [&now] { return now; });
    EXPECT_EQ(bar.total(), c.total == 0 ? 1 : c.total) << c.name;
    now = c.seconds;
    for (long u : c.updates) bar.update(u);
    Json p = get_progress(sid);
    ASSERT_TRUE(p.is_object()) << c.name;
    EXPECT_EQ(p["pct"], c.pct) << c.name;
    EXPECT_EQ(p["eta"], c.eta) << c.name;
  }
}

TEST_F(WhisperBarTest, NothingIsReportedWithoutASession) {
  WhisperBar bar(10);
  bar.update(5);
  // The bar goes on counting even when there is no session to report to.
  EXPECT_EQ(bar.n(), 5);
  EXPECT_TRUE(get_progress("").is_null());
}

}  // namespace
}  // namespace velatone::engine::detail
