// The speech model's layout walked before whisper.cpp reads it: every size
// after the header either fits the file or names the damage.
#include "engine/transcription/ggml_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "support/ggml_model.h"
#include "support/stand_in_models.h"
#include "support/temp_dir.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;

constexpr size_t SIZE = 1'500'000;
const size_t TENSOR = testing::ggml_tensor_header_at();

std::optional<engine::detail::GgmlHeader> header_of(const std::string& bytes) {
  std::istringstream in(bytes);
  return engine::detail::read_ggml_header(in);
}

// `bytes` with the 32-bit little-endian value at `at` replaced.
std::string with_value(std::string bytes, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
  return bytes;
}

TEST(SpeechModelLayout, DamageAfterTheHeaderIsNamedBeforeWhisperCppReadsIt) {
  const std::string good = testing::ggml_model_bytes();
  // The first tensor, "encoder.positional_embedding" (f32 [32, 1500]): its
  // dimensions, name length and type, its two extents, then its name.
  const size_t dims = TENSOR, name = TENSOR + 4, type = TENSOR + 8, extent = TENSOR + 12, label = TENSOR + 20;
  const size_t first_tensor = 20 + 28 + 32 * 1500 * 4;
  const std::string count = std::to_string(engine::detail::whisper_tensors(*header_of(good)).size());
  std::string renamed = good;
  renamed[label] = 'E';
  struct Case {
    const char* name;
    std::string bytes;
    std::string problem;  // "" for a file whisper.cpp loads
  } cases[] = {
      {"a whole model", good, ""},
      {"a whole model of 5-bit blocks", testing::ggml_model_bytes(0, 8), ""},
      {"a whole model with a long vocabulary", testing::ggml_model_bytes(SIZE), ""},
      {"fewer bytes than a tensor header at the end", good + std::string(11, '\0'), ""},
      {"one mel band", testing::ggml_model_bytes(SIZE, 1, 1),
       "its 1 mel bands are not the 80 or 128 whisper.cpp works with"},
      {"nine dimensions", with_value(good, dims, 9), "tensor 1 has 9 dimensions, where whisper.cpp takes 1 to 4"},
      {"no dimensions", with_value(good, dims, 0), "tensor 1 has 0 dimensions, where whisper.cpp takes 1 to 4"},
      {"an empty name", with_value(good, name, 0), "tensor 1 has a name of 0 bytes, where whisper.cpp takes 1 to 256"},
      {"a huge name", with_value(good, name, 1 << 30),
       "tensor 1 has a name of 1073741824 bytes, where whisper.cpp takes 1 to 256"},
      {"a removed type", with_value(good, type, 4), "tensor 1 has the weight type 4, which ggml does not know"},
      {"a type after the last", with_value(good, type, 1000), "tensor 1 has the weight type 1000, which ggml does not know"},
      {"a negative type", with_value(good, type, -1), "tensor 1 has the weight type -1, which ggml does not know"},
      {"a negative extent", with_value(good, extent, -5), "tensor 1 has a dimension of -5, where each must be positive"},
      {"a zero extent", with_value(good, extent, 0), "tensor 1 has a dimension of 0, where each must be positive"},
      {"rows that split a block", with_value(with_value(good, type, 8), extent, 33),
       "tensor 1 has rows of 33 values, which do not fill whole blocks of its weight type"},
      {"more values than 32 bits count", with_value(with_value(good, extent, 1 << 20), extent + 4, 1 << 12),
       "tensor 1 holds more values than whisper.cpp counts"},
      {"another shape", with_value(good, extent + 4, 1499),
       "its tensor \"encoder.positional_embedding\" has the shape [32, 1499] where its header makes it [32, 1500]"},
      {"another type", with_value(good, type, 1),
       "its tensor \"encoder.positional_embedding\" has the weight type f16 where whisper.cpp makes it f32"},
      {"a name whisper.cpp does not know", renamed, "tensor 1 has a name whisper.cpp does not know"},
      {"a tensor twice", good + good.substr(TENSOR, first_tensor),
       "it holds the tensor \"encoder.positional_embedding\" twice"},
      {"no tensors", good.substr(0, TENSOR), "it holds none of the " + count + " tensors whisper.cpp needs"},
      {"a layer more in the header than in the file", with_value(good, 36, 2),
       "it lacks the tensor \"decoder.blocks.1.mlp_ln.weight\" and 23 others"},
      {"data past the end", good.substr(0, good.size() - 1),
       "the data of tensor " + count + " runs past the end of the file"},
      {"a tensor header cut short", good + good.substr(TENSOR, 12),
       "the file ends inside the header of tensor " + std::to_string(std::stoi(count) + 1)},
      {"a vocabulary longer than the file", with_value(good.substr(0, TENSOR), TENSOR - 9, 51865), ""},
      {"a vocabulary without the blank token", good.substr(0, TENSOR - 1) + "x" + good.substr(TENSOR),
       "its vocabulary lacks the blank token \" \", which whisper.cpp looks up"},
      {"a file cut inside the mel filters", good.substr(0, 1000), "the file ends inside its mel filters"},
      {"a file cut after the filters", good.substr(0, TENSOR - 9), "the file ends before its vocabulary"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    const fs::path file = dir.path() / "model.bin";
    testing::write_text(file, c.bytes);
    if (std::string(c.name) == "a vocabulary longer than the file") {
      EXPECT_EQ(speech_model_problem(file).rfind("the file ends inside token ", 0), 0u) << speech_model_problem(file);
      continue;
    }
    EXPECT_EQ(speech_model_problem(file), c.problem) << c.name;
    EXPECT_EQ(speech_model_bytes_problem(c.bytes), c.problem) << c.name;
  }
  EXPECT_EQ(speech_model_problem(dir.path() / "missing.bin"), "it cannot be read");
  EXPECT_EQ(speech_model_bytes_problem("lmgg short"), "it is not a ggml model file");
}

// Headers that once made whisper.cpp take more memory than the machine has
// or stop on an assertion, each in a 64 kB file: refused before it loads.
TEST(SpeechModelLayout, HeaderSizesBeyondThePublishedModelsAreRefused) {
  const std::string good = testing::ggml_model_bytes();
  // The 32-bit header fields after the magic number, in file order.
  enum Field { VOCAB = 1, AUDIO_CTX, AUDIO_STATE, AUDIO_HEAD, AUDIO_LAYER, TEXT_CTX, TEXT_STATE, TEXT_HEAD, TEXT_LAYER };
  auto header = [&](std::initializer_list<std::pair<Field, int32_t>> values) {
    std::string bytes = good.substr(0, 64 * 1024);
    for (const auto& [field, value] : values) bytes = with_value(bytes, 4 * static_cast<size_t>(field), value);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string problem;
  } cases[] = {
      {"encoder layers 2e7", header({{AUDIO_LAYER, 20'000'000}}),
       "its header gives n_audio_layer 20000000, more than twice the largest published model's 32"},
      {"decoder layers 2e7", header({{TEXT_LAYER, 20'000'000}}),
       "its header gives n_text_layer 20000000, more than twice the largest published model's 32"},
      {"both layer counts 2e9", header({{AUDIO_LAYER, 2'000'000'000}, {TEXT_LAYER, 2'000'000'000}}),
       "its header gives n_audio_layer 2000000000, more than twice the largest published model's 32"},
      {"audio context 2e9", header({{AUDIO_CTX, 2'000'000'000}}),
       "its header gives n_audio_ctx 2000000000, more than twice the largest published model's 1500"},
      {"widths of 2^30 with one head", header({{AUDIO_STATE, 1 << 30}, {TEXT_STATE, 1 << 30}}),
       "its header gives n_audio_state 1073741824, more than twice the largest published model's 1280"},
      {"widths and heads of 1e9",
       header({{AUDIO_STATE, 1'000'000'000}, {TEXT_STATE, 1'000'000'000}, {AUDIO_HEAD, 1'000'000'000},
               {TEXT_HEAD, 1'000'000'000}}),
       "its header gives n_audio_state 1000000000, more than twice the largest published model's 1280"},
      {"a vocabulary of three times large-v3's", header({{VOCAB, 3 * 51866}}),
       "its header gives n_vocab 155598, more than twice the largest published model's 51866"},
      {"a text context of 1000", header({{TEXT_CTX, 1000}}),
       "its header gives n_text_ctx 1000, more than twice the largest published model's 448"},
      {"41 heads", header({{TEXT_HEAD, 41}}), "its header gives n_text_head 41, more than twice the largest published model's 20"},
      {"twice large-v3's layers: within bounds, then short of its tensors", header({{AUDIO_LAYER, 64}}),
       "the data of tensor 1 runs past the end of the file"},
  };
  for (const Case& c : cases) EXPECT_EQ(speech_model_bytes_problem(c.bytes), c.problem) << c.name;
}

// Whole models within every bound of the header that still stopped
// whisper.cpp while it decoded (a segfault or an assertion): those a check
// can tell are refused with the reason. 64 text layers end it in the
// scheduler, which no header check foresees: that one is left to the job
// process, which it ends alone.
TEST(SpeechModelLayout, ModelsThatStopTheDecoderAreRefusedWhereACheckCanTell) {
  struct Case {
    const char* file;
    std::string problem;
  } cases[] = {
      {"text-context-2.bin", "its text context (2 tokens) is too small to decode; whisper.cpp needs at least 32"},
      {"vocabulary-of-51866-on-n-vocab-51865.bin",
       "its vocabulary lists 51866 tokens, more than the 51865 of its header (n_vocab)"},
      {"language-tokens-134.bin", "its vocabulary (51900 tokens) has more language tokens than whisper.cpp's 100 languages"},
      {"alignment-on-audio-context-10.bin",
       "its audio context (10) is too small for the word alignment whisper.cpp makes for 4 audio layers, which needs 1500"},
      {"text-layers-64.bin", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(speech_model_problem(testing::fuzz_input("speech_model", c.file)), c.problem) << c.file;
}

// The damaged models of the fuzz corpus, once fatal to the backend, and the
// real models the tests run, which must pass.
TEST(SpeechModelLayout, CorpusModelsAreRefusedAndRealOnesPass) {
  EXPECT_EQ(speech_model_problem(testing::fuzz_input("speech_model", "one-mel-band.bin")),
            "its 1 mel bands are not the 80 or 128 whisper.cpp works with");
  // Its vocabulary is empty: whisper.cpp would end a decoding on the lookup
  // of the blank token before it ever met the tensor.
  EXPECT_EQ(speech_model_problem(testing::fuzz_input("speech_model", "tensor-of-nine-dimensions.bin")),
            "its vocabulary lacks the blank token \" \", which whisper.cpp looks up");
  EXPECT_EQ(speech_model_problem(testing::fuzz_input("speech_model", "whole-small-q4-model.bin")), "");
  const fs::path script = testing::stand_in_model("script-whisper.bin");
  if (script.empty()) GTEST_SKIP() << "the shared stand-in models are absent";
  EXPECT_EQ(speech_model_problem(script), "");
  // whisper.cpp's own test model holds no tensors: it loads, and its first
  // recognition looks up a tensor that is not there.
  EXPECT_EQ(speech_model_problem(script.parent_path().parent_path() / "for-tests-ggml-tiny.bin"),
            "it holds none of the 167 tensors whisper.cpp needs");
  EXPECT_EQ(speech_model_problem(testing::zero_tiny_model()), "");
}

}  // namespace
}  // namespace velatone::engine
