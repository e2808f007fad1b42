// Small ONNX model files for the speaker-model tests: the protobuf framing of
// a model with a placeholder graph and the metadata a test asks for.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velatone::testing {

using Metadata = std::map<std::string, std::string>;

// Protobuf pieces: a varint, a length-delimited field, a varint field.
std::string pb_varint(uint64_t v);
std::string pb_field(int number, const std::string& bytes);
std::string pb_number(int number, uint64_t v);

// A graph output: its name and dimensions, 0 for a dimension given by name
// (the batch).
struct OnnxOutput {
  std::string name;
  std::vector<int64_t> dims;
};

// The outputs a speaker model with `meta` has: none for a segmentation
// model; for a voice model "embs" of [N, output_dim], after "logits" in a
// NeMo model.
std::vector<OnnxOutput> speaker_model_outputs(const Metadata& meta);

// A model: ir_version, producer, a graph (a doc string of `graph_size`
// filler bytes, then `outputs`), then the metadata entries and an opset
// import, as exporters lay them out.
std::string onnx_model(const Metadata& meta, size_t graph_size, const std::vector<OnnxOutput>& outputs);
// The same with the outputs of speaker_model_outputs(meta).
std::string onnx_model(const Metadata& meta, size_t graph_size = 5000);

// The ONNX model `model` (its bytes) with its metadata entries replaced by
// `meta`; every other field stays as it is.
std::string with_metadata(const std::string& model, const Metadata& meta);

// The start of what the user is told of a speaker model file whose checks
// refused it: the file, then `problem`, a phrase after "it" ("is not an
// ONNX model"); how to replace the file follows.
std::string damaged_model_start(const std::string& file, const std::string& problem);

// Metadata of the two speaker models as the published files carry it.
extern const Metadata SEGMENTATION_METADATA;
extern const Metadata EMBEDDING_METADATA;

}  // namespace velatone::testing
