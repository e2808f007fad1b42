// The shared window loop and the job's hooks, driven by the scripted double.
#include "engine/transcription/recogniser.h"

#include <gtest/gtest.h>

#include "engine/store/progress.h"
#include "engine/transcription/recogniser_hooks.h"
#include "support/engine_fixture.h"
#include "support/scripted_recogniser.h"

namespace velatone::engine {
namespace {

using detail::PromptEveryWindow;
using testing::ScriptedRecogniser;

// A progress object that records what the recogniser does with it.
struct BarLog {
  std::vector<long> totals;
  std::vector<long> updates;
  int alive = 0;
};

class RecordingBar : public ProgressBar {
 public:
  explicit RecordingBar(BarLog& log) : log_(log) { ++log_.alive; }
  ~RecordingBar() override { --log_.alive; }
  void update(long units) override { log_.updates.push_back(units); }

 private:
  BarLog& log_;
};

ProgressBarClass recording(BarLog& log) {
  return [&log](long total) {
    log.totals.push_back(total);
    return std::make_unique<RecordingBar>(log);
  };
}

std::vector<float> seconds_of_audio(double s) { return std::vector<float>(static_cast<size_t>(s * SR), 0.1f); }

TEST(Recogniser, WindowsProgressAndPromptsPerLength) {
  struct Case {
    double seconds;
    size_t windows;
    std::vector<long> updates;
  } cases[] = {
      {70.0, 3, {3000, 3000, 1000}},
      {60.0, 2, {3000, 3000}},
      {30.05, 1, {3000, 5}},  // 0.05 s left over is too little to decode
      {0.05, 0, {5}},
      {0.0, 0, {}},
  };
  for (const auto& c : cases) {
    ScriptedRecogniser rec;
    BarLog bar;
    rec.module().set_progress_bar(recording(bar));
    auto audio = seconds_of_audio(c.seconds);
    Json res = rec.transcribe(audio, {"model", "en", "Ana"});
    EXPECT_EQ(res, Json({{"segments", Json::array()}})) << c.seconds;
    ASSERT_EQ(rec.options.size(), c.windows) << c.seconds;
    for (size_t i = 0; i < c.windows; ++i) {
      EXPECT_EQ(rec.options[i]["built"], true);
      EXPECT_EQ(rec.options[i]["language"], "en");
      EXPECT_EQ(rec.options[i]["word_timestamps"], true);
      // Without the job's hook only the first window is primed.
      EXPECT_EQ(rec.options[i]["prompt"], i == 0 ? ScriptedRecogniser::tokens("Ana") : Json::array()) << i;
    }
    EXPECT_EQ(bar.totals, std::vector<long>{static_cast<long>(audio.size() / 160)}) << c.seconds;
    EXPECT_EQ(bar.updates, c.updates) << c.seconds;
    EXPECT_EQ(bar.alive, 0) << c.seconds;
  }
}

TEST(Recogniser, SegmentsComeBackInAudioTimeAndLanguageIsKeptAfterDetection) {
  // "auto" is no language: detected on the first window and kept.
  for (std::optional<std::string> language : {std::optional<std::string>(), std::optional<std::string>("auto")}) {
    SCOPED_TRACE(language.value_or("none"));
    ScriptedRecogniser rec;
    Json word = {{"word", " hi"}, {"start", 1.0}, {"end", 1.5}};
    rec.segments[0] = Json::array({{{"start", 1.0}, {"end", 2.0}, {"text", " hi"}, {"words", {word}}}});
    rec.segments[2] = Json::array({{{"start", 0.5}, {"end", 1.0}, {"text", " bye"}}});
    rec.detected_language = "es";
    auto audio = seconds_of_audio(65.0);
    Json res = rec.transcribe(audio, {"model", language, std::nullopt});

    ASSERT_EQ(res["segments"].size(), 2u);
    EXPECT_EQ(res["segments"][0]["words"][0]["start"], 1.0);
    EXPECT_EQ(res["segments"][1]["start"], 60.5);
    EXPECT_EQ(res["segments"][1]["end"], 61.0);
    ASSERT_EQ(rec.options.size(), 3u);
    EXPECT_TRUE(rec.options[0]["language"].is_null());
    EXPECT_EQ(rec.options[1]["language"], "es");
    EXPECT_EQ(rec.options[2]["language"], "es");
    for (const Json& o : rec.options) EXPECT_EQ(o["prompt"], Json::array());
  }
}

TEST(Recogniser, PromptHookPrimesEveryWindowAndIsPutBackAfterAFailure) {
  struct Case {
    const char* name;
    std::optional<size_t> fail_at;
    std::optional<std::string> prompt;
    size_t windows;
  } cases[] = {
      {"prompt in every window", std::nullopt, "Ana, Bob", 4},
      {"no prompt: nothing added", std::nullopt, std::nullopt, 4},
      {"failing in the third window", 2, "Ana", 3},
  };
  for (const auto& c : cases) {
    ScriptedRecogniser rec;
    BarLog bar;
    rec.module().set_progress_bar(recording(bar));
    // What the job does around the call.
    rec.module().set_decoding_options(PromptEveryWindow(detail::decoding_options(rec.module())));
    rec.fail_at = c.fail_at;
    auto audio = seconds_of_audio(100.0);
    bool failed = false;
    try {
      rec.transcribe(audio, {"model", "en", c.prompt});
    } catch (const RecogniserError&) {
      failed = true;
    }
    rec.module().set_decoding_options(detail::decoding_options(rec.module()));

    EXPECT_EQ(failed, c.fail_at.has_value()) << c.name;
    EXPECT_EQ(bar.alive, 0) << c.name;  // the progress object is gone either way
    ASSERT_EQ(rec.options.size(), c.windows) << c.name;
    Json want = c.prompt ? ScriptedRecogniser::tokens(*c.prompt) : Json::array();
    for (const Json& o : rec.options) EXPECT_EQ(o["prompt"], want) << c.name;
    EXPECT_EQ(rec.module().decoding_options().target<PromptEveryWindow>(), nullptr) << c.name;
  }
}

TEST(Recogniser, TheRecogniserCanBeReplacedForTests) {
  Recogniser& whisper = recogniser();
  ScriptedRecogniser rec;
  set_recogniser(&rec);
  EXPECT_EQ(&recogniser(), &rec);
  set_recogniser(nullptr);
  EXPECT_EQ(&recogniser(), &whisper);
}

class RecogniserProgressTest : public testing::EngineTest {
 protected:
  void TearDown() override {
    detail::WhisperBar::set_sid(std::nullopt);
    EngineTest::TearDown();
  }
};

TEST_F(RecogniserProgressTest, WhisperBarTurnsWindowsIntoTheJobsProgress) {
  ScriptedRecogniser rec;
  detail::WhisperBar::set_sid("abc");
  detail::report("abc", {.stage = "Transcribing"});
  rec.module().set_progress_bar(detail::WhisperBar::make());
  rec.fail_at = 1;
  auto audio = seconds_of_audio(90.0);
  EXPECT_THROW(rec.transcribe(audio, {"model", "en", std::nullopt}), RecogniserError);
  Json p = get_progress("abc");
  EXPECT_EQ(p["pct"], 33.3);
  EXPECT_EQ(p["stage"], "Transcribing");

  rec.fail_at.reset();
  rec.transcribe(audio, {"model", "en", std::nullopt});
  EXPECT_EQ(get_progress("abc")["pct"], 100.0);
  EXPECT_EQ(get_progress("abc")["eta"], 0);
}

// Each pass starts where the one before it moved on to; only a model that
// crawls (a run of passes that move on by almost nothing, or more passes
// than the audio's windows can need) has its passes moved on by a third of
// a window, and the activity log says so once.
class RecogniserPassTest : public testing::EngineTest {};

TEST_F(RecogniserPassTest, PassesMoveOnByWhatTheModelReturnedUntilItCrawls) {
  constexpr size_t S = SR;
  struct Case {
    const char* name;
    double seconds;
    std::vector<size_t> advances;  // the model's advance, pass by pass, repeated; 0 is the whole window
    std::vector<size_t> first;     // the first passes' starts, in samples
    size_t last;                   // the last pass's start
    size_t passes;                 // passes in all
    const char* reason;            // the reason logged, or nullptr for none
  } cases[] = {
      {"a sound model", 95.0, {0}, {0, 30 * S, 60 * S}, 90 * S, 4, nullptr},
      {"a short pass now and then loses nothing", 95.0, {4 * S, 0, 0, 0}, {0, 4 * S, 34 * S, 64 * S}, 94 * S, 5,
       nullptr},
      {"an open segment after 4 s in every pass", 120.0, {4 * S}, {0, 4 * S, 8 * S, 12 * S}, 116 * S, 30, nullptr},
      {"two short passes are no run", 60.0, {S / 2, S / 2, 10 * S}, {0, S / 2, S, 11 * S, 23 * S / 2, 12 * S},
       56 * S, 18, nullptr},
      {"20 ms a pass", 120.0, {S / 50}, {0, S / 50, 2 * S / 50, 2 * S / 50 + 10 * S}, 2 * S / 50 + 110 * S, 14,
       "short passes"},
      // 0.02 s and 1.5 s in turn: never three short passes in a row, but
      // the budget of ten passes a window and four spare (44) runs out.
      {"crawling in turns", 120.0, {S / 50, 3 * S / 2}, {0, S / 50, S / 50 + 3 * S / 2}, 22 * (S / 50 + 3 * S / 2) + 80 * S,
       53, "pass budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecogniserModule module(testing::scripted_options);
    std::vector<size_t> starts;
    const size_t told_before = log_events("recogniser_crawling").size();
    const Json result = detail::decode_windows(
        module, static_cast<size_t>(c.seconds * SR), Json::array(), "en", [&](size_t offset, size_t length, const Json&) {
          detail::DecodedWindow w;
          w.advance = std::min(c.advances[starts.size() % c.advances.size()], length);
          starts.push_back(offset);
          return w;
        });
    EXPECT_TRUE(result["segments"].empty());
    ASSERT_GE(starts.size(), c.first.size());
    EXPECT_EQ(std::vector<size_t>(starts.begin(), starts.begin() + static_cast<long>(c.first.size())), c.first);
    EXPECT_EQ(starts.back(), c.last);
    EXPECT_EQ(starts.size(), c.passes);
    const std::vector<Json> told = log_events("recogniser_crawling");
    if (!c.reason) {
      EXPECT_EQ(told.size(), told_before);
    } else {
      ASSERT_EQ(told.size(), told_before + 1);
      EXPECT_EQ(told.back()["reason"], c.reason);
    }
  }
}

}  // namespace
}  // namespace velatone::engine
