#include "engine/transcription/model_download.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "common/download.h"
#include "common/files.h"
#include "engine/store/engine.h"
#include "engine/transcription/whisper_recogniser.h"

namespace velatone::engine {

namespace {

const char* const FOLDER_MODEL_NAME = "ggml-large-v3-turbo.bin";
const char* const FETCH_FAILED = "Could not download the speech model";

[[noreturn]] void fail(const std::string& why) {
  throw ModelDownloadError(std::string(FETCH_FAILED) + " (" + why +
                           "). Connect to the internet and try again, or put a ggml model file in the "
                           "folder \"whisper-large-v3-turbo\" of the model folder, then restart Velatone (it looks "
                           "for that folder when it starts).");
}

// The first model file of a folder: the usual name, else the first ".bin".
fs::path model_in_folder(const fs::path& folder) {
  if (fs::is_regular_file(folder / FOLDER_MODEL_NAME)) return folder / FOLDER_MODEL_NAME;
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".bin") found.push_back(entry.path());
  if (found.empty()) throw RecogniserError("No ggml model file (.bin) in " + folder.string());
  return *std::min_element(found.begin(), found.end());
}

}  // namespace

fs::path locate_model(const std::string& location, RecogniserModule& module) {
  fs::path path(location);
  if (location == WHISPER_PUBLIC_ID) {
    fs::path cached = detail::model_cache_dir() / (std::string(WHISPER_PUBLIC_ID) + ".bin");
    if (!detail::usable_ggml(cached)) detail::fetch_model(detail::model_url(), cached, module.progress_bar());
    return cached;
  }
  if (fs::is_regular_file(path)) return path;
  if (fs::is_directory(path)) return model_in_folder(path);
  throw RecogniserError("No speech model at " + location);
}

namespace detail {

fs::path model_cache_dir() {
  if (env().model_cache.empty()) fail("no cache folder: HOME is not set");
  try {
    make_private_folder(env().model_cache);
  } catch (const std::system_error& e) {
    fail(e.what());
  }
  return env().model_cache;
}

std::string model_url() {
  const char* url = std::getenv(WHISPER_URL_VARIABLE);
  return url && *url ? url : WHISPER_DEFAULT_URL;
}

bool usable_ggml(const fs::path& file) {
  return speech_model_problem(file).empty();
}

void fetch_model(const std::string& url, const fs::path& dest, const ProgressBarClass& make_bar) {
  Json fields = Json::object();
  fields["url"] = url;
  fields["path"] = dest.string();
  detail::diag("model_download", fields);

  std::unique_ptr<ProgressBar> bar;
  long long shown = 0;
  DownloadOptions options;
  options.on_progress = [&](long long done, long long total) {
    if (!make_bar) return;
    if (!bar) bar = make_bar(static_cast<long>(total));
    bar->update(static_cast<long>(done - shown));
    shown = done;
  };
  options.accept = usable_ggml;
  options.refused = "the server sent something that is not a ggml model this version can run";
  try {
    download_file(url, dest, options);
  } catch (const DownloadError& e) {
    fail(e.what());
  }
}

}  // namespace detail
}  // namespace velatone::engine
