// Where the two speaker models come from. The model folder's files
// (SEG_MODEL, EMB_MODEL) are used when they are there; otherwise the public
// sherpa-onnx release files of the same models are fetched once into the
// model cache (common/download.h) and used from there.
//
// For the transcription job: call ensure_speaker_models() before the speaker
// steps, inside the job's guarded work, with a progress function that shows
// the fetch in the job's progress record. diarize() and embedder() then load
// the files that speaker_model_files() names.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace velatone::engine {

// Overrides of the two download addresses.
inline constexpr const char* SEG_MODEL_URL_VARIABLE = "TALLOWMERE_SEG_MODEL_URL";
inline constexpr const char* EMB_MODEL_URL_VARIABLE = "TALLOWMERE_EMB_MODEL_URL";
// The pyannote segmentation 3.0 model as a .tar.bz2 archive holding
// "sherpa-onnx-pyannote-segmentation-3-0/model.onnx"; the TitaNet-small
// embedding model as the .onnx file itself.
inline constexpr const char* SEG_MODEL_DEFAULT_URL =
    "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/"
    "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
inline constexpr const char* EMB_MODEL_DEFAULT_URL =
    "https://github.com/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
    "nemo_en_titanet_small.onnx";

struct SpeakerModelFiles {
  std::filesystem::path segmentation;
  std::filesystem::path embedding;
};

// The files the speaker steps load: for each model, the model folder's file
// when it exists, else the cached copy when that exists, else the model
// folder's path (so that a missing model is reported where a user would put
// it). Never fetches. Throws SpeakerModelError naming the reason when a
// model is not in the model folder and the cache may not be used.
SpeakerModelFiles speaker_model_files();

// What the user is told of a model file that its checks refused with
// `problem` ("the speaker model FILE is not an ONNX model"): the file, what
// is wrong with it and how to replace it. A problem that is not the file's
// own ("cannot read ...") is returned as it is.
std::string damaged_model_message(const std::filesystem::path& file, const std::string& problem);

// Called as (model file name, bytes received, total bytes) while a model is
// fetched.
using ModelFetchProgress = std::function<void(const std::string& model, long long done, long long total)>;

// Makes both models available and returns their files: each model that is
// neither in the model folder nor in the cache is fetched (TLS verified,
// through a temporary file renamed when complete) from its address (the
// override variable when set and not empty), unpacked when it comes as an
// archive, and checked like any model file before it is put in place.
// Throws SpeakerModelError saying what failed; nothing half written stays.
// `on_progress` may be empty; what it throws ends the fetch and comes out.
SpeakerModelFiles ensure_speaker_models(const ModelFetchProgress& on_progress = {});

}  // namespace velatone::engine
