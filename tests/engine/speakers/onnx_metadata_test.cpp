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
// These are references to the shared support maps, so a case that needs other metadata builds its
// own copy with without() or with().
const auto& SEGMENTATION = testing::SEGMENTATION_METADATA;
const auto& EMBEDDING = testing::EMBEDDING_METADATA;

// The map is taken by value, so erasing a key leaves the shared constants whole for the next case.
// Erasing a key that is not there changes nothing.
std::map<std::string, std::string> without(std::map<std::string, std::string> m, const std::string& key) {
  m.erase(key);
  return m;
}

// The message of the SpeakerModelError `call` throws, or "".
template <typename F>
std::string failure(F call) {
  // Only a SpeakerModelError becomes text. An exception of another type passes through and fails
  // the test in GoogleTest, so it cannot be taken for a refusal. An empty result therefore means
  // that the call returned normally.
  try {
    call();
  } catch (const SpeakerModelError& e) {
    return e.what();
  }
  return "";
}

// The maps are compared whole, so a lost entry and an extra one both fail.
TEST(OnnxMetadata, ReadsTheTopLevelEntriesPastTheGraph) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "m.onnx";
  testing::write_text(file, onnx_model(SEGMENTATION, 300000));
  EXPECT_EQ(read_onnx_metadata(file), SEGMENTATION);
  // A model without metadata is still a model: the reader returns an empty map, and it is the
  // check of the speaker model that names the missing key.
  testing::write_text(file, onnx_model({}));
  EXPECT_TRUE(read_onnx_metadata(file).empty());
  // A key stored twice keeps its last value, as protobuf's map fields do.
  testing::write_text(file, onnx_model({}) + pb_field(14, pb_field(1, "k") + pb_field(2, "a")) + pb_field(14, pb_field(1, "k") + pb_field(2, "b")));
  // In an ONNX model, field 14 is a metadata entry with its key in field 1 and its value in field
  // 2. A protobuf message is just its fields one after another, so appending two entries to the
  // bytes still gives a valid file.
  EXPECT_EQ(read_onnx_metadata(file).at("k"), "b");
}

TEST(OnnxMetadata, FilesThatAreNotOnnxModelsAreRefused) {
  testing::TempDir dir;
  // The cut case takes the last 20 bytes off this valid model. The reader must refuse it and not
  // return the entries it had read up to the cut.
  const std::string whole = onnx_model(SEGMENTATION);
  struct Case {
    const char* name;
    // A protobuf tag is the field number shifted left by 3, with the wire type in the low bits. 7
    // << 3 | 2 is 58, the graph as a block with a length; the length says 1048576 but 3 bytes
    // follow. 3 << 3 | 3 is 27, the start of a group. Each of the twelve 0xff bytes says that
    // another byte follows, while a 64-bit varint ends within ten.
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "not a model at all"},
      {"a graph longer than the file", pb_number(1, 8) + pb_varint(7 << 3 | 2) + pb_varint(1 << 20) + "abc"},
      {"cut in the middle of an entry", whole.substr(0, whole.size() - 20)},
      {"a group field", pb_varint(3 << 3 | 3) + "xx"},
      {"a runaway number", pb_number(1, 1) + std::string(12, '\xff')},
  };
  // The empty file matters because zero bytes are a valid protobuf message without fields. It must
  // be refused all the same, unlike the model without metadata in the test above.
  for (const Case& c : cases) {
    const fs::path file = dir.path() / "bad.onnx";
    testing::write_text(file, c.bytes);
    EXPECT_EQ(failure([&] { read_onnx_metadata(file); }), "the speaker model " + file.string() + " is not an ONNX model")
        << c.name;
  }
  // A file that cannot be read gets its own message, so that a wrong path is not reported as a
  // damaged model.
  EXPECT_EQ(failure([&] { read_onnx_metadata(dir.path() / "missing.onnx"); }),
            "cannot read the speaker model " + (dir.path() / "missing.onnx").string());
}

// Replaces the value of a key or adds the key when it is absent. It returns a changed copy, so
// calls can be nested to change two values at once.
std::map<std::string, std::string> with(std::map<std::string, std::string> m, const std::string& key,
                                        const std::string& value) {
  m[key] = value;
  return m;
}

// The keys each loader of the pinned speaker library reads and ends the
// process without (a key with an empty value counts as missing there).
const std::vector<std::string> SEGMENTATION_KEYS = {"sample_rate",           "window_size",  "receptive_field_size",
                                                    "receptive_field_shift", "num_speakers", "powerset_max_classes",
                                                    "num_classes"};
// The first key of each list also labels a failure through k.meta.at(k.keys[0]), so it has to be
// one that the full metadata holds.
const std::vector<std::string> NEMO_KEYS = {"framework",      "output_dim",       "feat_dim", "sample_rate",
                                            "window_size_ms", "window_stride_ms", "language"};
// This map holds "url" as well, which is not in the list of needed keys below. It has no
// "feat_dim", which only the NeMo list asks for.
const std::map<std::string, std::string> WESPEAKER = {{"framework", "wespeaker"}, {"sample_rate", "16000"},
                                                      {"output_dim", "256"},      {"normalize_samples", "1"},
                                                      {"language", "Chinese"},    {"url", "wespeaker"}};
const std::vector<std::string> WESPEAKER_KEYS = {"framework", "output_dim", "sample_rate", "normalize_samples",
                                                 "language"};

// Each kind of model first passes with its full metadata, then fails once for each key taken out
// and once for each key left empty, with the same message both times. The first pass shows that
// the missing key alone causes the refusals.
TEST(OnnxMetadata, EveryKeyTheLibraryReadsMustBeThereAndNotEmpty) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "model.onnx";
  const std::string path = file.string();
  struct Kind {
    // This word goes into the expected message, so it must be the one the check itself uses for
    // its kind of model.
    const char* name;
    std::map<std::string, std::string> meta;
    std::vector<std::string> keys;
    // Both checks take a path and return nothing, which lets one loop run all the kinds.
    void (*check)(const fs::path&);
  } kinds[] = {
      {"segmentation", SEGMENTATION, SEGMENTATION_KEYS, check_segmentation_model},
      {"embedding", EMBEDDING, NEMO_KEYS, check_embedding_model},
      {"embedding", WESPEAKER, WESPEAKER_KEYS, check_embedding_model},
      {"embedding", with(WESPEAKER, "framework", "3d-speaker"), WESPEAKER_KEYS, check_embedding_model},
  };
  for (const Kind& k : kinds) {
    testing::write_text(file, onnx_model(k.meta));
    EXPECT_EQ(failure([&] { k.check(file); }), "") << k.meta.at(k.keys[0]);
    // To add a key that the library needs, extend the list of its kind: both refusals are then
    // tested here without further code.
    for (const std::string& key : k.keys) {
      const std::string message = "the speaker model " + path + " is not a speaker " + k.name +
                                  " model: its metadata has no \"" + key + "\"";
      testing::write_text(file, onnx_model(without(k.meta, key)));
      EXPECT_EQ(failure([&] { k.check(file); }), message) << "without " << key;
      testing::write_text(file, onnx_model(with(k.meta, key, "")));
      EXPECT_EQ(failure([&] { k.check(file); }), message) << "empty " << key;
    }
  }
  // Keys the library does not read, or reads with a default, may be absent.
  for (const char* key : {"model_type", "version"}) {
    testing::write_text(file, onnx_model(without(SEGMENTATION, key)));
    EXPECT_EQ(failure([&] { check_segmentation_model(file); }), "") << key;
  }
  for (const char* key : {"window_type", "feature_normalize_type", "url", "comment"}) {
    testing::write_text(file, onnx_model(without(EMBEDDING, key)));
    EXPECT_EQ(failure([&] { check_embedding_model(file); }), "") << key;
  }
  // The embedding metadata has a "sample_rate" too, so the first segmentation key it lacks is
  // "window_size", and that is the one the message must name.
  testing::write_text(file, onnx_model(EMBEDDING));
  EXPECT_EQ(failure([&] { check_segmentation_model(file); }),
            "the speaker model " + path + " is not a speaker segmentation model: its metadata has no \"window_size\"");
  // With no metadata at all, "framework" is reported first. The other needed keys depend on it: a
  // NeMo model needs "feat_dim", a WeSpeaker one "normalize_samples".
  testing::write_text(file, onnx_model({}));
  EXPECT_EQ(failure([&] { check_embedding_model(file); }),
            "the speaker model " + path + " is not a speaker embedding model: its metadata has no \"framework\"");
}

TEST(OnnxMetadata, ValuesTheLibraryCannotUseAreRefusedByKey) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "model.onnx";
  const std::string path = file.string();
  // Builds the whole expected message, with the value quoted exactly as stored, blanks included.
  // The last argument is the text that tells what the library accepts for that key.
  auto refused = [&](const std::string& key, const std::string& value, const std::string& needed) {
    return "the speaker model " + path + " cannot be used: its metadata has \"" + key + "\" \"" + value +
           "\" where the speaker library needs " + needed;
  };
  // Shared by the keys whose message gives no upper limit. 99999999999 gets this text as well: it
  // is above 1, but more than a 32-bit int holds.
  const std::string positive = "a whole number of at least 1";
  // Many limits are tried from both sides: a "window_size" of 320000 passes and 15999 fails.
  // 2147483647 still fits an int, so there the range has to refuse it and not the parsing. Blanks
  // around a number and a plus sign are accepted, while trailing letters or a fraction are not.
  struct Case {
    // "num_classes" must count silence plus each set of speakers up to the powerset limit. 3
    // speakers with sets of at most 2 give 1 + 3 + 3 = 7, 4 speakers give 1 + 4 + 6 = 11, and 3
    // speakers with single sets give 1 + 3 = 4. The row with 7 speakers has the matching 1 + 7 +
    // 21 = 29 classes, so only the limit on speakers can refuse it.
    std::map<std::string, std::string> meta;
    void (*check)(const fs::path&);
    // The names accepted for "feature_normalize_type" depend on the framework: "global-mean"
    // passes for WeSpeaker and fails for NeMo, and "per_feature" is refused for WeSpeaker.
    std::string message;  // "" for a model that passes
  } cases[] = {
      // Numbers as the library parses them.
      {with(EMBEDDING, "feat_dim", " +80 "), check_embedding_model, ""},
      {with(EMBEDDING, "feat_dim", "80abc"), check_embedding_model,
       refused("feat_dim", "80abc", "a whole number of at least 3")},
      {with(EMBEDDING, "feat_dim", "80.5"), check_embedding_model,
       refused("feat_dim", "80.5", "a whole number of at least 3")},
      {with(EMBEDDING, "feat_dim", "2"), check_embedding_model, refused("feat_dim", "2", "a whole number of at least 3")},
      {with(EMBEDDING, "output_dim", "99999999999"), check_embedding_model,
       refused("output_dim", "99999999999", positive)},
      {with(EMBEDDING, "sample_rate", "-16000"), check_embedding_model, refused("sample_rate", "-16000", positive)},
      {with(EMBEDDING, "window_stride_ms", "0"), check_embedding_model, refused("window_stride_ms", "0", positive)},
      {with(EMBEDDING, "window_size_ms", " "), check_embedding_model, refused("window_size_ms", " ", positive)},
      {with(WESPEAKER, "normalize_samples", "0"), check_embedding_model, ""},
      {with(WESPEAKER, "normalize_samples", "-1"), check_embedding_model,
       refused("normalize_samples", "-1", "a whole number of at least 0")},
      {with(SEGMENTATION, "receptive_field_size", "0"), check_segmentation_model, ""},
      {with(SEGMENTATION, "receptive_field_shift", "0"), check_segmentation_model,
       refused("receptive_field_shift", "0", "a whole number from 1 to 160000")},
      {with(SEGMENTATION, "window_size", "x"), check_segmentation_model,
       refused("window_size", "x", "a whole number from 16000 to 320000")},
      // Segmentation values bounded by what a real model holds: the library
      // allocates by them.
      {with(SEGMENTATION, "window_size", "2147483647"), check_segmentation_model,
       refused("window_size", "2147483647", "a whole number from 16000 to 320000")},
      {with(SEGMENTATION, "window_size", "320000"), check_segmentation_model, ""},
      {with(SEGMENTATION, "window_size", "15999"), check_segmentation_model,
       refused("window_size", "15999", "a whole number from 16000 to 320000")},
      {with(SEGMENTATION, "sample_rate", "8000"), check_segmentation_model,
       refused("sample_rate", "8000", "a whole number from 16000 to 16000")},
      {with(SEGMENTATION, "receptive_field_size", "160001"), check_segmentation_model,
       refused("receptive_field_size", "160001", "a whole number from 0 to 160000")},
      {with(SEGMENTATION, "receptive_field_shift", "160000"), check_segmentation_model, ""},
      {with(with(SEGMENTATION, "num_speakers", "7"), "num_classes", "29"), check_segmentation_model,
       refused("num_speakers", "7", "a whole number from 1 to 6")},
      // The powerset shapes the library maps.
      {with(SEGMENTATION, "powerset_max_classes", "3"), check_segmentation_model,
       refused("powerset_max_classes", "3", "a whole number from 1 to 2")},
      {with(SEGMENTATION, "powerset_max_classes", "0"), check_segmentation_model,
       refused("powerset_max_classes", "0", "a whole number from 1 to 2")},
      {with(SEGMENTATION, "num_classes", "6"), check_segmentation_model,
       refused("num_classes", "6", "7 (silence, then each set of at most 2 of 3 speakers)")},
      {with(with(SEGMENTATION, "num_speakers", "4"), "num_classes", "11"), check_segmentation_model, ""},
      {with(with(SEGMENTATION, "powerset_max_classes", "1"), "num_classes", "4"), check_segmentation_model, ""},
      {with(SEGMENTATION, "num_speakers", "0"), check_segmentation_model,
       refused("num_speakers", "0", "a whole number from 1 to 6")},
      // Names the library knows.
      {with(EMBEDDING, "window_type", "povey"), check_embedding_model, ""},
      {with(EMBEDDING, "window_type", "triangle"), check_embedding_model,
       refused("window_type", "triangle",
               "one of \"povey\", \"hann\", \"hanning\", \"hamming\", \"rectangular\", \"sine\", \"blackman\" or no value")},
      {with(EMBEDDING, "feature_normalize_type", ""), check_embedding_model, ""},
      {with(EMBEDDING, "feature_normalize_type", "global-mean"), check_embedding_model,
       refused("feature_normalize_type", "global-mean", "\"per_feature\" or no value")},
      {with(WESPEAKER, "feature_normalize_type", "global-mean"), check_embedding_model, ""},
      {with(WESPEAKER, "feature_normalize_type", "per_feature"), check_embedding_model,
       refused("feature_normalize_type", "per_feature", "\"global-mean\" or no value")},
      {with(EMBEDDING, "framework", "NeMo"), check_embedding_model,
       "the speaker model " + path + " is a model of the framework \"NeMo\", which the speaker library does not know"},
  };
  for (const Case& c : cases) {
    testing::write_text(file, onnx_model(c.meta));
    // The rows have no names, so a failure prints the metadata of its row instead.
    std::string shown;
    for (const auto& [k, v] : c.meta) shown += k + "=" + v + " ";
    EXPECT_EQ(failure([&] { c.check(file); }), c.message) << shown;
  }
}

// The library copies "output_dim" values out of the voice output whatever
// its size: the metadata must give the graph's own width.
TEST(OnnxMetadata, AVoiceModelsOutputDimIsTheWidthOfItsGraphsVoiceOutput) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "model.onnx";
  const std::string path = file.string();
  // The output name is fixed in this text, so a row that expects a wrong width must call its voice
  // output "embs".
  auto refused = [&](const std::string& value, const std::string& width) {
    return "the speaker model " + path + " cannot be used: its metadata has \"output_dim\" \"" + value +
           "\" where the speaker library needs " + width + ", the width of its output \"embs\"";
  };
  const auto nemo_80 = with(EMBEDDING, "output_dim", "80");
  const auto wespeaker_80 = with(WESPEAKER, "output_dim", "80");
  using Outputs = std::vector<testing::OnnxOutput>;
  // The framework decides which output is the voice: the second for NeMo, the first for WeSpeaker.
  // The NeMo row with 80 wide logits and a 192 wide voice fails, which shows that the logits are
  // not the ones measured.
  struct Case {
    const char* name;
    std::map<std::string, std::string> meta;
    // Each output is a name and its dimensions, where 0 is a dimension without a fixed size. The
    // first dimension is the batch and is left out; the rest are multiplied, so {0, 2, 40} is 80
    // wide. {0, 0} and {80} give no width to compare, and the model is refused.
    Outputs outputs;
    std::string message;  // "" for a model that passes
  } cases[] = {
      {"NeMo: logits, then the voice", nemo_80, {{"logits", {0, 16}}, {"embs", {0, 80}}}, ""},
      {"NeMo, 1000 on 80", with(EMBEDDING, "output_dim", "1000"), {{"logits", {0, 16}}, {"embs", {0, 80}}},
       refused("1000", "80")},
      {"NeMo, 100000000 on 80", with(EMBEDDING, "output_dim", "100000000"), {{"logits", {0, 16}}, {"embs", {0, 80}}},
       refused("100000000", "80")},
      {"NeMo: the logits' width does not count", nemo_80, {{"logits", {0, 80}}, {"embs", {0, 192}}},
       refused("80", "192")},
      {"NeMo without a second output", nemo_80, {{"embs", {0, 80}}},
       "the speaker model " + path + " cannot be used: its graph has no second output (the voice)"},
      {"WeSpeaker: the first output", wespeaker_80, {{"embs", {0, 80}}, {"other", {0, 3}}}, ""},
      {"WeSpeaker, 256 on 80", WESPEAKER, {{"embs", {0, 80}}}, refused("256", "80")},
      {"WeSpeaker without outputs", wespeaker_80, {}, "the speaker model " + path + " cannot be used: its graph has no output"},
      {"values per item over several dimensions", wespeaker_80, {{"embs", {0, 2, 40}}}, ""},
      {"a fixed batch", wespeaker_80, {{"embs", {1, 80}}}, ""},
      {"a width given by name", wespeaker_80, {{"embs", {0, 0}}},
       "the speaker model " + path + " cannot be used: its output \"embs\" has no fixed width to check \"output_dim\" against"},
      {"no dimension after the batch", wespeaker_80, {{"embs", {80}}},
       "the speaker model " + path + " cannot be used: its output \"embs\" has no fixed width to check \"output_dim\" against"},
  };
  for (const Case& c : cases) {
    const std::string bytes = onnx_model(c.meta, 5000, c.outputs);
    testing::write_text(file, bytes);
    EXPECT_EQ(failure([&] { check_embedding_model(file); }), c.message) << c.name;
    // The check on bytes in memory gets the path only as the name for its messages, so both ways
    // in must give the same text.
    EXPECT_EQ(failure([&] { check_embedding_model_bytes(bytes, path); }), c.message) << c.name;
  }

  // The damaged copies of the fuzz corpus, and the stand-in they come from.
  for (const char* name : {"output-dim-1000-on-80-wide-model.onnx", "output-dim-100000000-on-80-wide-model.onnx"}) {
    const fs::path damaged = testing::fuzz_input("speaker_model", name);
    // Only the part of the message up to the key is compared. A check that passes gives "", in
    // which nothing is found, so the expectation fails then too.
    EXPECT_NE(failure([&] { check_embedding_model(damaged); }).find(damaged.string() + " cannot be used: its metadata has \"output_dim\""),
              std::string::npos) << name;
  }
  // GTEST_SKIP leaves the test at once and marks it as skipped. Expectations that do not need the
  // shared models have to stay above this line.
  const fs::path shared = testing::shared_dir();
  if (shared.empty()) GTEST_SKIP() << "the shared stand-in models are absent";
  EXPECT_EQ(failure([&] { check_embedding_model(shared / "models" / "standin" / "embedding.onnx"); }), "");
  EXPECT_EQ(failure([&] { check_segmentation_model(shared / "models" / "standin" / "segmentation-two-voices.onnx"); }), "");
}

}  // namespace
}  // namespace velatone::engine
