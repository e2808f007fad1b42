// Where the recogniser's ggml model comes from: a file or folder on disk, or
// the public model, fetched once over HTTP(S) into a cache folder of the
// recogniser's own and reused from there.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/download.h"
#include "engine/transcription/recogniser.h"

namespace velatone::engine {

// The public model could not be fetched: one of the ways the recogniser
// cannot have its model.
class ModelDownloadError : public RecogniserError {
 public:
  using RecogniserError::RecogniserError;
};

// Overrides the public model's download address.
inline constexpr const char* WHISPER_URL_VARIABLE = "TALLOWMERE_WHISPER_URL";
inline constexpr const char* WHISPER_DEFAULT_URL =
    "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";

// The ggml model file for a model location: the location itself when it is
// a file; in a folder, "ggml-large-v3-turbo.bin" or else the first file
// ending in ".bin" by name; for the public id (WHISPER_PUBLIC_ID), the
// model in the cache's "whisper-large-v3-turbo" folder found as in a model
// folder (a copy under the usual name that cannot be run does not count),
// else a usable copy where earlier versions fetched it (the cache's
// "ggml-large-v3-turbo.bin"), else fetched into that folder under the usual
// name first, with its progress shown through `module`'s progress object. Throws
// RecogniserError when a path holds no model and ModelDownloadError when the
// cache may not be used or the fetch fails.
std::filesystem::path locate_model(const std::string& location, RecogniserModule& module);

// Where the user can put the model `name` (named as in the model folder)
// by hand, as a message ends it: the places model_places() gives (their
// folder when `file`), "the folder "A" or in the folder "B" and restart
// Velatone (it looks for that folder when it starts)", without that hint
// when not `restart_hint`; "the model folder" when there is none.
std::string model_places_text(const std::string& name, bool file, bool restart_hint = true);

// What the user does to put the speech model in place by hand: "put a ggml
// model file (.bin) in the folder …" (model_places_text()).
std::string speech_model_by_hand(bool restart_hint = true);

// The progress line of a model fetch so slow that the rest would take more
// than a day (`pace`): "The speech model arrives at 3 bytes a second: at
// that pace the rest would take about 17 years. To use it sooner, download
// it another way, quit Velatone, BY_HAND, and start Velatone again." `what`
// names the model ("speech model"), `by_hand` says where it goes
// (speech_model_by_hand(false)).
std::string slow_fetch_text(const std::string& what, const SlowTransfer::Verdict& pace, const std::string& by_hand);

// The file locate_model() would give for `location` as things are now,
// found without fetching anything: for the public id, the cached copy
// (which may not be there yet); for a folder without a model, the usual
// name in it.
std::filesystem::path model_file_of(const std::string& location);

namespace detail {

// The model cache the engine resolved at set-up ($XDG_CACHE_HOME, else
// $HOME/.cache, joined with "velatone/models"), checked now and made
// private when missing (usable_model_cache). Throws ModelDownloadError when
// there is none, it may not be used or it cannot be made.
std::filesystem::path model_cache_dir();

// The value of WHISPER_URL_VARIABLE when set and not empty, else
// WHISPER_DEFAULT_URL.
std::string model_url();

// Fetches `url` (http or https, redirects followed) into `dest` through a
// private temporary beside it (download_file), which is renamed into place only when the whole body
// arrived with a 2xx status and is a ggml model that can be run; otherwise
// removed.
// A progress object made by `make_bar` counts bytes once the size is known.
// Throws ModelDownloadError with a message for the user.
void fetch_model(const std::string& url, const std::filesystem::path& dest, const ProgressBarClass& make_bar);

// True when the file is a ggml model that this build of whisper.cpp can
// load and run (speech_model_problem).
bool usable_ggml(const std::filesystem::path& file);

}  // namespace detail
}  // namespace velatone::engine
