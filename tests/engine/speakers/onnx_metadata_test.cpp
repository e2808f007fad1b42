// The ONNX metadata reader on small model files written here, and the
// speaker models refusing a wrong model before the library sees it.
#include "engine/speakers/onnx_metadata.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/speakers/speaker_models.h"
#include "support/onnx_model.h"
#include "support/temp_dir.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;

using testing::onnx_model;
using testing::pb_field;
using testing::pb_number;
using testing::pb_varint;
const auto& SEGMENTATION = testing::SEGMENTATION_METADATA;
const auto& EMBEDDING = testing::EMBEDDING_METADATA;

std::map<std::string, std::string> without(std::map<std::string, std::string> m, const std::string& key) {
  m.erase(key);
  return m;
}

// The message of the SpeakerModelError `call` throws, or "".
template <typename F>
std::string failure(F call) {
  try {
    call();
  } catch (const SpeakerModelError& e) {
    return e.what();
  }
  return "";
}

TEST(OnnxMetadata, ReadsTheTopLevelEntriesPastTheGraph) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "m.onnx";
  testing::write_text(file, onnx_model(SEGMENTATION, 300000));
  EXPECT_EQ(read_onnx_metadata(file), SEGMENTATION);
  testing::write_text(file, onnx_model({}));
  EXPECT_TRUE(read_onnx_metadata(file).empty());
  // A key stored twice keeps its last value, as protobuf's map fields do.
  testing::write_text(file, onnx_model({}) + pb_field(14, pb_field(1, "k") + pb_field(2, "a")) + pb_field(14, pb_field(1, "k") + pb_field(2, "b")));
  EXPECT_EQ(read_onnx_metadata(file).at("k"), "b");
}

TEST(OnnxMetadata, FilesThatAreNotOnnxModelsAreRefused) {
  testing::TempDir dir;
  const std::string whole = onnx_model(SEGMENTATION);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "not a model at all"},
      {"a graph longer than the file", pb_number(1, 8) + pb_varint(7 << 3 | 2) + pb_varint(1 << 20) + "abc"},
      {"cut in the middle of an entry", whole.substr(0, whole.size() - 20)},
      {"a group field", pb_varint(3 << 3 | 3) + "xx"},
      {"a runaway number", pb_number(1, 1) + std::string(12, '\xff')},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.path() / "bad.onnx";
    testing::write_text(file, c.bytes);
    EXPECT_EQ(failure([&] { read_onnx_metadata(file); }), "the speaker model " + file.string() + " is not an ONNX model")
        << c.name;
  }
  EXPECT_EQ(failure([&] { read_onnx_metadata(dir.path() / "missing.onnx"); }),
            "cannot read the speaker model " + (dir.path() / "missing.onnx").string());
}

TEST(OnnxMetadata, EachModelKindNeedsTheKeysTheLibraryReads) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "model.onnx";
  const std::string path = file.string();
  struct Case {
    const char* name;
    std::map<std::string, std::string> meta;
    void (*check)(const fs::path&);
    std::string message;  // "" for a model that passes
  } cases[] = {
      {"segmentation model", SEGMENTATION, check_segmentation_model, ""},
      {"segmentation without window_size", without(SEGMENTATION, "window_size"), check_segmentation_model,
       "the speaker model " + path + " is not a speaker segmentation model: its metadata has no \"window_size\""},
      {"segmentation without num_classes", without(SEGMENTATION, "num_classes"), check_segmentation_model,
       "the speaker model " + path + " is not a speaker segmentation model: its metadata has no \"num_classes\""},
      {"an embedding model as segmentation", EMBEDDING, check_segmentation_model,
       "the speaker model " + path + " is not a speaker segmentation model: its metadata has no \"window_size\""},
      {"embedding model", EMBEDDING, check_embedding_model, ""},
      {"wespeaker embedding", {{"framework", "wespeaker"}, {"sample_rate", "16000"}, {"output_dim", "256"}},
       check_embedding_model, ""},
      {"embedding without output_dim", without(EMBEDDING, "output_dim"), check_embedding_model,
       "the speaker model " + path + " is not a speaker embedding model: its metadata has no \"output_dim\""},
      {"embedding without framework", without(EMBEDDING, "framework"), check_embedding_model,
       "the speaker model " + path + " is not a speaker embedding model: its metadata has no \"framework\""},
      {"embedding of an unknown framework", {{"framework", "keras"}, {"sample_rate", "16000"}, {"output_dim", "1"}},
       check_embedding_model,
       "the speaker model " + path + " is a model of the framework \"keras\", which the speaker library does not know"},
      {"a model without metadata", {}, check_embedding_model,
       "the speaker model " + path + " is not a speaker embedding model: its metadata has no \"framework\""},
  };
  for (const Case& c : cases) {
    testing::write_text(file, onnx_model(c.meta));
    EXPECT_EQ(failure([&] { c.check(file); }), c.message) << c.name;
  }
}

}  // namespace
}  // namespace velatone::engine
