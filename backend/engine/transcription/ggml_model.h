// Checks of a ggml speech model file made without whisper.cpp: whisper.cpp
// trusts every size the file gives, and a damaged one stops the process
// while the model loads or at its first transcription.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velatone::engine {

// Why whisper.cpp cannot load and run the ggml model file `file`, as a
// phrase that completes "Could not load the speech model FILE: ", or ""
// when it can: its header (detail::ggml_model_problem), then the layout
// after it, walked without reading the weights: the mel filter table, the
// vocabulary, and each tensor's header (1 to 4 positive dimensions, a name
// of bounded length, a weight type ggml knows) with its data inside the
// file. Every tensor must be one whisper.cpp makes for this header
// (detail::whisper_tensors), once, with its shape and weight type, and
// none may be missing: whisper.cpp allocates them all from the header
// before it reads the file, so the file then backs all it allocates.
std::string speech_model_problem(const std::filesystem::path& file);
// The same for the bytes of a model file.
std::string speech_model_bytes_problem(std::string_view bytes);

namespace detail {

// The header of a ggml model file: the magic number, eleven hyperparameters
// and the size of the mel filter table that follows them.
struct GgmlHeader {
  int32_t n_vocab = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t ftype = 0;         // weight type (a ggml_ftype) plus 1000 × quantisation version
  int32_t filter_mels = 0;   // mel bands of the filter table
  int32_t filter_bins = 0;   // frequency bins per band
};

// The header of a ggml model file; nullopt when the file is not one or is
// too short to hold it.
std::optional<GgmlHeader> read_ggml_header(const std::filesystem::path& file);
std::optional<GgmlHeader> read_ggml_header(std::istream& in);

// Why this build of whisper.cpp cannot run a model with `header` (it would
// stop the process on an assertion or overrun a buffer while loading or
// decoding it), or "" when it can: the weight type must be one it maps and
// decodes with (not all 32-bit floats), every size positive and at most
// twice the largest published model's (large-v3's), the widths of the
// two halves equal, whole multiples of the head counts and of the weight
// type's block, the vocabulary large enough for whisper's special tokens,
// the mel bands 80 or 128 (the only ones its spectrogram code is made for),
// and the filter table that of the model's mel bands.
std::string ggml_model_problem(const GgmlHeader& header);

// One tensor whisper.cpp makes for a model: its name, its extents (ggml's
// order, padded with 1s to four), its ggml_type and the bytes of its data.
struct GgmlTensor {
  std::string name;
  std::array<int64_t, 4> shape;
  int type;
  uint64_t bytes;
};

// The tensors whisper.cpp makes for a model with `header`, in its order;
// `header` must have passed ggml_model_problem.
std::vector<GgmlTensor> whisper_tensors(const GgmlHeader& header);

}  // namespace detail
}  // namespace velatone::engine
