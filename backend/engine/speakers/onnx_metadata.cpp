#include "engine/speakers/onnx_metadata.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>

#include "engine/speakers/speaker_models.h"

namespace velatone::engine {

namespace fs = std::filesystem;

namespace {

// The keys the library reads from each kind of model; a missing one ends the
// process inside the library.
constexpr std::array SEGMENTATION_KEYS = {"sample_rate",   "window_size",          "receptive_field_size",
                                          "receptive_field_shift", "num_speakers", "powerset_max_classes",
                                          "num_classes"};
constexpr std::array EMBEDDING_KEYS = {"framework", "sample_rate", "output_dim"};
// Embedding models of another framework come back from the library as a
// handle without a model inside, which crashes at the first voice.
constexpr std::array EMBEDDING_FRAMEWORKS = {"wespeaker", "3d-speaker", "nemo"};

// ModelProto's field numbers and protobuf's wire types.
constexpr uint64_t METADATA_PROPS = 14;
constexpr uint64_t ENTRY_KEY = 1, ENTRY_VALUE = 2;
enum Wire : uint64_t { VARINT = 0, FIXED64 = 1, LENGTH = 2, FIXED32 = 5 };

// A protobuf message read field by field from a stream, between a start and
// an end offset; large fields (the graph) are skipped with a seek.
class Reader {
 public:
  Reader(std::istream& in, uint64_t end) : in_(in), end_(end) {}

  bool done() { return pos() >= end_; }
  uint64_t pos() { return static_cast<uint64_t>(in_.tellg()); }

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

[[noreturn]] void not_onnx(const fs::path& file) {
  throw SpeakerModelError("the speaker model " + file.string() + " is not an ONNX model");
}

std::map<std::string, std::string> require_keys(const fs::path& file, const char* kind, auto keys) {
  std::map<std::string, std::string> meta = read_onnx_metadata(file);
  for (const char* key : keys)
    if (!meta.count(key))
      throw SpeakerModelError("the speaker model " + file.string() + " is not a " + kind + " model: its metadata has no \"" +
                              key + "\"");
  return meta;
}

}  // namespace

std::map<std::string, std::string> read_onnx_metadata(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw SpeakerModelError("cannot read the speaker model " + file.string());
  in.seekg(0, std::ios::end);
  const auto size = static_cast<uint64_t>(in.tellg());
  in.seekg(0);
  if (!in || size == 0) not_onnx(file);

  std::map<std::string, std::string> meta;
  Reader model(in, size);
  bool any = false;
  while (!model.done()) {
    auto tag = model.varint();
    if (!tag || (*tag >> 3) == 0) not_onnx(file);
    const uint64_t field = *tag >> 3, wire = *tag & 7;
    any = true;
    if (field != METADATA_PROPS || wire != LENGTH) {
      if (!model.skip_value(wire)) not_onnx(file);
      continue;
    }
    auto n = model.varint();
    if (!n || *n > size - model.pos()) not_onnx(file);
    Reader entry(in, model.pos() + *n);
    std::string key, value;
    while (!entry.done()) {
      auto t = entry.varint();
      if (!t) not_onnx(file);
      if ((*t >> 3) == ENTRY_KEY || (*t >> 3) == ENTRY_VALUE) {
        auto len = (*t & 7) == LENGTH ? entry.varint() : std::nullopt;
        auto text = len ? entry.bytes(*len) : std::nullopt;
        if (!text) not_onnx(file);
        ((*t >> 3) == ENTRY_KEY ? key : value) = std::move(*text);
      } else if (!entry.skip_value(*t & 7)) {
        not_onnx(file);
      }
    }
    meta[key] = value;
  }
  if (!any) not_onnx(file);
  return meta;
}

void check_segmentation_model(const fs::path& file) { require_keys(file, "speaker segmentation", SEGMENTATION_KEYS); }

void check_embedding_model(const fs::path& file) {
  auto meta = require_keys(file, "speaker embedding", EMBEDDING_KEYS);
  const std::string& framework = meta.at("framework");
  for (const char* known : EMBEDDING_FRAMEWORKS)
    if (framework == known) return;
  throw SpeakerModelError("the speaker model " + file.string() + " is a model of the framework \"" + framework +
                          "\", which the speaker library does not know");
}

}  // namespace velatone::engine
