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

}  // namespace
}  // namespace velatone::engine
