#include "engine/speakers/onnx_metadata.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/files.h"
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

// A model's metadata read the way the speaker library reads it: it ends the
// process on a key that is missing or empty and on a number it cannot parse
// or that is negative, so each of these is refused here first, naming the
// file and the key.
class Metadata {
 public:
  Metadata(const fs::path& file, const char* kind) : file_(file), kind_(kind), meta_(read_onnx_metadata(file)) {}

  // A key the library requires: its text, never empty.
  const std::string& text(const char* key) const {
    auto it = meta_.find(key);
    if (it == meta_.end() || it->second.empty())
      throw SpeakerModelError("the speaker model " + file_.string() + " is not a " + kind_ +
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
    throw SpeakerModelError("the speaker model " + file_.string() + " cannot be used: its metadata has \"" + key +
                            "\" \"" + value + "\" where the speaker library needs " + needed);
  }

 private:
  const fs::path& file_;
  std::string kind_;
  std::map<std::string, std::string> meta_;
};

}  // namespace

std::map<std::string, std::string> read_onnx_metadata(const fs::path& file) {
  InputFile in(file);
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

void check_segmentation_model(const fs::path& file) {
  // pyannote segmentation, in the order the library reads it. A zero rate,
  // window or shift crashes it; a receptive field of 0 does not.
  Metadata meta(file, "speaker segmentation");
  meta.number("sample_rate", 1);
  meta.number("window_size", 1);
  meta.number("receptive_field_size", 0);
  meta.number("receptive_field_shift", 1);
  const int speakers = meta.number("num_speakers", 1);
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

void check_embedding_model(const fs::path& file) {
  Metadata meta(file, "speaker embedding");
  const std::string& framework = meta.text("framework");
  if (std::find_if(EMBEDDING_FRAMEWORKS.begin(), EMBEDDING_FRAMEWORKS.end(),
                   [&](const char* known) { return framework == known; }) == EMBEDDING_FRAMEWORKS.end())
    throw SpeakerModelError("the speaker model " + file.string() + " is a model of the framework \"" + framework +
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
}

}  // namespace velatone::engine
