// The metadata of an ONNX model file and the checks that keep a wrong model
// away from the speaker library, which ends the process or crashes on a
// model that lacks the metadata it reads.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace velatone::engine {

// The key/value pairs of the model's top-level metadata (ModelProto's
// metadata_props), read without loading the graph. Throws SpeakerModelError
// naming the file when it cannot be read or is not an ONNX model.
std::map<std::string, std::string> read_onnx_metadata(const std::filesystem::path& file);

// Refuse, with SpeakerModelError naming the file and the first missing key,
// a file that is not a speaker-segmentation model (pyannote) or a speaker-
// embedding model (its "framework" one the library knows) as sherpa-onnx
// 2.0.3 reads them.
void check_segmentation_model(const std::filesystem::path& file);
void check_embedding_model(const std::filesystem::path& file);

}  // namespace velatone::engine
