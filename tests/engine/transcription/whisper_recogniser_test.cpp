// The whisper.cpp recogniser with whisper.cpp's own test model, which loads
// and decodes nothing: enough to run the real load, window and progress path.
#include "engine/transcription/whisper_recogniser.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/transcription/model_download.h"
#include "engine/transcription/recogniser_hooks.h"
#include "support/temp_dir.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

fs::path test_model() {
  fs::path shared = testing::shared_dir();
  return shared.empty() ? fs::path() : shared / "models" / "for-tests-ggml-tiny.bin";
}

// The samples of a 16-bit PCM WAV file, scaled to [-1, 1].
std::vector<float> read_wav(const fs::path& file) {
  std::string bytes = testing::read_text(file);
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      std::vector<float> out(size / 2);
      for (size_t i = 0; i < out.size(); ++i) {
        int16_t v = 0;
        std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
        out[i] = static_cast<float>(v) / 32768.0f;
      }
      return out;
    }
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << "no data chunk in " << file;
  return {};
}

class WhisperRecogniserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model = test_model();
    if (model.empty() || !fs::exists(model)) GTEST_SKIP() << "the shared test model is absent";
  }
  fs::path model;
};

// Records each window's built options and the progress the recogniser reports.
struct Watch {
  std::vector<Json> options;
  std::vector<long> totals;
  long done = 0;
};

void watch(Recogniser& rec, Watch& w) {
  struct Bar : ProgressBar {
    explicit Bar(Watch& w) : w(w) {}
    void update(long units) override { w.done += units; }
    Watch& w;
  };
  rec.module().set_progress_bar([&w](long total) {
    w.totals.push_back(total);
    return std::make_unique<Bar>(w);
  });
  rec.module().set_decoding_options(detail::PromptEveryWindow([&w](Json named) {
    Json built = detail::whisper_decoding_options(std::move(named));
    w.options.push_back(built);
    return built;
  }));
}

TEST_F(WhisperRecogniserTest, RunsEveryWindowOfRealAudioAndFindsNoWordsWithTheTestModel) {
  std::vector<float> jfk = read_wav(testing::shared_dir() / "fixtures" / "jfk.wav");
  ASSERT_EQ(jfk.size(), 176000u);
  TempDir folder;
  fs::copy_file(model, folder.path() / "ggml-large-v3-turbo.bin");
  struct Case {
    std::string location;
    std::optional<std::string> language;
    int copies;      // of the 11 s recording
    size_t windows;  // of up to 30 s
  } cases[] = {
      {model.string(), "en", 6, 3},
      {folder.path().string(), std::nullopt, 3, 2},
  };
  WhisperRecogniser rec;
  for (const auto& c : cases) {
    std::vector<float> audio;
    for (int i = 0; i < c.copies; ++i) audio.insert(audio.end(), jfk.begin(), jfk.end());
    Watch w;
    watch(rec, w);
    Json res = rec.transcribe(audio, {c.location, c.language, "Velatone, Ana Ortiz"});
    EXPECT_EQ(res, Json({{"segments", Json::array()}})) << c.location;
    ASSERT_EQ(w.options.size(), c.windows) << c.location;
    for (const Json& o : w.options) {
      EXPECT_FALSE(o["prompt"].empty()) << "every window is primed";
      EXPECT_EQ(o["prompt"], w.options[0]["prompt"]);
      EXPECT_EQ(o["word_timestamps"], true);
    }
    if (c.language) {
      for (const Json& o : w.options) EXPECT_EQ(o["language"], *c.language);
    } else {
      EXPECT_TRUE(w.options[0]["language"].is_null());
      EXPECT_TRUE(w.options[1]["language"].is_string()) << "the detected language is kept";
    }
    EXPECT_EQ(w.totals, std::vector<long>{1100 * c.copies});
    EXPECT_EQ(w.done, 1100 * c.copies);
  }
}

TEST_F(WhisperRecogniserTest, ModelsThatCannotBeHadAndBadRequestsFailClearly) {
  TempDir dir;
  fs::create_directories(dir.path() / "empty");
  testing::write_text(dir.path() / "broken" / "model.bin", "not a model at all");
  std::vector<float> audio(16000, 0.0f);
  struct Case {
    std::string location;
    std::optional<std::string> language;
    const char* message;
  } cases[] = {
      {(dir.path() / "missing").string(), "en", "No speech model at"},
      {(dir.path() / "empty").string(), "en", "No ggml model file"},
      {(dir.path() / "broken").string(), "en", "Could not load the speech model"},
      {model.string(), "xx", "Unknown language code \"xx\""},
  };
  WhisperRecogniser rec;
  for (const auto& c : cases) {
    try {
      rec.transcribe(audio, {c.location, c.language, std::nullopt});
      ADD_FAILURE() << c.location << " did not fail";
    } catch (const RecogniserError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(WhisperWords, TokensMakeWordsAtLeadingSpaces) {
  using detail::TokenPiece;
  struct Case {
    const char* name;
    std::vector<TokenPiece> tokens;
    Json want;  // [word, start, end] per word
  } cases[] = {
      {"space starts a word, punctuation joins",
       {{" And", 0, 20}, {" so", 20, 35}, {",", 35, 36}, {" my", 40, 50}},
       {{" And", 0.0, 0.2}, {" so,", 0.2, 0.36}, {" my", 0.4, 0.5}}},
      {"the first token starts a word without a space", {{"Hel", 10, 20}, {"lo", 20, 30}, {" you", 30, 40}},
       {{"Hello", 0.1, 0.3}, {" you", 0.3, 0.4}}},
      {"a character split across tokens", {{" caf\xc3", 0, 10}, {"\xa9", 10, 12}, {" ol\xc3\xa9", 20, 30}},
       {{" caf\u00e9", 0.0, 0.12}, {" ol\u00e9", 0.2, 0.3}}},
      {"a broken character left over", {{" a\xe2\x82", 0, 10}, {" b", 10, 20}},
       {{" a\ufffd", 0.0, 0.1}, {" b", 0.1, 0.2}}},
      {"empty tokens are skipped", {{"", 0, 5}, {" x", 5, 9}, {"", 9, 9}}, {{" x", 0.05, 0.09}}},
      {"an end before the start is raised to it", {{" y", 50, 40}}, {{" y", 0.5, 0.5}}},
      {"no tokens", {}, Json::array()},
  };
  for (const auto& c : cases) {
    Json got = detail::words_from_tokens(c.tokens, 0.0);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]["word"], c.want[i][0]) << c.name;
      EXPECT_NEAR(got[i]["start"].get<double>(), c.want[i][1].get<double>(), 1e-9) << c.name;
      EXPECT_NEAR(got[i]["end"].get<double>(), c.want[i][2].get<double>(), 1e-9) << c.name;
    }
  }
  // Times are moved by the window's start.
  Json moved = detail::words_from_tokens({{" z", 100, 150}}, 30.0);
  EXPECT_DOUBLE_EQ(moved[0]["start"].get<double>(), 31.0);
  EXPECT_DOUBLE_EQ(moved[0]["end"].get<double>(), 31.5);
}

TEST(WhisperWords, NextWindowStartsAfterTheLastWholeSegment) {
  struct Case {
    bool slice_done;
    int segments;
    int64_t last_end;
    size_t want;
  } cases[] = {
      {true, 3, 2500, 0},       // whisper.cpp would have gone past the window: take it whole
      {false, 3, 2500, 400000}, // last segment cut off: start again where the whole ones end
      {false, 0, 0, 0},         // nothing decoded: skip the window
      {false, 2, 0, 0},         // no progress at all would loop forever: take it whole
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::window_advance(c.slice_done, c.segments, c.last_end), c.want)
        << c.slice_done << " " << c.segments << " " << c.last_end;
}

TEST(WhisperDecodingOptions, FillsDefaultsAndRefusesWhatItDoesNotKnow) {
  Json defaults = {{"language", nullptr}, {"prompt", Json::array()}, {"word_timestamps", true}};
  EXPECT_EQ(detail::whisper_decoding_options(Json::object()), defaults);
  EXPECT_EQ(detail::whisper_decoding_options(nullptr), defaults);
  Json given = {{"prompt", {1, 2}}, {"language", "es"}, {"word_timestamps", false}};
  Json built = detail::whisper_decoding_options(given);
  EXPECT_EQ(built["prompt"], Json({1, 2}));
  EXPECT_EQ(built["language"], "es");
  EXPECT_EQ(built["word_timestamps"], false);
  EXPECT_EQ(detail::whisper_decoding_options({{"prompt", nullptr}})["prompt"], Json::array());

  const char* bad[] = {
      R"({"temperature": 0.5})", R"({"prompt": "text"})",        R"({"prompt": [1, "a"]})",
      R"({"language": 3})",      R"({"word_timestamps": "yes"})", R"([1])",
  };
  for (const char* b : bad)
    EXPECT_THROW(detail::whisper_decoding_options(Json::parse(b)), std::invalid_argument) << b;
}

}  // namespace
}  // namespace velatone::engine
