// The metadata of an ONNX model file and the checks that keep a wrong model
// away from the speaker library, which ends the process or crashes on a
// model that lacks the metadata it reads.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velatone::engine {

// The key/value pairs of the model's top-level metadata (ModelProto's
// metadata_props), read without loading the graph. Throws SpeakerModelError
// naming the file when it cannot be read or is not an ONNX model.
std::map<std::string, std::string> read_onnx_metadata(const std::filesystem::path& file);

// The names of the graph's inputs and outputs, in order. Throws like
// read_onnx_metadata.
struct OnnxGraphNames {
  std::vector<std::string> inputs, outputs;
};
OnnxGraphNames read_onnx_graph_names(const std::filesystem::path& file);

// The largest segmentation window (samples) and speaker count taken: twice
// those of pyannote's published model (10 s, 3 speakers).
inline constexpr int MAX_SEGMENTATION_WINDOW = 20 * 16000;
inline constexpr int MAX_SEGMENTATION_SPEAKERS = 6;

// Refuse, with SpeakerModelError naming the file and the key, a model that
// sherpa-onnx 2.0.3 would end the process or crash on: a key its loader
// reads that is missing or empty, a number it cannot parse or use, or a
// value it does not support (a powerset of more than two speakers at once,
// an embedding framework, window or feature normalisation it does not
// know; for the segmentation model a sample rate other than SR, a window of
// less than a second or more than MAX_SEGMENTATION_WINDOW, a receptive field
// or shift longer than the window, or more than MAX_SEGMENTATION_SPEAKERS
// speakers), or, for the embedding model, an "output_dim" other than the width
// of the graph's voice output (the library copies that many values out of
// it). The segmentation model is pyannote's; the embedding model's
// "framework" chooses which keys are read (NeMo, or WeSpeaker/3D-Speaker).
void check_segmentation_model(const std::filesystem::path& file);
void check_embedding_model(const std::filesystem::path& file);
// The same checks of a model file's bytes; messages name it `name`.
void check_segmentation_model_bytes(std::string_view bytes, const std::string& name);
void check_embedding_model_bytes(std::string_view bytes, const std::string& name);

}  // namespace velatone::engine
