/*
 * Turns a model location into the path of a ggml file, and fetches the public model when the cache
 * has no copy to use. locate_model() tries the places on disk in order and calls
 * detail::fetch_model() last, while model_file_of() looks at the disk and fetches nothing. Both
 * take the cache folder from detail::model_cache_dir(). A failed fetch travels as FetchFailed,
 * which keeps the bare cause so that locate_model() can build another message around it. The text
 * helpers word the advice for putting a model in place by hand.
 */
#include "engine/transcription/model_download.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/download.h"
#include "common/files.h"
#include "common/folders.h"
#include "engine/store/engine.h"
#include "engine/store/environment.h"
#include "engine/transcription/ggml_model.h"
#include "engine/transcription/whisper_recogniser.h"

namespace velatone::engine {

namespace {

const char* const FOLDER_MODEL_NAME = "ggml-large-v3-turbo.bin";
const char* const MODEL_FOLDER_NAME = "whisper-large-v3-turbo";
const char* const FETCH_FAILED = "Could not download the speech model";

// A failed fetch, with its cause for a message that leads with something else.
class FetchFailed : public ModelDownloadError {
 public:
  FetchFailed(const std::string& message, std::string why) : ModelDownloadError(message), why(std::move(why)) {}
  std::string why;
};

// A fetch that failed.
[[noreturn]] void fail(const std::string& why) {
  // The cause goes in twice: inside the user's message, and bare in why, which locate_model()
  // quotes when it reports a damaged file.
  throw FetchFailed(std::string(FETCH_FAILED) + " (" + why + "). Connect to the internet and try again, or " +
                        speech_model_by_hand() + ".",
                    why);
}

// The first model file of a folder: the usual name, else the first ".bin".
std::optional<fs::path> find_model_in_folder(const fs::path& folder) {
  // A folder that is missing or cannot be opened sets ec and gives an empty listing, so the caller
  // gets nullopt and no exception.
  std::error_code ec;
  if (fs::is_regular_file(folder / FOLDER_MODEL_NAME, ec)) return folder / FOLDER_MODEL_NAME;
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.is_regular_file(ec) && entry.path().extension() == ".bin") found.push_back(entry.path());
  if (found.empty()) return std::nullopt;
  // A directory lists its entries in no fixed order, so the smallest path is taken: with b.bin and
  // a.bin the answer is a.bin on every run.
  return *std::min_element(found.begin(), found.end());
}

fs::path model_in_folder(const fs::path& folder) {
  if (auto found = find_model_in_folder(folder)) return *found;
  throw RecogniserError("No ggml model file (.bin) in " + folder.string() + ".");
}

}  // namespace

std::string model_places_text(const std::string& name, bool file, bool restart_hint) {
  std::string where;
  for (const ModelPlace& place : model_places(name)) {
    where += (where.empty() ? "the folder \"" : " or in the folder \"") +
             (file ? place.path.parent_path() : place.path).string() + "\"";
    if (place.read_at_start && restart_hint) where += " and restart Velatone (it looks for that folder when it starts)";
  }
  if (where.empty()) where = "the model folder";
  return where;
}

std::string speech_model_by_hand(bool restart_hint) {
  if (model_places(MODEL_FOLDER_NAME).empty())
    return std::string("put a ggml model file (.bin) in the folder \"") + MODEL_FOLDER_NAME + "\" of the model folder";
  return "put a ggml model file (.bin) in " + model_places_text(MODEL_FOLDER_NAME, false, restart_hint);
}

std::string slow_fetch_text(const std::string& what, const SlowTransfer::Verdict& pace, const std::string& by_hand) {
  // The cast drops the fraction, so a rate of 0.4 becomes 0, which the max below shows as 1 byte a
  // second.
  const auto rate = static_cast<long long>(pace.rate);
  return "The " + what + " arrives at " + size_text(std::max(1LL, rate)) + " a second: at that pace the rest would take " +
         long_duration_text(pace.seconds_left) + ". To use it sooner, download it another way, quit Velatone, " + by_hand +
         ", and start Velatone again.";
}

// Does not check whether the file can run: a damaged copy under the usual name is returned here,
// where locate_model() would fetch a new one.
fs::path model_file_of(const std::string& location) {
  if (location == WHISPER_PUBLIC_ID) {
    if (auto own = find_model_in_folder(detail::model_cache_dir() / MODEL_FOLDER_NAME)) return *own;
    return detail::model_cache_dir() / (std::string(WHISPER_PUBLIC_ID) + ".bin");
  }
  std::error_code ec;
  if (fs::is_directory(location, ec)) return find_model_in_folder(location).value_or(fs::path(location) / FOLDER_MODEL_NAME);
  return location;
}

fs::path locate_model(const std::string& location, RecogniserModule& module) {
  fs::path path(location);
  if (location == WHISPER_PUBLIC_ID) {
    // The cache is laid out as the model folder: a model the user put there
    // and a fetched one lie in the same folder.
    const fs::path cache = detail::model_cache_dir();
    const fs::path folder = cache / MODEL_FOLDER_NAME;
    const fs::path fetched = folder / FOLDER_MODEL_NAME;
    // A copy under the usual name that cannot be run is fetched again;
    // another ".bin" there is the user's.
    std::error_code ec;
    const bool there = fs::exists(fetched, ec);
    const std::string damage = there ? speech_model_problem(fetched) : "";
    if (there && damage.empty()) return fetched;
    // Skipped when the usual name exists but cannot run, because find_model_in_folder() prefers
    // that name and would hand the damaged file back.
    if (!there)
      if (auto own = find_model_in_folder(folder)) return *own;
    // Where earlier versions put the fetched model.
    const fs::path former = cache / (std::string(WHISPER_PUBLIC_ID) + ".bin");
    if (detail::usable_ggml(former)) return former;
    try {
      // The inner try turns a folder that cannot be made into FetchFailed. It has to be nested: a
      // handler does not catch what another handler of the same try throws, so the damaged-file
      // message below would be missed.
      try {
        create_folder(folder);
      } catch (const std::system_error& e) {
        fail(e.what());
      }
      detail::fetch_model(detail::model_url(), fetched, module.progress_bar());
    } catch (const FetchFailed& e) {
      // The damaged file stays where it is, so it is named again until
      // it is replaced.
      if (damage.empty()) throw;
      throw ModelDownloadError("The speech model file \"" + fetched.string() + "\" is damaged (" + damage +
                               ") and a new copy could not be downloaded (" + e.why +
                               "). Connect to the internet and try again, or replace that file with a whole ggml "
                               "model file (.bin).");
    }
    return fetched;
  }
  if (fs::is_regular_file(path)) return path;
  if (fs::is_directory(path)) return model_in_folder(path);
  throw RecogniserError("No speech model at " + location + ".");
}

namespace detail {

fs::path model_cache_dir() {
  // An unsafe folder gets a message of its own, while other failures go through fail() and carry
  // the advice on fetching. locate_model() calls this outside its try, so neither is reworded as a
  // damaged file.
  try {
    return usable_model_cache();
  } catch (const UnsafeFolder& e) {
    throw ModelDownloadError(unusable_cache_message(e));
  } catch (const std::exception& e) {
    fail(e.what());
  }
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
  long long shown = 0, told = 0;
  DownloadOptions options;
  // The callback holds references to bar, shown, told and make_bar, so it must not be called once
  // this function has returned.
  options.on_progress = [&](long long done, long long total) {
    if (!make_bar) return;
    // The bar is made at the first report, so a download that fails before it shows none. A total
    // of 0 that later becomes 5000 reaches the bar through set_total().
    if (!bar) bar = make_bar(static_cast<long>(total));
    else if (total != told) bar->set_total(static_cast<long>(total));
    told = total;
    // The download reports running totals while the bar wants steps: done at 100 and then 250
    // gives update(100) and update(150).
    bar->update(static_cast<long>(done - shown));
    shown = done;
  };
  options.accept = usable_ggml;
  options.refused = "the server sent something that is not a ggml model this version can run";
  try {
    download_file(url, dest, options);
  } catch (const DownloadError& e) {
    fields["detail"] = e.detail;
    detail::diag("model_download_failed", e, fields);
    fail(e.what());
  }
}

}  // namespace detail
}  // namespace velatone::engine
