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

// Each pass starts where the one before it moved on to. A model's pass keeps
// what it decoded up to where it moved on to; a window's third pass decodes
// a whole window and moves on by all of it, so whatever a model does, every
// second of the audio is decoded by some pass and no model takes more than
// three times the passes of one that decodes each window whole.
class RecogniserPassTest : public testing::EngineTest {
 protected:
  struct Pass {
    double start, length;
    bool whole;
  };
  struct Run {
    std::vector<Pass> passes;
    Json segments;
  };
  // The loop over `seconds` of audio with a model that moves on by
  // advance(pass, start) seconds (0: the whole window) unless the options
  // ask for the whole window, and keeps one segment "speech" over what it
  // decoded from `speech_from` on.
  static Run run(double seconds, const std::function<double(size_t, double)>& advance, double speech_from = 0) {
    RecogniserModule module(testing::scripted_options);
    Run r;
    const Json result = detail::decode_windows(
        module, static_cast<size_t>(seconds * SR), Json::array(), "en", [&](size_t offset, size_t length, const Json& o) {
          const double start = static_cast<double>(offset) / SR, window = static_cast<double>(length) / SR;
          const bool whole = o.at("whole_window").get<bool>();
          const double moved = whole ? 0 : advance(r.passes.size(), start);
          r.passes.push_back({start, window, whole});
          detail::DecodedWindow w;
          w.advance = static_cast<size_t>(std::lround(moved * SR));
          const double end = start + (moved == 0 || moved > window ? window : moved);
          if (end > speech_from) w.segments.push_back({{"start", std::max(start, speech_from)}, {"end", end}, {"text", "speech"}});
          return w;
        });
    r.segments = result["segments"];
    return r;
  }
};

TEST_F(RecogniserPassTest, EveryPassStartsWhereTheLastStoppedAndAWindowsThirdPassTakesItWhole) {
  using Model = std::function<double(size_t, double)>;
  const Model sound = [](size_t, double) { return 0.0; };
  struct Case {
    const char* name;
    double seconds;
    Model model;
    size_t passes;
    std::vector<double> whole;  // starts of the passes that took their window whole
    double speech_from = 0;     // the audio before this is quiet
  } cases[] = {
      {"a sound model", 95.0, sound, 4, {}},
      {"a segment left open now and then", 95.0, [](size_t k, double) { return k % 4 == 0 ? 4.0 : 0.0; }, 5, {}},
      {"a segment left open at 4 s in every pass", 120.0, [](size_t, double) { return 4.0; }, 11, {8, 46, 84}},
      {"20 ms a pass", 120.0, [](size_t, double) { return 0.02; }, 12, {0.04, 30.08, 60.12, 90.16}},
      {"1.1 s a pass", 120.0, [](size_t, double) { return 1.1; }, 12, {2.2, 34.4, 66.6, 98.8}},
      {"0.5 and 1.5 s in turn", 120.0, [](size_t k, double) { return k % 2 ? 1.5 : 0.5; }, 12, {2.0, 34.0, 66.0, 98.0}},
      // Where a model hears nothing, its first timestamp still comes within
      // the first second: three quiet windows, then speech.
      {"quiet windows, then speech", 120.0, [](size_t, double at) { return at < 90 ? 0.62 : 0.0; }, 10,
       {1.24, 32.48, 63.72}, 90.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t told_before = log_events("recogniser_crawling").size();
    const Run r = run(c.seconds, c.model, c.speech_from);
    ASSERT_EQ(r.passes.size(), c.passes);
    // What the passes decoded joins up: each starts where the last stopped,
    // the last reaches the end.
    double covered = 0;
    std::vector<double> whole;
    for (size_t k = 0; k < r.passes.size(); ++k) {
      const Pass& p = r.passes[k];
      EXPECT_NEAR(p.start, covered, 1e-4) << "pass " << k;
      const double moved = p.whole ? 0 : c.model(k, p.start);
      covered = p.start + (moved == 0 || moved > p.length ? p.length : moved);
      if (p.whole) whole.push_back(p.start);
    }
    EXPECT_NEAR(covered, c.seconds, 1e-4);
    ASSERT_EQ(whole.size(), c.whole.size());
    for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(whole[i], c.whole[i], 1e-4) << i;
    // Every second of the speech is in a segment the model kept.
    double heard = c.speech_from;
    for (const Json& s : r.segments) {
      EXPECT_LE(s["start"].get<double>(), heard + 1e-4) << "speech skipped before " << s.dump();
      heard = std::max(heard, s["end"].get<double>());
    }
    EXPECT_NEAR(heard, c.seconds, 1e-4);
    // At most three times a sound model's passes over the same audio.
    EXPECT_LE(r.passes.size(), 3 * run(c.seconds, sound).passes.size());
    const std::vector<Json> told = log_events("recogniser_crawling");
    if (c.whole.empty()) {
      EXPECT_EQ(told.size(), told_before);
    } else {
      ASSERT_EQ(told.size(), told_before + 1) << "told once";
      EXPECT_EQ(told.back()["reason"], "short passes");
      EXPECT_EQ(told.back()["passes"], 2);
      EXPECT_NEAR(told.back()["seconds"].get<double>(), c.whole[0], 1e-4);
      EXPECT_EQ(told.back()["window_start"], 0.0);
    }
  }
}

}  // namespace
}  // namespace velatone::engine
