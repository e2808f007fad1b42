#include "engine/speakers/onnx_metadata.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "engine/store/environment.h"
#include "engine/speakers/speaker_models.h"

namespace velatone::engine {

namespace fs = std::filesystem;

namespace {

// Embedding models of another framework come back from the library as a
// handle without a model inside, which crashes at the first voice.
constexpr std::array EMBEDDING_FRAMEWORKS = {"wespeaker", "3d-speaker", "nemo"};
// The window functions of the library's feature extractor; another name
// ends the process at the first voice.
constexpr std::array WINDOW_TYPES = {"povey", "hann", "hanning", "hamming", "rectangular", "sine", "blackman"};

// Field numbers of ModelProto, StringStringEntryProto, GraphProto,
// ValueInfoProto, TypeProto, TypeProto.Tensor, TensorShapeProto and its
// Dimension, and protobuf's wire types.
constexpr uint64_t MODEL_GRAPH = 7, METADATA_PROPS = 14;
constexpr uint64_t ENTRY_KEY = 1, ENTRY_VALUE = 2;
constexpr uint64_t GRAPH_INPUT = 11, GRAPH_OUTPUT = 12;
constexpr uint64_t VALUE_NAME = 1, VALUE_TYPE = 2;
constexpr uint64_t TYPE_TENSOR = 1;
constexpr uint64_t TENSOR_SHAPE = 2;
constexpr uint64_t SHAPE_DIM = 1;
constexpr uint64_t DIM_VALUE = 1;
enum Wire : uint64_t { VARINT = 0, FIXED64 = 1, LENGTH = 2, FIXED32 = 5 };

// A protobuf message read field by field from a stream, between a start and
// an end offset; large fields (the graph's weights) are skipped with a seek.
class Reader {
 public:
  Reader(std::istream& in, uint64_t end) : in_(in), end_(end) {}

  bool done() { return pos() >= end_; }
  uint64_t pos() { return static_cast<uint64_t>(in_.tellg()); }
  uint64_t end() const { return end_; }

  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos() >= end_) return std::nullopt;
      int c = in_.get();
      if (c == EOF) return std::nullopt;
      value |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return value;
    }
    return std::nullopt;
  }

  bool skip(uint64_t n) {
    if (n > end_ - pos()) return false;
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    return static_cast<bool>(in_);
  }

  // Skips the value of a field of wire type `wire`.
  bool skip_value(uint64_t wire) {
    switch (wire) {
      case VARINT: return varint().has_value();
      case FIXED64: return skip(8);
      case LENGTH: {
        auto n = varint();
        return n && skip(*n);
      }
      case FIXED32: return skip(4);
      default: return false;  // groups and unknown wire types: not an ONNX file
    }
  }

  std::optional<std::string> bytes(uint64_t n) {
    if (n > end_ - pos() || n > (1u << 20)) return std::nullopt;
    std::string out(n, '\0');
    if (!in_.read(out.data(), static_cast<std::streamsize>(n))) return std::nullopt;
    return out;
  }

 private:
  std::istream& in_;
  uint64_t end_;
};

// An ONNX model's bytes as a stream, with its size and the name messages
// give it.
struct ModelBytes {
  std::istream& in;
  uint64_t size;
  std::string name;
};

[[noreturn]] void not_onnx(const std::string& name) {
  throw SpeakerModelError("the speaker model " + name + " is not an ONNX model");
}

// Goes through the fields of the message that ends at `end`, calling
// on_field(field, wire type, reader) for each; a field it does not read (it
// returns false) is skipped.
template <class OnField>
void each_field(const ModelBytes& model, uint64_t end, OnField&& on_field) {
  Reader r(model.in, end);
  while (!r.done()) {
    auto tag = r.varint();
    if (!tag || (*tag >> 3) == 0) not_onnx(model.name);
    if (!on_field(*tag >> 3, *tag & 7, r) && !r.skip_value(*tag & 7)) not_onnx(model.name);
  }
}

// Reads the embedded message of a length-delimited field through
// `each_field(model, end of the message, ...)`.
template <class OnField>
void each_field_of(const ModelBytes& model, Reader& r, OnField&& on_field) {
  auto n = r.varint();
  if (!n || *n > r.end() - r.pos()) not_onnx(model.name);
  each_field(model, r.pos() + *n, on_field);
}

// A graph output: its name and its dimensions, -1 for one without a fixed
// size (a name, or nothing).
struct GraphOutput {
  std::string name;
  std::vector<int64_t> dims;
};

// What the checks read of a model: its metadata and its graph's outputs.
struct ModelFacts {
  std::map<std::string, std::string> metadata;
  std::vector<GraphOutput> inputs;
  std::vector<GraphOutput> outputs;
};

GraphOutput read_output(const ModelBytes& model, Reader& r) {
  GraphOutput out;
  each_field_of(model, r, [&](uint64_t field, uint64_t wire, Reader& value) {
    if (wire != LENGTH) return false;
    if (field == VALUE_NAME) {
      auto len = value.varint();
      auto text = len ? value.bytes(*len) : std::nullopt;
      if (!text) not_onnx(model.name);
      out.name = std::move(*text);
      return true;
    }
    if (field != VALUE_TYPE) return false;
    each_field_of(model, value, [&](uint64_t type_field, uint64_t type_wire, Reader& type) {
      if (type_field != TYPE_TENSOR || type_wire != LENGTH) return false;
      each_field_of(model, type, [&](uint64_t tensor_field, uint64_t tensor_wire, Reader& tensor) {
        if (tensor_field != TENSOR_SHAPE || tensor_wire != LENGTH) return false;
        each_field_of(model, tensor, [&](uint64_t shape_field, uint64_t shape_wire, Reader& shape) {
          if (shape_field != SHAPE_DIM || shape_wire != LENGTH) return false;
          int64_t size = -1;
          each_field_of(model, shape, [&](uint64_t dim_field, uint64_t dim_wire, Reader& dim) {
            if (dim_field != DIM_VALUE || dim_wire != VARINT) return false;
            auto v = dim.varint();
            if (!v) not_onnx(model.name);
            size = static_cast<int64_t>(*v);
            return true;
          });
          out.dims.push_back(size > 0 ? size : -1);
          return true;
        });
        return true;
      });
      return true;
    });
    return true;
  });
  return out;
}

ModelFacts read_model(const ModelBytes& model) {
  if (model.size == 0) not_onnx(model.name);
  ModelFacts facts;
  bool any = false;
  each_field(model, model.size, [&](uint64_t field, uint64_t wire, Reader& r) {
    any = true;
    if (wire != LENGTH) return false;
    if (field == MODEL_GRAPH) {
      each_field_of(model, r, [&](uint64_t graph_field, uint64_t graph_wire, Reader& graph) {
        if ((graph_field != GRAPH_INPUT && graph_field != GRAPH_OUTPUT) || graph_wire != LENGTH) return false;
        (graph_field == GRAPH_INPUT ? facts.inputs : facts.outputs).push_back(read_output(model, graph));
        return true;
      });
      return true;
    }
    if (field != METADATA_PROPS) return false;
    std::string key, value;
    each_field_of(model, r, [&](uint64_t entry_field, uint64_t entry_wire, Reader& entry) {
      if (entry_field != ENTRY_KEY && entry_field != ENTRY_VALUE) return false;
      auto len = entry_wire == LENGTH ? entry.varint() : std::nullopt;
      auto text = len ? entry.bytes(*len) : std::nullopt;
      if (!text) not_onnx(model.name);
      (entry_field == ENTRY_KEY ? key : value) = std::move(*text);
      return true;
    });
    facts.metadata[key] = value;
    return true;
  });
  if (!any) not_onnx(model.name);
  return facts;
}

// The facts of the model file `file`.
ModelFacts read_model_file(const fs::path& file) {
  InputFile in(file);
  if (!in) throw SpeakerModelError("cannot read the speaker model " + file.string());
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  if (!in) not_onnx(file.string());
  return read_model({in, size, file.string()});
}

// The facts of a model's bytes.
ModelFacts read_model_bytes(std::string_view bytes, const std::string& name) {
  std::istringstream in{std::string(bytes)};
  return read_model({in, bytes.size(), name});
}

// A model's metadata read the way the speaker library reads it: it ends the
// process on a key that is missing or empty and on a number it cannot parse
// or that is negative, so each of these is refused here first, naming the
// file and the key.
class Metadata {
 public:
  Metadata(const std::string& file, const char* kind, std::map<std::string, std::string> meta)
      : file_(file), kind_(kind), meta_(std::move(meta)) {}

  // A key the library requires: its text, never empty.
  const std::string& text(const char* key) const {
    auto it = meta_.find(key);
    if (it == meta_.end() || it->second.empty())
      throw SpeakerModelError("the speaker model " + file_ + " is not a " + kind_ +
                              " model: its metadata has no \"" + key + "\"");
    return it->second;
  }

  // A required whole number (optional blanks around it, an optional sign,
  // within 32 bits, as the library parses it) from `low` to `high`.
  int number(const char* key, int low, int high = std::numeric_limits<int32_t>::max()) const {
    const std::string& value = text(key);
    const char* const blanks = " \t\n\v\f\r";
    const size_t first = value.find_first_not_of(blanks);
    bool whole = first != std::string::npos;
    long long n = 0;
    if (whole) {
      const char* begin = value.data() + first;
      const char* end = value.data() + value.find_last_not_of(blanks) + 1;
      if (*begin == '+') ++begin;
      auto [ptr, ec] = std::from_chars(begin, end, n);
      whole = ec == std::errc() && ptr == end;
    }
    if (!whole || n < low || n > high)
      refuse(key, high == std::numeric_limits<int32_t>::max()
                      ? "a whole number of at least " + std::to_string(low)
                      : "a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    return static_cast<int>(n);
  }

  // An optional key that, when present and not empty, holds one of `known`.
  template <size_t N>
  void one_of(const char* key, const std::array<const char*, N>& known) const {
    auto it = meta_.find(key);
    if (it == meta_.end() || it->second.empty()) return;
    std::string names;
    for (const char* k : known) {
      if (it->second == k) return;
      names += std::string(names.empty() ? "" : ", ") + "\"" + k + "\"";
    }
    refuse(key, (N == 1 ? names : "one of " + names) + " or no value");
  }

  [[noreturn]] void refuse(const char* key, const std::string& needed) const {
    const std::string& value = meta_.at(key);
    throw SpeakerModelError("the speaker model " + file_ + " cannot be used: its metadata has \"" + key +
                            "\" \"" + value + "\" where the speaker library needs " + needed);
  }

 private:
  const std::string& file_;
  std::string kind_;
  std::map<std::string, std::string> meta_;
};

}  // namespace

std::map<std::string, std::string> read_onnx_metadata(const fs::path& file) {
  return read_model_file(file).metadata;
}

OnnxGraphNames read_onnx_graph_names(const fs::path& file) {
  const ModelFacts facts = read_model_file(file);
  OnnxGraphNames names;
  for (const GraphOutput& in : facts.inputs) names.inputs.push_back(in.name);
  for (const GraphOutput& out : facts.outputs) names.outputs.push_back(out.name);
  return names;
}

namespace {

void check_segmentation(const ModelFacts& model, const std::string& file) {
  // pyannote segmentation, in the order the library reads it. A zero rate,
  // window or shift crashes it; a receptive field of 0 does not. The library
  // allocates by the window and the speaker count, so both are held to what
  // a real model holds (10 s windows of 16 kHz audio, 3 speakers), with room.
  Metadata meta(file, "speaker segmentation", model.metadata);
  meta.number("sample_rate", SR, SR);
  const int window = meta.number("window_size", SR, MAX_SEGMENTATION_WINDOW);
  meta.number("receptive_field_size", 0, window);
  meta.number("receptive_field_shift", 1, window);
  const int speakers = meta.number("num_speakers", 1, MAX_SEGMENTATION_SPEAKERS);
  // The library maps classes to speakers for powersets of one or two
  // speakers at a time and ends the process on more; a mapping with more
  // classes than the metadata says writes past its end.
  const int at_once = meta.number("powerset_max_classes", 1, 2);
  const long long n = speakers;
  const long long classes = 1 + n + (at_once == 2 ? n * (n - 1) / 2 : 0);
  if (meta.number("num_classes", 1) != classes)
    meta.refuse("num_classes", std::to_string(classes) + " (silence, then each set of at most " +
                                   std::to_string(at_once) + " of " + std::to_string(speakers) + " speakers)");
}

// The library copies "output_dim" values out of the embedding output
// without looking at its size: the output's width (its values per item,
// the dimensions after the batch) must be fixed and the same.
void check_output_width(const ModelFacts& model, const std::string& file, const Metadata& meta, bool nemo) {
  const int claimed = meta.number("output_dim", 1);
  const size_t index = nemo ? 1 : 0;  // a NeMo model gives its logits first, then the voice
  if (model.outputs.size() <= index)
    throw SpeakerModelError("the speaker model " + file + " cannot be used: its graph has no " +
                            (nemo ? "second output (the voice)" : "output"));
  const GraphOutput& out = model.outputs[index];
  int64_t width = 1;
  bool fixed = out.dims.size() >= 2;
  for (size_t i = 1; i < out.dims.size() && fixed; ++i) {
    fixed = out.dims[i] > 0;
    width = std::min<int64_t>(width * std::max<int64_t>(out.dims[i], 1), int64_t{1} << 40);
  }
  if (!fixed)
    throw SpeakerModelError("the speaker model " + file + " cannot be used: its output \"" + out.name +
                            "\" has no fixed width to check \"output_dim\" against");
  if (width != claimed) meta.refuse("output_dim", std::to_string(width) + ", the width of its output \"" + out.name + "\"");
}

void check_embedding(const ModelFacts& model, const std::string& file) {
  Metadata meta(file, "speaker embedding", model.metadata);
  const std::string& framework = meta.text("framework");
  if (std::find_if(EMBEDDING_FRAMEWORKS.begin(), EMBEDDING_FRAMEWORKS.end(),
                   [&](const char* known) { return framework == known; }) == EMBEDDING_FRAMEWORKS.end())
    throw SpeakerModelError("the speaker model " + file + " is a model of the framework \"" + framework +
                            "\", which the speaker library does not know");
  // What each of the library's two loaders reads, in its order; a zero
  // dimension, rate or window crashes it at the first voice.
  if (framework == "nemo") {
    meta.number("output_dim", 1);
    meta.number("feat_dim", 3);  // the fewest mel bands the feature extractor makes
    meta.number("sample_rate", 1);
    meta.number("window_size_ms", 1);
    meta.number("window_stride_ms", 1);
    meta.text("language");
    meta.one_of("feature_normalize_type", std::array{"per_feature"});
    meta.one_of("window_type", WINDOW_TYPES);
  } else {
    meta.number("output_dim", 1);
    meta.number("sample_rate", 1);
    meta.number("normalize_samples", 0);
    meta.text("language");
    meta.one_of("feature_normalize_type", std::array{"global-mean"});
  }
  check_output_width(model, file, meta, framework == "nemo");
}

}  // namespace

void check_segmentation_model(const fs::path& file) { check_segmentation(read_model_file(file), file.string()); }
void check_embedding_model(const fs::path& file) { check_embedding(read_model_file(file), file.string()); }

void check_segmentation_model_bytes(std::string_view bytes, const std::string& name) {
  check_segmentation(read_model_bytes(bytes, name), name);
}
void check_embedding_model_bytes(std::string_view bytes, const std::string& name) {
  check_embedding(read_model_bytes(bytes, name), name);
}

}  // namespace velatone::engine
