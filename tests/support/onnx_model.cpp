/*
 * Writes protobuf bytes by hand to make small ONNX models, and swaps the metadata of existing
 * ones. Three helpers encode varints and tagged fields; the model is built by nesting their
 * strings from the inside out, since a field's length must be known before its bytes. Replacing
 * metadata walks the top-level fields only and copies the kept ones byte for byte.
 */
#include "support/onnx_model.h"

#include <stdexcept>

namespace velatone::testing {

// Seven bits a byte, lowest first, with the high bit set while more follow: 300 becomes AC 02. The
// loop runs at least once, so 0 still gives one byte.
std::string pb_varint(uint64_t v) {
  std::string out;
  do {
    char c = static_cast<char>(v & 0x7f);
    v >>= 7;
    if (v) c = static_cast<char>(c | 0x80);
    out += c;
  } while (v);
  return out;
}

std::string pb_field(int number, const std::string& bytes) {
  // The tag is the field number shifted by three, plus wire type 2 for bytes with a length: field
  // 14 gives 114, or 72 in hex.
  return pb_varint(static_cast<uint64_t>(number) << 3 | 2) + pb_varint(bytes.size()) + bytes;
}

std::string pb_number(int number, uint64_t v) { return pb_varint(static_cast<uint64_t>(number) << 3) + pb_varint(v); }

std::vector<OnnxOutput> speaker_model_outputs(const Metadata& meta) {
  auto framework = meta.find("framework");
  auto width = meta.find("output_dim");
  // Segmentation metadata has neither key and so gets no outputs; a width that is not a number
  // ends the same way below.
  if (framework == meta.end() || width == meta.end()) return {};
  int64_t dim = 0;
  try {
    dim = std::stoll(width->second);
  } catch (const std::exception&) {
    return {};
  }
  std::vector<OnnxOutput> out;
  if (framework->second == "nemo") out.push_back({"logits", {0, 16}});
  out.push_back({"embs", {0, dim}});
  return out;
}

std::string onnx_model(const Metadata& meta, size_t graph_size) {
  return onnx_model(meta, graph_size, speaker_model_outputs(meta));
}

std::string onnx_model(const Metadata& meta, size_t graph_size, const std::vector<OnnxOutput>& outputs) {
  // GraphProto: doc_string (10), output (12) as ValueInfoProto: name (1),
  // type (2): TypeProto tensor_type (1): elem_type (1) float, shape (2):
  // dims (1) of dim_value (1) or dim_param (2).
  std::string graph = pb_field(10, std::string(graph_size, 'x'));
  for (const OnnxOutput& o : outputs) {
    std::string shape;
    // Dimensions {0, 192} become one named "N" and one of value 192; a negative dimension would be
    // named as well.
    for (int64_t d : o.dims) shape += pb_field(1, d > 0 ? pb_number(1, static_cast<uint64_t>(d)) : pb_field(2, "N"));
    graph += pb_field(12, pb_field(1, o.name) + pb_field(2, pb_field(1, pb_number(1, 1) + pb_field(2, shape))));
  }
  std::string out = pb_number(1, 8) + pb_field(2, "pytorch") + pb_field(7, graph);
  for (const auto& [k, v] : meta) out += pb_field(14, pb_field(1, k) + pb_field(2, v));
  out += pb_field(8, pb_field(1, "") + pb_number(2, 17));
  return out;
}

std::string with_metadata(const std::string& model, const Metadata& meta) {
  // Top-level fields are copied whole except the metadata entries (14).
  size_t at = 0;
  // Reads a varint at `at` and leaves `at` just behind it, so the calls below must follow the
  // order of the bytes.
  auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0; at < model.size(); shift += 7) {
      const auto c = static_cast<unsigned char>(model[at++]);
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) break;
    }
    return v;
  };
  std::string out;
  while (at < model.size()) {
    const size_t start = at;
    const uint64_t tag = varint();
    // The low three bits say how to skip the field: a varint, 8 bytes, a length and its bytes, or
    // 4 bytes. Other types are refused, as their size is unknown.
    switch (tag & 7) {
      case 0: varint(); break;
      case 1: at += 8; break;
      case 2: {
        const uint64_t n = varint();
        at += n;
        break;
      }
      case 5: at += 4; break;
      default: throw std::runtime_error("not an ONNX model");
    }
    // A field claiming 100 bytes with 20 left is refused here; substr() would quietly copy the
    // shorter rest.
    if (at > model.size()) throw std::runtime_error("not an ONNX model");
    if (tag >> 3 != 14) out += model.substr(start, at - start);
  }
  for (const auto& [k, v] : meta) out += pb_field(14, pb_field(1, k) + pb_field(2, v));
  return out;
}

// The values agree with each other: 160000 samples at 16000 Hz are 10 s, and 3 speakers with at
// most 2 at once give 1 + 3 + 3 = 7 classes.
const Metadata SEGMENTATION_METADATA = {
    {"model_type", "pyannote-segmentation-3.0"},
    {"version", "1"},
    {"model_author", "pyannote"},
    {"maintainer", "k2-fsa"},
    {"sample_rate", "16000"},
    {"window_size", "160000"},
    {"receptive_field_size", "991"},
    {"receptive_field_shift", "270"},
    {"num_speakers", "3"},
    {"powerset_max_classes", "2"},
    {"num_classes", "7"},
};
// With these, speaker_model_outputs() gives "logits" [N, 16] and then "embs" [N, 192].
const Metadata EMBEDDING_METADATA = {
    {"framework", "nemo"},
    {"language", "English"},
    {"url", "http://127.0.0.1:9/titanet_small"},
    {"comment", "titanet_small"},
    {"sample_rate", "16000"},
    {"output_dim", "192"},
    {"feature_normalize_type", "per_feature"},
    {"window_size_ms", "25"},
    {"window_stride_ms", "10"},
    {"window_type", "hann"},
    {"feat_dim", "80"},
};

std::string damaged_model_start(const std::string& file, const std::string& problem) {
  return "The speaker model file \"" + file + "\" is damaged (it " + problem + "). ";
}

}  // namespace velatone::testing
