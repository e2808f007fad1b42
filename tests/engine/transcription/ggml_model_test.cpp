// The speech model's layout walked before whisper.cpp reads it: every size
// after the header either fits the file or names the damage.
#include "engine/transcription/ggml_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/ggml_model.h"
#include "support/stand_in_models.h"
#include "support/temp_dir.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;

constexpr size_t SIZE = 100000;
const size_t TENSOR = testing::ggml_tensor_header_at();

// `bytes` with the 32-bit little-endian value at `at` replaced.
std::string with_value(std::string bytes, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff);
  return bytes;
}

TEST(SpeechModelLayout, DamageAfterTheHeaderIsNamedBeforeWhisperCppReadsIt) {
  const std::string good = testing::ggml_model_bytes(SIZE);
  // The filler tensor: dimensions, name length and type, then its one extent.
  const size_t dims = TENSOR, name = TENSOR + 4, type = TENSOR + 8, extent = TENSOR + 12;
  struct Case {
    const char* name;
    std::string bytes;
    std::string problem;  // "" for a file whisper.cpp loads
  } cases[] = {
      {"a whole model", good, ""},
      {"fewer bytes than a tensor header at the end", good + std::string(11, '\0'), ""},
      {"a quantised tensor of whole blocks",
       with_value(with_value(good, type, 8), extent, 64).substr(0, TENSOR + 22 + 64 / 32 * 34), ""},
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
      {"rows that split a block", with_value(good, type, 8),
       "tensor 1 has rows of " + std::to_string(SIZE - TENSOR - 22) +
           " values, which do not fill whole blocks of its weight type"},
      {"more values than 32 bits count",
       with_value(with_value(with_value(good, dims, 2), extent, 1 << 20), extent + 4, 1 << 12),
       "tensor 1 holds more values than whisper.cpp counts"},
      {"data past the end", good.substr(0, SIZE - 1), "the data of tensor 1 runs past the end of the file"},
      {"a second tensor header cut short", good + good.substr(TENSOR, 12), "the file ends inside the header of tensor 2"},
      {"a vocabulary longer than the file", with_value(good, TENSOR - 4, 1000), ""},
      {"a file cut inside the mel filters", good.substr(0, 1000), "the file ends inside its mel filters"},
      {"a file cut after the filters", good.substr(0, TENSOR - 4), "the file ends before its vocabulary"},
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

// The damaged models of the fuzz corpus, once fatal to the backend, and the
// real models the tests run, which must pass.
TEST(SpeechModelLayout, CorpusModelsAreRefusedAndRealOnesPass) {
  EXPECT_EQ(speech_model_problem(testing::fuzz_input("speech_model", "one-mel-band.bin")),
            "its 1 mel bands are not the 80 or 128 whisper.cpp works with");
  EXPECT_EQ(speech_model_problem(testing::fuzz_input("speech_model", "tensor-of-nine-dimensions.bin")),
            "tensor 1 has 9 dimensions, where whisper.cpp takes 1 to 4");
  const fs::path script = testing::stand_in_model("script-whisper.bin");
  if (script.empty()) GTEST_SKIP() << "the shared stand-in models are absent";
  for (const fs::path& file : {script, script.parent_path().parent_path() / "for-tests-ggml-tiny.bin"})
    EXPECT_EQ(speech_model_problem(file), "") << file;
}

}  // namespace
}  // namespace velatone::engine
