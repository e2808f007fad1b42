// The whisper.cpp recogniser with whisper.cpp's own test model made whole
// with zero weights, which loads and decodes nothing: enough to run the real
// load, window and progress path.
#include "engine/transcription/whisper_recogniser.h"

#include <gtest/gtest.h>

#include <whisper.h>

#include <algorithm>
#include <cstring>

#include "engine/transcription/model_download.h"
#include "engine/transcription/recogniser_hooks.h"
#include "support/ggml_model.h"
#include "support/stand_in_models.h"
#include "support/temp_dir.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// May give an empty path or one that does not exist, so each user checks both before opening the
// file and skips the test otherwise.
fs::path test_model() { return testing::zero_tiny_model(); }

// The samples of a 16-bit PCM WAV file, scaled to [-1, 1].
std::vector<float> read_wav(const fs::path& file) {
  // Walks the RIFF chunks until it meets "data", so extra chunks before the samples do no harm.
  // The samples are taken as they stand: neither the format chunk nor the sample rate is looked
  // at.
  std::string bytes = testing::read_text(file);
  // The first 12 bytes are "RIFF", a size and "WAVE"; the first chunk starts right after them.
  size_t at = 12;
  // A chunk header is a 4-byte name and a 4-byte size, so the walk ends once fewer than 8 bytes
  // are left.
  while (at + 8 <= bytes.size()) {
    uint32_t size = 0;
    // memcpy because the size may lie at an unaligned address. WAV stores it low byte first, so
    // the plain copy needs a little-endian machine, as does the sample copy below.
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      std::vector<float> out(size / 2);
      for (size_t i = 0; i < out.size(); ++i) {
        int16_t v = 0;
        std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
        // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
        out[i] = static_cast<float>(v) / 32768.0f;
      }
      return out;
    }
    // RIFF pads a chunk of odd size with one byte that its size does not count: a size of 5 moves
    // on by 8 + 5 + 1 = 14. Without the padding step, every later header would be read one byte
    // off.
    at += 8 + size + (size & 1);
  }
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // and an empty vector returned for the caller to notice.
  ADD_FAILURE() << "no data chunk in " << file;
  return {};
}

// Tests in this fixture need the model file. A skip raised in SetUp keeps the test body from
// running, so the bodies can use the model path without checking it again.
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
  // One entry per pass, in the order the passes ran, so its size is also the number of passes.
  std::vector<Json> options;
  // One entry for each progress object made, which the tests expect to be one per transcribe call.
  std::vector<long> totals;
  // The sum of the updates, each of which is an increment and not a position.
  long done = 0;
};

// Puts both hooks on the recogniser's module. They hold the Watch by reference, so it must live
// through every transcribe call made with them; calling this again with a new Watch replaces both.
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
  // The recording function sits inside PromptEveryWindow, so it sees the options after the prompt
  // has been put in. Wrapped the other way round, it would miss what the hook adds to later
  // windows.
  rec.module().set_decoding_options(detail::PromptEveryWindow([&w](Json named) {
    // The real builder runs before the copy is kept, so defaults the caller did not name, such as
    // a null language, are in the record as well.
    Json built = detail::whisper_decoding_options(std::move(named));
    w.options.push_back(built);
    return built;
  }));
}

TEST_F(WhisperRecogniserTest, RunsEveryWindowOfRealAudioAndFindsNoWordsWithTheTestModel) {
  std::vector<float> jfk = read_wav(testing::shared_dir() / "fixtures" / "jfk.wav");
  // 11 s at 16000 samples a second. The window and progress counts below rest on this length, so a
  // wrong fixture stops the test here.
  ASSERT_EQ(jfk.size(), 176000u);
  TempDir folder;
  // The last two cases name only the folder, so the recogniser has to find the .bin file inside
  // it; the first case names the file itself.
  fs::copy_file(model, folder.path() / "ggml-large-v3-turbo.bin");
  struct Case {
    std::string location;
    std::optional<std::string> language;
    // Six copies make 66 s, cut into windows of 30, 30 and 6 s; three make 33 s, cut into 30 and 3
    // s.
    int copies;      // of the 11 s recording
    size_t windows;  // of up to 30 s
  } cases[] = {
      {model.string(), "en", 6, 3},
      {folder.path().string(), std::nullopt, 3, 2},
      {folder.path().string(), "auto", 3, 2},
  };
  // Shared by all cases, so it has to go from one model location to another between the first two
  // and be used again with the same location in the third.
  WhisperRecogniser rec;
  for (const auto& c : cases) {
    std::vector<float> audio;
    for (int i = 0; i < c.copies; ++i) audio.insert(audio.end(), jfk.begin(), jfk.end());
    Watch w;
    // The previous case's Watch is gone by now; installing the hooks anew before transcribing
    // keeps the recogniser from calling into it.
    watch(rec, w);
    Json res = rec.transcribe(audio, {c.location, c.language, "Velatone, Ana Ortiz"});
    // An exact comparison: with no words found, the result still has its "segments" key, holding
    // an empty array.
    EXPECT_EQ(res, Json({{"segments", Json::array()}})) << c.location;
    ASSERT_EQ(w.options.size(), c.windows) << c.location;
    for (const Json& o : w.options) {
      EXPECT_FALSE(o["prompt"].empty()) << "every window is primed";
      // A prompt given only to the first window, or one that grew with the decoded text, would
      // differ here.
      EXPECT_EQ(o["prompt"], w.options[0]["prompt"]);
      EXPECT_EQ(o["word_timestamps"], true);
    }
    // No language and "auto" share the other branch, since both ask for detection.
    if (c.language && *c.language != "auto") {
      for (const Json& o : w.options) EXPECT_EQ(o["language"], *c.language);
    } else {
      // The first window is built before anything has been detected, so its language is null. Both
      // cases that come here have two windows, so index 1 exists.
      EXPECT_TRUE(w.options[0]["language"].is_null());
      EXPECT_TRUE(w.options[1]["language"].is_string()) << "the detected language is kept";
    }
    // Progress counts units of 160 samples, 10 ms each: 176000 / 160 = 1100 per copy, so six
    // copies give 6600. The total is announced once, not once per window.
    EXPECT_EQ(w.totals, std::vector<long>{1100 * c.copies});
    // The updates have to add up to the announced total, with the short last window counted at its
    // own length.
    EXPECT_EQ(w.done, 1100 * c.copies);
  }
}

// Each pass starts where whisper.cpp stopped keeping tokens, and a window's
// third pass decodes a whole window. The script model closes its last
// segment at 28 s and ends, so each pass takes its window whole. A model
// that leaves every pass's second segment open ("<|0.00|> Good morning ...
// budget.<|4.00|><|4.00|> The numbers ... late.") moves on by 4 s; one
// whose every pass ends 20 ms into its window ("<|0.00|> Hello.<|0.02|>
// <|0.02|>") by 20 ms; one that closes at 0.62 s, as over quiet audio, and
// leaves "After the quiet." open, by 0.62 s. Each window's third pass
// decodes its window whole and keeps the open text too, so the kept
// segments run from the start to the end with no gap, in at most three
// times the script model's passes.
TEST_F(WhisperRecogniserTest, EachPassStartsWhereTheModelStoppedAndAWindowsThirdTakesItWhole) {
  const std::string morning = " Good morning everyone, let us start with the budget.";
  const std::string numbers = " The numbers look fine but the order was late.";
  // A start in seconds of the whole audio, not of the window, with the text's leading space kept.
  struct Piece {
    double start;
    std::string text;
  };
  struct Case {
    const char* name;
    fs::path model;
    std::vector<Piece> pieces;  // the segments' starts and texts
    bool joined;                // each segment starts where the one before ends
  };
  std::vector<Piece> script, open, step, early;
  // One window's segments as the script model writes them. The last one closes at 28 s, which
  // leaves 2 s before the next window's first segment; that is why this case is not marked as
  // joined.
  const Piece script_window[] = {{0, morning},
                                 {4, numbers},
                                 {9, " I can call the supplier this afternoon."},
                                 {14, " Please send a short summary to the team."},
                                 {19, " The printer on the second floor is broken."},
                                 {24, " See you next week."}};
  // A pass that takes its window whole moves on by 30 s, so 120 s need four passes and give 4 * 6
  // = 24 segments.
  for (double at : {0.0, 30.0, 60.0, 90.0})
    for (const Piece& p : script_window) script.push_back({at + p.start, p.text});
  // Passes at 0, 4, 8 (whole), 38, 42, 46 (whole), 76, 80, 84 (whole), 114, 118.
  for (double at : {0.0, 4.0, 8.0, 38.0, 42.0, 46.0, 76.0, 80.0, 84.0, 114.0, 118.0}) {
    // Each pass keeps its closed first segment. The next pass starts 4 s on, except after a whole
    // window, which moves on by 30 s: 8 + 30 = 38.
    open.push_back({at, morning});
    // Only the whole-window passes keep the text left open after 4 s; in the others it is dropped
    // and that audio is decoded again by the next pass.
    if (at == 8.0 || at == 46.0 || at == 84.0) open.push_back({at + 4, numbers});
  }
  // Passes at 0, 0.02 and 0.04 (whole), and so on from 30.04 s.
  for (int w = 0; w < 4; ++w)
    for (double at : {0.0, 0.02, 0.04}) step.push_back({30.04 * w + at, " Hello."});
  // Passes at 0, 0.62 and 1.24 (whole), and so on from 31.24 s.
  for (int w = 0; w < 4; ++w) {
    // Two short passes of 0.62 s bring the third to 1.24 s. It takes 30 s, so each group of three
    // covers 31.24 s.
    for (double at : {0.0, 0.62, 1.24}) early.push_back({31.24 * w + at, " Hello."});
    // The open segment begins where the third pass's first one closed, 1.24 + 0.62 = 1.86 s into
    // the group. In the last group it starts at 93.72 + 1.86 = 95.58 s and runs to the end of the
    // audio at 120 s.
    early.push_back({31.24 * w + 1.86, " After the quiet."});
  }
  // The script model has to stay first: its number of passes is the measure the others are held
  // to.
  const Case cases[] = {
      {"the script model", testing::stand_in_model("script-whisper.bin"), script, false},
      {"open segment", testing::open_segment_model(), open, false},
      {"20 ms a pass", testing::step_model(), step, false},
      {"0.62 s a pass", testing::early_close_model(), early, true},
  };
  std::vector<float> jfk = read_wav(testing::shared_dir() / "fixtures" / "jfk.wav");
  std::vector<float> audio;
  while (audio.size() < 120 * SR) audio.insert(audio.end(), jfk.begin(), jfk.end());
  // Eleven copies of 11 s make 121 s; the cut to exactly 120 s is what the expected starts and the
  // progress total are worked out from.
  audio.resize(120 * SR);
  // Zero means not measured yet; the first case sets it.
  size_t sound = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.model.empty());
    // A new recogniser per case, so the work counts read further down belong to this model alone.
    WhisperRecogniser rec;
    Watch w;
    watch(rec, w);
    const Json res = rec.transcribe(audio, {c.model.string(), "en", std::nullopt});
    // An assertion rather than an expectation, because the loop below reads both lists by the same
    // index.
    ASSERT_EQ(res["segments"].size(), c.pieces.size()) << res.dump();
    // The end of the segment before, in seconds. It starts at 0, so a joined case must also begin
    // at the very start of the audio.
    double heard = 0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const Json& segment = res["segments"][i];
      EXPECT_EQ(segment["text"], c.pieces[i].text) << segment.dump();
      EXPECT_NEAR(segment["start"].get<double>(), c.pieces[i].start, 1e-6) << segment.dump();
      if (c.joined) EXPECT_NEAR(segment["start"].get<double>(), heard, 1e-6) << "a gap before " << segment.dump();
      heard = segment["end"].get<double>();
    }
    // With no gap between segments, reaching 120 s here proves that the whole recording lies
    // inside some segment.
    if (c.joined) EXPECT_NEAR(heard, 120.0, 1e-6);
    // A pass may count only what it moved on by, not the window it was given. At 20 ms a pass,
    // three groups give 2 + 2 + 3000 = 3004 units each and the last 2 + 2 + 2984, which makes
    // 12000.
    EXPECT_EQ(w.done, 12000);
    // The options are built once per pass, so the recogniser's own count has to match the recorded
    // list.
    EXPECT_EQ(rec.last_work().passes, w.options.size());
    // Attempts count every decoding try, retries included, so equality with the passes means each
    // one succeeded at the first try.
    EXPECT_EQ(rec.last_work().attempts, w.options.size()) << "no retry at a higher temperature";
    if (sound == 0) {
      sound = w.options.size();
      EXPECT_EQ(sound, 4u);
    } else {
      // The bound is 3 * 4 = 12. The open-segment model needs 11 passes; the other two need all
      // 12.
      EXPECT_LE(w.options.size(), 3 * sound);
    }
  }
}

// A copy of the ggml model `from` at `to` with the header's 32-bit field
// `index` (0 is the magic number) set to `value`.
void copy_with_header_field(const fs::path& from, const fs::path& to, int index, int32_t value) {
  std::string bytes = testing::read_text(from);
  // Writes the value low byte first, the order in which ggml files keep it. Field 11 starts at
  // byte 44, and the value 5 becomes 05 00 00 00. The cast to unsigned comes before the shift so
  // that a negative value is shifted as plain bits.
  for (int i = 0; i < 4; ++i) bytes[4 * index + i] = static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xff);
  testing::write_text(to, bytes);
}

TEST_F(WhisperRecogniserTest, ModelsThatCannotBeHadAndBadRequestsFailClearly) {
  TempDir dir;
  // A folder that exists but holds no .bin file gives a different message from a path that does
  // not exist at all.
  fs::create_directories(dir.path() / "empty");
  testing::write_text(dir.path() / "broken" / "model.bin", "not a model at all");
  // whisper.cpp would stop the process on these two.
  const fs::path f32 = dir.path() / "f32" / "model.bin";
  const fs::path unknown_type = dir.path() / "unknown" / "model.bin";
  // Field 11 is the weight type. Nothing else in these two copies differs from the working test
  // model, so the refusal can only come from that field.
  copy_with_header_field(model, f32, 11, 0);
  copy_with_header_field(model, unknown_type, 11, 5);
  std::vector<float> audio(16000, 0.0f);
  struct Case {
    std::string location;
    std::optional<std::string> language;
    // A part of the message, not all of it, so the entries can leave out what surrounds the cause.
    std::string message;
  } cases[] = {
      {(dir.path() / "missing").string(), "en", "No speech model at " + (dir.path() / "missing").string() + "."},
      {(dir.path() / "empty").string(), "en", "No ggml model file (.bin) in " + (dir.path() / "empty").string() + "."},
      {(dir.path() / "broken").string(), "en", "Could not load the speech model"},
      {f32.string(), "en", ": its weights are all 32-bit floats, which whisper.cpp cannot decode with"},
      {unknown_type.string(), "en", ": its weight type (ftype 5) is not one whisper.cpp knows"},
      {model.string(), "xx", "Unknown language code \"xx\""},
  };
  // One recogniser goes through all the cases, so a failed load must leave it usable: the last
  // case names the working model after five refusals.
  WhisperRecogniser rec;
  for (const auto& c : cases) {
    try {
      rec.transcribe(audio, {c.location, c.language, std::nullopt});
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test as well, so each failure has to arrive as a RecogniserError.
      ADD_FAILURE() << c.location << " did not fail";
    } catch (const RecogniserError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Covers tokens that carry only a start and an end, in hundredths of a second. A word takes its
// first token's start and its last token's end: " so" at 20 to 35 and "," at 35 to 36 make " so,"
// from 0.2 to 0.36.
TEST(WhisperWords, TokensMakeWordsAtLeadingSpaces) {
  using detail::TokenPiece;
  struct Case {
    const char* name;
    // Token texts are raw bytes and may stop inside a UTF-8 character. The bytes are joined before
    // they are checked, so a split letter comes out whole, while one that is never completed
    // becomes U+FFFD.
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
    // Stops before the loop on a wrong number of words, since the loop indexes the expected list
    // by the result's size.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]["word"], c.want[i][0]) << c.name;
      EXPECT_NEAR(got[i]["start"].get<double>(), c.want[i][1].get<double>(), 1e-9) << c.name;
      EXPECT_NEAR(got[i]["end"].get<double>(), c.want[i][2].get<double>(), 1e-9) << c.name;
    }
  }
  // Times are moved by the window's start.
  Json moved = detail::words_from_tokens({{" z", 100, 150}}, 30.0);
  // 100 hundredths are 1.0 s into the window, and a window starting at 30 s puts that at 31.0 s of
  // the audio.
  EXPECT_DOUBLE_EQ(moved[0]["start"].get<double>(), 31.0);
  EXPECT_DOUBLE_EQ(moved[0]["end"].get<double>(), 31.5);
}

// The fourth number of a token is its aligned start, with -1 for none. Where every token has one,
// a word starts at its first token's and ends at the next word's, so the 40 of "," plays no part.
// The last word ends at its own token's end, raised to its start if earlier: " my" starts at 52
// and its end of 50 becomes 52.
TEST(WhisperWords, AlignedTokenStartsGiveTheWordTimesWhenEveryTokenHasOne) {
  using detail::TokenPiece;
  struct Case {
    const char* name;
    // In the last case a single -1 turns alignment off for the whole list, so " And" starts at 0
    // and not at its aligned 4. Mixing the two kinds of time could put words out of order.
    std::vector<TokenPiece> tokens;
    Json want;  // [word, start, end] per word
  } cases[] = {
      {"aligned: a word runs to the next word's start, the last to its own end",
       {{" And", 0, 20, 4}, {" so", 20, 35, 31}, {",", 35, 36, 40}, {" my", 40, 50, 52}},
       {{" And", 0.04, 0.31}, {" so,", 0.31, 0.52}, {" my", 0.52, 0.52}}},
      {"aligned start after the heuristic end: never ends before it starts",
       {{" a", 0, 10, 5}, {" b", 10, 60, 70}},
       {{" a", 0.05, 0.7}, {" b", 0.7, 0.7}}},
      {"one token without an aligned time: the heuristic times for all",
       {{" And", 0, 20, 4}, {" so", 20, 35, -1}},
       {{" And", 0.0, 0.2}, {" so", 0.2, 0.35}}},
  };
  for (const auto& c : cases) {
    // A window start of 10 s rather than 0 shows that aligned times are moved by it too.
    Json got = detail::words_from_tokens(c.tokens, 10.0);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i]["word"], c.want[i][0]) << c.name;
      EXPECT_NEAR(got[i]["start"].get<double>(), 10.0 + c.want[i][1].get<double>(), 1e-9) << c.name;
      EXPECT_NEAR(got[i]["end"].get<double>(), 10.0 + c.want[i][2].get<double>(), 1e-9) << c.name;
    }
  }
}

// Token ids as a multilingual model numbers them: text below EOT, the
// timestamp 0.00 at BEG, one more per 20 ms.
constexpr int32_t EOT = 50257, BEG = 50364;
// Stands for any piece of text; what matters is that it lies below EOT.
constexpr int32_t TEXT = 1000;
// The 0.5 rounds to the nearest step, because a product such as 0.62 * 50 need not come out as
// exactly 31. at(27) is 50364 + 1350 = 51714.
constexpr int32_t at(double seconds) { return BEG + static_cast<int32_t>(seconds * 50 + 0.5); }

// A frame is 10 ms and a timestamp step two frames, so ending on 27 s means 2 * 1350 = 2700
// frames. A lone timestamp straight after text closes the window instead, which gives 3000 frames,
// or all that is left if that is less: 1200 in the short piece.
TEST(WhisperWindows, WhisperCppMovesOnToTheLastTimestampUnlessItEndsOnOneAfterText) {
  struct Case {
    const char* name;
    std::vector<int32_t> tokens;
    // The frames given to whisper.cpp. 3100 is a 30 s window with one second beyond it, and the
    // result still stays within 3000.
    int seek_end;
    int want;  // frames
  } cases[] = {
      {"nothing decoded", {}, 3100, 3000},
      {"only the opening 0.00", {at(0)}, 3100, 3000},
      {"text, then a single timestamp: the whole window", {at(0), TEXT, at(27)}, 3100, 3000},
      {"the same in a short last piece", {at(0), TEXT, at(9)}, 1200, 1200},
      {"ends on two timestamps: the last one", {at(0), TEXT, at(26), at(27)}, 3100, 2700},
      {"a pair after whole segments", {at(0), TEXT, at(5), at(5), TEXT, TEXT, at(27), at(27)}, 3100, 2700},
      {"text after the pair does not count", {at(0), TEXT, at(26), at(27), TEXT}, 3100, 2700},
      {"text after a single timestamp does not count", {at(0), TEXT, at(26), TEXT, TEXT}, 3100, 3000},
      {"a special token before a single timestamp counts as text", {at(0), EOT + 2, at(12)}, 3100, 3000},
      {"timestamps only", {at(0), at(12)}, 3100, 1200},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::seek_delta_after(c.tokens, BEG, c.seek_end), c.want) << c.name;
}

TEST(WhisperWindows, AWindowDecodedWholeIsSplitWhereTheModelPutItsTimestamps) {
  using detail::SegmentToken;
  // Leaves the aligned start out, so words made from these tokens get their times by spreading.
  auto text = [](const char* bytes, int64_t t0, int64_t t1) { return SegmentToken{TEXT, {bytes, t0, t1}}; };
  // The time is in the token's id alone; the piece carries no text and zero times.
  auto stamp = [](double seconds) { return SegmentToken{at(seconds), {"", 0, 0}}; };
  const SegmentToken end_of_text{EOT, {"", 0, 0}};
  struct Case {
    const char* name;
    std::vector<SegmentToken> tokens;
    // Used only for text that comes before any timestamp. In the first case after the
    // nothing-special ones it equals the opening timestamp and so makes no difference.
    double start;  // whisper.cpp's start of the one segment, seconds of the window
    Json want;     // [start, end, text] per segment, seconds of the window
  } cases[] = {
      {"closed, then left open to the window's end",
       {stamp(0), text(" Hi.", 0, 50), stamp(0.62), stamp(0.62), text(" After", 70, 300), text(" that.", 300, 400),
        end_of_text},
       0.0,
       {{0.0, 0.62, " Hi."}, {0.62, 30.0, " After that."}}},
      {"closed on a single timestamp", {stamp(1), text(" Hi.", 100, 200), stamp(2), end_of_text}, 1.0,
       {{1.0, 2.0, " Hi."}}},
      {"a pair of different times opens at the second",
       {stamp(0), text(" a", 0, 10), stamp(5), stamp(6), text(" b", 600, 700)}, 0.0,
       {{0.0, 5.0, " a"}, {6.0, 30.0, " b"}}},
      {"text before any timestamp starts at the segment's start", {text(" x", 20, 40), stamp(3), stamp(3)}, 0.2,
       {{0.2, 3.0, " x"}}},
      {"times beyond the window's end are cut to it",
       {stamp(29), text(" y", 2900, 3000), stamp(31), stamp(31), text(" z", 3100, 3200)}, 0.0,
       {{29.0, 30.0, " y"}, {30.0, 30.0, " z"}}},
      {"specials are no text", {stamp(0), SegmentToken{EOT + 2, {"[_TT_]", 0, 0}}, stamp(2), end_of_text}, 0.0,
       Json::array()},
      {"nothing", {}, 0.0, Json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window runs from 60 to 90 s, so a result left in window time would be off by 60. The end
    // of the window also closes text left open and caps timestamps past it, as 31 s is cut to 30
    // in the table.
    const Json got = detail::split_at_timestamps(c.tokens, EOT, BEG, 60.0, 60.0 + c.start, 90.0);
    ASSERT_EQ(got.size(), c.want.size()) << got.dump();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i]["start"].get<double>(), 60.0 + c.want[i][0].get<double>(), 1e-9) << got[i].dump();
      EXPECT_NEAR(got[i]["end"].get<double>(), 60.0 + c.want[i][1].get<double>(), 1e-9) << got[i].dump();
      EXPECT_EQ(got[i]["text"], c.want[i][2]);
    }
  }
  // Aligned words keep their times; others are spread over their segment
  // by their characters.
  struct Timing {
    const char* name;
    // Without alignment a segment's time is shared out by characters, leading spaces not counted:
    // "Hi" has 2 and "you." 4, so the first word gets 2/6 of 2.0 s, rounded to 0.67. With
    // alignment the last word ends at its token's 0.9 s, not at the segment's 2.0 s.
    std::vector<SegmentToken> tokens;
    Json want;  // [word, start, end], seconds of the window
  } timings[] = {
      {"aligned",
       {stamp(0), {TEXT, {" Hi", 10, 40, 12}}, {TEXT, {" you.", 40, 90, 45}}, stamp(2)},
       {{" Hi", 0.12, 0.45}, {" you.", 0.45, 0.9}}},
      {"not aligned: two characters and four",
       {stamp(0), text(" Hi", 10, 40), text(" you.", 40, 90), stamp(2), stamp(2), text(" Then", 2500, 2600)},
       {{" Hi", 0.0, 0.67}, {" you.", 0.67, 2.0}, {" Then", 2.0, 30.0}}},
      {"one token without an aligned time",
       {stamp(0), {TEXT, {" Hi", 10, 40, 12}}, text(" you.", 40, 90), stamp(2)},
       {{" Hi", 0.0, 0.67}, {" you.", 0.67, 2.0}}},
  };
  for (const Timing& t : timings) {
    SCOPED_TRACE(t.name);
    Json words = Json::array();
    // Collects the words of all the segments in order, because the second case's words are spread
    // over two segments.
    for (const Json& s : detail::split_at_timestamps(t.tokens, EOT, BEG, 60.0, 60.0, 90.0))
      for (const Json& w : s["words"]) words.push_back(w);
    ASSERT_EQ(words.size(), t.want.size()) << words.dump();
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i]["word"], t.want[i][0]);
      EXPECT_NEAR(words[i]["start"].get<double>(), 60.0 + t.want[i][1].get<double>(), 1e-9) << words[i].dump();
      EXPECT_NEAR(words[i]["end"].get<double>(), 60.0 + t.want[i][2].get<double>(), 1e-9) << words[i].dump();
    }
  }
}

// A scripted decoder that drives the trace the way whisper.cpp drives its
// callbacks for one window: progress at the top of its loop, the logits
// filter before each token of each decoder (an empty list at the start of
// every decoding pass), progress again once it has moved on.
struct ScriptedWindow {
  int seek_end = 3100;  // frames given: a 30 s window and one second more
  // Decoding passes; each a list of decoders' final token lists (the last
  // token is the one the filter never sees).
  std::vector<std::vector<std::vector<int32_t>>> passes;
  int moved = 0;  // frames whisper.cpp really moved on by
  // False leaves out the second progress call, so the trace never learns how far whisper.cpp
  // moved.
  bool came_round = true;

  // Replays the callbacks into a fresh trace and returns the frames it works out. The trace is
  // given the tokens and a whole percentage but never the moved count itself, so it has to find
  // that from the two together.
  int run(int* attempts = nullptr) const {
    detail::WindowTrace trace;
    trace.saw_progress(0);
    for (const auto& decoders : passes) {
      // The empty list is what marks a new decoding pass, and so a new attempt. A decoder is known
      // by the address of its token list, which stays the same through the pass.
      trace.saw_tokens(&decoders[0], {});  // decoder 0 starts the pass
      size_t longest = 0;
      for (const auto& t : decoders) longest = std::max(longest, t.size());
      // Step i shows each decoder's first i tokens, one decoder after another, as parallel
      // decoding does. Stopping short of the full length keeps the last token unseen, and shorter
      // decoders drop out early.
      for (size_t i = 1; i < longest; ++i) {
        for (size_t k = 0; k < decoders.size(); ++k) {
          const auto& t = decoders[k];
          if (i < t.size()) trace.saw_tokens(&t, std::vector<int32_t>(t.begin(), t.begin() + i));
        }
      }
    }
    // Integer division loses the exact frame: 2700 of 3100 is reported as 87 and 2000 as 64. That
    // is still enough to tell which of two decoders was chosen.
    if (came_round) trace.saw_progress(100 * moved / seek_end);
    if (attempts) *attempts = trace.attempts();
    return trace.seek_delta(BEG, seek_end);
  }
};

TEST(WhisperWindows, TheNextWindowStartsWhereWhisperCppsOwnLoopWouldResume) {
  // The closing EOT is the token the filter never sees, so both timestamps before it are known to
  // the trace.
  const std::vector<int32_t> quiet_to_27 = {at(0), TEXT, at(27), at(27), EOT};
  // Has a pair of timestamps at 8 s as well, so the trace has to take the last pair and not the
  // first.
  const std::vector<int32_t> speech_to_20 = {at(0), TEXT, at(8), at(8), TEXT, at(20), at(20), EOT};
  struct Case {
    const char* name;
    ScriptedWindow window;
    // In the case of the unseen last timestamp, the tokens seen end at 20 s, which would be 64
    // percent, but 82 was reported. The first frame that gives 82 is 0.82 * 3100 = 2542, just
    // short of the real 2550, so audio is repeated rather than skipped.
    size_t want;  // samples to move on; 0 for the whole window
  } cases[] = {
      {"a no-speech window that ends on timestamps at 27 s", {3100, {{quiet_to_27}}, 2700}, 27 * SR},
      {"a window that ends on two timestamps", {3100, {{speech_to_20}}, 2000}, 20 * SR},
      {"a single timestamp after text: the whole window", {3100, {{{at(0), TEXT, at(27), EOT}}}, 3000}, 0},
      {"the test model: one token, then done", {3100, {{{TEXT}}}, 3000}, 0},
      {"a retry at a higher temperature, two decoders, the second chosen",
       {3100, {{{at(0), TEXT, TEXT, TEXT}}, {speech_to_20, quiet_to_27}}, 2700}, 27 * SR},
      {"the same retry, the first chosen", {3100, {{{at(0), TEXT}}, {speech_to_20, quiet_to_27}}, 2000}, 20 * SR},
      {"a last timestamp the filter never saw: the earliest frame the progress allows",
       {3100, {{{at(0), TEXT, at(20), at(20), TEXT, at(25.5)}}}, 2550}, static_cast<size_t>(2542) * 160},
      {"whisper.cpp did not come round again", {3100, {{quiet_to_27}}, 2700, false}, 0},
  };
  for (const auto& c : cases) {
    int attempts = 0;
    // run gives frames and window_advance turns them into samples, 160 to a frame, with 0 standing
    // for the whole window.
    EXPECT_EQ(detail::window_advance(c.window.run(&attempts), 30 * SR), c.want) << c.name;
    EXPECT_EQ(attempts, static_cast<int>(c.window.passes.size())) << c.name << ": the first and each retry";
  }
  EXPECT_EQ(detail::window_advance(0, 30 * SR), 0u) << "no move would loop forever";
  // 3000 frames are the full 30 s, so the answer is the 0 that means a whole window, not 480000
  // samples.
  EXPECT_EQ(detail::window_advance(3000, 30 * SR), 0u);
  EXPECT_EQ(detail::window_advance(1000, 10 * SR), 0u) << "to the end of a short last piece";
  // One second short of the 10 s piece, so this is a real move and gives its length in samples.
  EXPECT_EQ(detail::window_advance(900, 10 * SR), 9u * SR);
}

TEST(WhisperWindows, AShortLastPieceIsPaddedToWhatWhisperCppDecodes) {
  // The value 0.5 cannot be mistaken for the zeros used as padding, so counting each value shows
  // how many samples came from the audio.
  std::vector<float> audio(45 * SR, 0.5f);
  struct Case {
    size_t offset, length;
    size_t given;  // samples handed to whisper.cpp
    size_t real;   // of them from the audio; the rest silence
  } cases[] = {
      {0, 30 * SR, 31 * SR, 31 * SR},                  // a second beyond the window
      {30 * SR, 15 * SR, 15 * SR, 15 * SR},            // the last piece as it is
      {audio.size() - 1700, 1700, 1800, 1700},         // too short for whisper.cpp: padded
      {audio.size() - 1800, 1800, 1800, 1800},         // just long enough
  };
  for (const auto& c : cases) {
    // The first window has audio after it and gets one second more. The others end with the audio,
    // so nothing can be added there but silence, and only up to 1800 samples.
    detail::WindowInput in = detail::whisper_input(audio, c.offset, c.length);
    ASSERT_EQ(in.samples.size(), c.given) << c.offset;
    // Counted apart from the zeros below; together the two counts make up the full length, so no
    // other value can be present.
    EXPECT_EQ(std::count(in.samples.begin(), in.samples.end(), 0.5f), static_cast<long>(c.real)) << c.offset;
    EXPECT_EQ(std::count(in.samples.begin(), in.samples.end(), 0.0f), static_cast<long>(c.given - c.real)) << c.offset;
  }
}

TEST(WhisperModels, TheAlignmentPresetFollowsTheModelsHeader) {
  using H = detail::GgmlHeader;
  struct Case {
    const char* name;
    // The four numbers are the vocabulary, the encoder layers, the decoder layers and the mel
    // bands. A vocabulary of 51864 marks an English-only model, and large-v3 and its turbo form
    // differ only in decoder layers, 32 against 4.
    H header;
    // Where the sizes fit no single known model, the answer is no preset. Large v1 and v2 have the
    // same sizes but different alignment heads, so guessing could give wrong word times.
    int want;
  } cases[] = {
      {"tiny", {51865, 4, 4, 80}, WHISPER_AHEADS_TINY},
      {"tiny.en", {51864, 4, 4, 80}, WHISPER_AHEADS_TINY_EN},
      {"base", {51865, 6, 6, 80}, WHISPER_AHEADS_BASE},
      {"small.en", {51864, 12, 12, 80}, WHISPER_AHEADS_SMALL_EN},
      {"medium", {51865, 24, 24, 80}, WHISPER_AHEADS_MEDIUM},
      {"large-v2: not told from v1", {51865, 32, 32, 80}, WHISPER_AHEADS_NONE},
      {"large-v3", {51866, 32, 32, 128}, WHISPER_AHEADS_LARGE_V3},
      {"large-v3-turbo", {51866, 32, 4, 128}, WHISPER_AHEADS_LARGE_V3_TURBO},
      {"something else", {51866, 20, 4, 128}, WHISPER_AHEADS_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::alignment_preset(c.header), c.want) << c.name;

  TempDir dir;
  // Starts with plausible bytes but ends long before a full header, so the reader has to report
  // nothing instead of a half-filled header.
  testing::write_text(dir.path() / "x.bin", "lmgg short");
  EXPECT_FALSE(detail::read_ggml_header(dir.path() / "x.bin"));
  EXPECT_FALSE(detail::read_ggml_header(dir.path() / "missing.bin"));
  const fs::path model = test_model();
  // The checks above need no model file and have already run; the skip leaves out only the ones
  // below.
  if (model.empty() || !fs::exists(model)) GTEST_SKIP() << "the shared test model is absent";
  auto header = detail::read_ggml_header(model);
  // Stops the test before the empty optional could be dereferenced.
  ASSERT_TRUE(header);
  EXPECT_EQ(detail::alignment_preset(*header), WHISPER_AHEADS_TINY);
}

// The header checks against whisper.cpp's own limits, from the header of
// large-v3-turbo (f16 weights) with one thing changed.
TEST(WhisperModels, AModelWhisperCppCannotRunIsNamedBeforeItLoads) {
  using H = detail::GgmlHeader;
  // The base for the cases below. It has to pass every check itself, or a case could fail for a
  // reason other than the one it changes.
  H turbo;
  turbo.n_vocab = 51866;
  turbo.n_audio_ctx = 1500;
  turbo.n_audio_state = turbo.n_text_state = 1280;
  // 1280 / 20 = 64, a whole number, as the check on attention heads requires.
  turbo.n_audio_head = turbo.n_text_head = 20;
  turbo.n_audio_layer = 32;
  turbo.n_text_ctx = 448;
  turbo.n_text_layer = 4;
  // The filter's bands have to equal the model's own, so cases that change one on purpose change
  // both unless the mismatch is the point.
  turbo.n_mels = turbo.filter_mels = 128;
  turbo.filter_bins = 201;
  turbo.ftype = 1;
  // Changes a copy, so no case can affect the base or another case.
  auto with = [&](auto change) {
    H h = turbo;
    change(h);
    return h;
  };
  struct Case {
    const char* name;
    H header;
    std::string problem;  // "" for a model whisper.cpp runs
  } cases[] = {
      {"f16", turbo, ""},
      {"q5_0 of quantisation version 2", with([](H& h) { h.ftype = 2008; }), ""},
      {"q4_k: rows of whole 256-value blocks", with([](H& h) { h.ftype = 12; }), ""},
      {"tiny.en in q8_0",
       with([](H& h) {
         // A smaller model needs several fields changed together: 384 / 6 = 64 keeps the heads
         // dividing the width, and the filter follows the 80 mel bands.
         h.n_vocab = 51864;
         h.n_audio_state = h.n_text_state = 384;
         h.n_audio_head = h.n_text_head = 6;
         h.n_mels = h.filter_mels = 80;
         h.ftype = 7;
       }),
       ""},
      {"all f32", with([](H& h) { h.ftype = 0; }),
       "its weights are all 32-bit floats, which whisper.cpp cannot decode with (use an f16 or quantised model)"},
      {"all f32 with a quantisation version", with([](H& h) { h.ftype = 2000; }),
       "its weights are all 32-bit floats, which whisper.cpp cannot decode with (use an f16 or quantised model)"},
      {"q4_1 with some f16", with([](H& h) { h.ftype = 4; }), "its weight type (ftype 4) is not one whisper.cpp knows"},
      {"a type after the last", with([](H& h) { h.ftype = 28; }),
       "its weight type (ftype 28) is not one whisper.cpp knows"},
      {"a negative type", with([](H& h) { h.ftype = -1; }), "its weight type (ftype -1) is not one whisper.cpp knows"},
      {"q4_k rows that split a block",
       with([](H& h) {
         // 384 / 256 is one and a half blocks, while the base's 1280 / 256 is exactly 5. The heads
         // change too, so that the block check is the only one that can object.
         h.n_audio_state = h.n_text_state = 384;
         h.n_audio_head = h.n_text_head = 6;
         h.ftype = 12;
       }),
       "its width (384) does not fill whole blocks of its weight type (256 values)"},
      {"halves of different widths", with([](H& h) { h.n_text_state = 1024; }),
       "its decoder width (1024) differs from its encoder width (1280)"},
      {"heads that do not divide the width", with([](H& h) { h.n_text_head = 3; }),
       "its width (1280) is not a whole multiple of its attention heads (20 and 3)"},
      {"no layers", with([](H& h) { h.n_text_layer = 0; }), "its header holds a size that is not positive (0)"},
      {"twice the published sizes",
       with([](H& h) {
         // Just inside the limits: 64 layers are exactly twice 32 and pass, while the 65 further
         // down do not. 2560 / 40 is again 64.
         h.n_audio_state = h.n_text_state = 2560;
         h.n_audio_head = h.n_text_head = 40;
         h.n_audio_layer = h.n_text_layer = 64;
         h.n_audio_ctx = 3000;
         h.n_text_ctx = 896;
       }),
       ""},
      // whisper.cpp names a language token for each beyond large-v3's.
      {"twice large-v3's vocabulary", with([](H& h) { h.n_vocab = 2 * 51866; }),
       "its vocabulary (103732 tokens) has more language tokens than whisper.cpp's 100 languages"},
      {"a text context of 31", with([](H& h) { h.n_text_ctx = 31; }),
       "its text context (31 tokens) is too small to decode; whisper.cpp needs at least 32"},
      {"65 decoder layers", with([](H& h) { h.n_text_layer = 65; }),
       "its header gives n_text_layer 65, more than twice the largest published model's 32"},
      {"a small vocabulary", with([](H& h) { h.n_vocab = 50000; }),
       "its vocabulary (50000 tokens) is smaller than whisper's (51864)"},
      {"one mel band and its filter",
       with([](H& h) { h.n_mels = h.filter_mels = 1; }),
       "its 1 mel bands are not the 80 or 128 whisper.cpp works with"},
      {"filters of other bands", with([](H& h) { h.filter_mels = 80; }),
       "its mel filters (80 bands of 201 bins) do not fit its 128 mel bands"},
      {"filters of other bins", with([](H& h) { h.filter_bins = 200; }),
       "its mel filters (128 bands of 200 bins) do not fit its 128 mel bands"},
  };
  // The whole text is compared, so when a header is refused the reason has to be the intended one,
  // and an accepted header has to give an empty string.
  for (const Case& c : cases) EXPECT_EQ(detail::ggml_model_problem(c.header), c.problem) << c.name;

  const fs::path model = test_model();
  if (model.empty() || !fs::exists(model)) GTEST_SKIP() << "the shared test model is absent";
  for (const fs::path& file : {model, testing::stand_in_model("script-whisper.bin")}) {
    // The first file was checked above; the script model may be absent on its own, and then only
    // its turn is left out.
    if (file.empty() || !fs::exists(file)) continue;
    auto header = detail::read_ggml_header(file);
    ASSERT_TRUE(header) << file;
    // Ties the checks to real files: models the other tests decode with must not be refused.
    EXPECT_EQ(detail::ggml_model_problem(*header), "") << file;
  }
}

#if defined(__x86_64__)
// The portable build keeps the vector instructions the platform check asks of
// the CPU, whatever the project's build type.
TEST(WhisperBuild, KeepsAvx2FmaAndF16c) {
  // The text lists each instruction set with 1 or 0, so a build that lost one shows it here, and
  // the full text is printed on failure.
  const std::string info = whisper_print_system_info();
  for (const char* feature : {"AVX2 = 1", "FMA = 1", "F16C = 1"})
    EXPECT_NE(info.find(feature), std::string::npos) << info;
}
#endif

// One core is always left free, and busy tasks count against that same core first: with 8 cores, 0
// or 1 busy both give 7, and 3 give 5. The result never falls below 1, even when the number of
// cores is reported as 0.
TEST(WhisperThreads, AllCoresButOneLessTheBusyOnes) {
  struct Case {
    // Both are unsigned, so 8 cores with 30 busy must not be subtracted directly; the difference
    // would wrap round to a huge count.
    unsigned cores, busy;
    int want;
  } cases[] = {
      {8, 0, 7}, {8, 1, 7}, {8, 3, 5}, {8, 7, 1}, {8, 30, 1}, {1, 0, 1}, {0, 0, 1}, {2, 0, 1}, {16, 0, 15},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::decoding_threads(c.cores, c.busy), c.want) << c.cores << " cores, " << c.busy << " busy";
}

// The number before the slash in the fourth field is the count of running tasks, this process's
// threads among them: 9 running less 4 of our own leaves 5. If our own count is the higher one,
// the answer is 0 and not a wrapped unsigned number.
TEST(WhisperThreads, BusyTasksAreOtherProcessesRunningOnes) {
  struct Case {
    const char* loadavg;
    unsigned own;  // this process's running threads
    unsigned want;
  } cases[] = {
      {"0.52 0.40 0.31 9/300 1234", 4, 5},  // our own spinning threads are not other work
      {"0.52 0.40 0.31 1/300 1234", 1, 0},  // only the caller
      {"0.52 0.40 0.31 2/300 1234", 5, 0},  // counted at different moments
      {"27.8 27.1 19.9 17/276 7246\n", 1, 16},
      {"", 0, 0},
      {"0.1 0.1 0.1 running", 0, 0},
  };
  // An empty text or one without the slash gives 0, so a load that cannot be read is treated as no
  // other work.
  for (const auto& c : cases) EXPECT_EQ(detail::other_running(c.loadavg, c.own), c.want) << c.loadavg;
}

TEST(WhisperDecodingOptions, FillsDefaultsAndRefusesWhatItDoesNotKnow) {
  // The full set of known options. Comparing whole objects also catches an extra or missing key.
  Json defaults = {{"language", nullptr}, {"prompt", Json::array()}, {"word_timestamps", true}, {"whole_window", false}};
  EXPECT_EQ(detail::whisper_decoding_options(Json::object()), defaults);
  // No options at all, given as null, counts the same as an empty object.
  EXPECT_EQ(detail::whisper_decoding_options(nullptr), defaults);
  // Each value differs from its default, so one that was ignored would show.
  Json given = {{"prompt", {1, 2}}, {"language", "es"}, {"word_timestamps", false}, {"whole_window", true}};
  Json built = detail::whisper_decoding_options(given);
  EXPECT_EQ(built["prompt"], Json({1, 2}));
  EXPECT_EQ(built["language"], "es");
  EXPECT_EQ(built["word_timestamps"], false);
  EXPECT_EQ(built["whole_window"], true);
  // A null prompt is taken as no prompt and becomes an empty array, so later code always finds an
  // array.
  EXPECT_EQ(detail::whisper_decoding_options({{"prompt", nullptr}})["prompt"], Json::array());

  // One fault each: an unknown name, a prompt that is text, a prompt with a non-number in it, a
  // language that is a number, two flags that are not true or false, and options that are not an
  // object. The 1 for whole_window shows that numbers are not taken as booleans.
  const char* bad[] = {
      R"({"temperature": 0.5})", R"({"prompt": "text"})",        R"({"prompt": [1, "a"]})",
      R"({"language": 3})",      R"({"word_timestamps": "yes"})", R"({"whole_window": 1})", R"([1])",
  };
  // All the strings are valid JSON, so the exception comes from the option checks and not from the
  // parser.
  for (const char* b : bad)
    EXPECT_THROW(detail::whisper_decoding_options(Json::parse(b)), std::invalid_argument) << b;
}

}  // namespace
}  // namespace velatone::engine
