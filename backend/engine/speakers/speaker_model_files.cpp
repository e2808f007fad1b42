#include "engine/speakers/speaker_model_files.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "common/download.h"
#include "common/files.h"
#include "common/folders.h"
#include "common/process.h"
#include "engine/speakers/onnx_metadata.h"
#include "engine/speakers/speaker_models.h"
#include "engine/store/engine.h"
#include "engine/store/environment.h"

namespace velatone::engine {

namespace fs = std::filesystem;

namespace {

const char* const SEG_FOLDER = "sherpa-onnx-pyannote-segmentation-3-0";
const char* const SEG_FILE = "model.onnx";
const char* const EMB_FILE = "nemo_en_titanet_small.onnx";
bool is_file(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(file, ec);
}

// The segmentation model as it lies in the model folder or the cache.
const std::string SEG_MEMBER = std::string(SEG_FOLDER) + "/" + SEG_FILE;

// "the speaker model FILE is not an ONNX model" as "it is not an ONNX
// model", for a sentence that has named the file already; other texts as
// they are.
std::string problem_of_it(const fs::path& file, const std::string& problem) {
  const std::string own = "the speaker model " + file.string() + " ";
  return problem.rfind(own, 0) == 0 ? "it " + problem.substr(own.size()) : problem;
}

// The model files in neither the model folder nor the cache, named as the
// user puts them there; both when neither can be told.
std::vector<std::string> missing_files() {
  const fs::path& cache = env().model_cache;
  auto missing = [&](const fs::path& in_folder, const std::string& name) {
    return !is_file(in_folder) && (cache.empty() || !is_file(cache / name));
  };
  std::vector<std::string> out;
  if (missing(env().seg_model, SEG_MEMBER)) out.push_back(SEG_MEMBER);
  if (missing(env().emb_model, EMB_FILE)) out.push_back(EMB_FILE);
  if (out.empty()) out = {SEG_MEMBER, EMB_FILE};
  return out;
}

// A damaged copy found in the cache and removed: its file and its problem.
struct Damage {
  fs::path file;
  std::string problem;
};
thread_local std::optional<Damage> damaged;  // of the fetch under way

// A fetch that failed. A damaged copy the fetch was to replace is named first.
[[noreturn]] void fail(const std::string& why) {
  std::string where;
  for (const ModelPlace& place : model_places(EMB_FILE))
    where += (where.empty() ? "the folder \"" : " or in the folder \"") + place.path.parent_path().string() + "\"";
  if (where.empty()) where = "the model folder";
  std::string what = "Could not download the speaker models (" + why + "). ";
  if (damaged)
    what = "The speaker model file \"" + damaged->file.string() + "\" was damaged (" +
           problem_of_it(damaged->file, damaged->problem) + ") and has been removed, and a new copy could not be downloaded (" +
           why + "). ";
  const std::vector<std::string> missing = missing_files();
  std::string files = "the file \"" + missing[0] + "\"";
  if (missing.size() > 1) files = "the files \"" + missing[0] + "\" and \"" + missing[1] + "\"";
  throw SpeakerModelError(what + "Connect to the internet and try again, or put " + files + " in " + where + ".");
}

// The cache, checked now and made private when it is missing.
fs::path cache_dir() {
  try {
    return usable_model_cache();
  } catch (const UnsafeFolder& e) {
    throw SpeakerModelError(unusable_cache_message(e));
  } catch (const std::exception& e) {
    fail(e.what());
  }
}

std::string url(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  return v && *v ? v : fallback;
}

bool starts_with(const fs::path& file, const std::string& magic) {
  InputFile in(file);
  std::string head(magic.size(), '\0');
  return in.read(head.data(), static_cast<std::streamsize>(head.size())) && head == magic;
}

// A check of a model file as a yes or no, for the download's acceptance.
bool passes(void (*check)(const fs::path&), const fs::path& file) {
  try {
    check(file);
    return true;
  } catch (const SpeakerModelError&) {
    return false;
  }
}

// A cached copy that passes its check; a broken one is removed, and kept in
// `damaged` for the message of a fetch that cannot replace it.
bool usable(void (*check)(const fs::path&), const fs::path& file) {
  damaged.reset();
  if (!is_file(file)) return false;
  try {
    check(file);
    return true;
  } catch (const SpeakerModelError& e) {
    damaged = Damage{file, e.what()};
  }
  std::error_code ec;
  fs::remove(file, ec);
  return false;
}

void fetch(const std::string& from, const fs::path& dest, const std::string& name,
           const ModelFetchProgress& on_progress, std::function<bool(const fs::path&)> accept,
           const std::string& refused) {
  detail::diag("model_download", {{"url", from}, {"path", dest.string()}});
  DownloadOptions options;
  if (on_progress) options.on_progress = [&](long long done, long long total) { on_progress(name, done, total); };
  options.accept = std::move(accept);
  options.refused = refused;
  try {
    download_file(from, dest, options);
  } catch (const DownloadError& e) {
    detail::diag("model_download_failed", e, {{"url", from}, {"path", dest.string()}, {"detail", e.detail}});
    fail(e.what());
  }
}

// The segmentation model: its archive is fetched beside the cache's copy,
// the one model file is unpacked into a fresh folder, checked and renamed
// into place; the archive and the folder go either way.
void fetch_segmentation(const fs::path& dest, const ModelFetchProgress& on_progress) {
  const fs::path archive = dest.parent_path().string() + ".download";
  const fs::path unpacked = dest.parent_path().string() + ".unpacked";
  struct Cleanup {
    fs::path a, b;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(a, ec);
      fs::remove_all(b, ec);
    }
  } cleanup{archive, unpacked};

  fetch(url(SEG_MODEL_URL_VARIABLE, SEG_MODEL_DEFAULT_URL), archive, SEG_FILE, on_progress,
        [](const fs::path& f) { return starts_with(f, "BZh") || passes(check_segmentation_model, f); },
        "the server sent something that is not the speaker segmentation model");
  fs::path model = archive;
  if (starts_with(archive, "BZh")) {
    std::error_code ec;
    fs::remove_all(unpacked, ec);
    try {
      create_folder(unpacked);
    } catch (const std::system_error& e) {
      fail(e.what());
    }
    ProcessResult r = run_process({"tar", "-xjf", archive.string(), "-C", unpacked.string(), "--no-same-owner",
                                   "--no-same-permissions", "--", SEG_MEMBER});
    model = unpacked / SEG_FOLDER / SEG_FILE;
    if (r.status != 0 || !is_file(model)) fail("the archive holds no " + SEG_MEMBER);
  }
  if (!passes(check_segmentation_model, model)) fail("the server sent something that is not the speaker segmentation model");
  std::error_code ec;
  try {
    create_folder(dest.parent_path());
  } catch (const std::system_error& e) {
    fail(e.what());
  }
  fs::rename(model, dest, ec);
  if (ec) fail("cannot write " + dest.string() + ": " + ec.message());
}

}  // namespace

std::string damaged_model_message(const fs::path& file, const std::string& problem) {
  const std::string it = problem_of_it(file, problem);
  if (it == problem) return problem;
  const bool segmentation = file.filename() == SEG_FILE && file.parent_path().filename() == SEG_FOLDER;
  return "The speaker model file \"" + file.string() + "\" is damaged (" + it + "). Put a working copy of \"" +
         (segmentation ? SEG_MEMBER : file.filename().string()) +
         "\" in its place, or remove it so that Velatone downloads a new copy.";
}

SpeakerModelFiles speaker_model_files() {
  SpeakerModelFiles files{env().seg_model, env().emb_model};
  if (is_file(files.segmentation) && is_file(files.embedding)) return files;
  if (env().model_cache.empty()) return files;
  const fs::path cache = cache_dir();
  if (!is_file(files.segmentation) && is_file(cache / SEG_FOLDER / SEG_FILE)) files.segmentation = cache / SEG_FOLDER / SEG_FILE;
  if (!is_file(files.embedding) && is_file(cache / EMB_FILE)) files.embedding = cache / EMB_FILE;
  return files;
}

SpeakerModelFiles ensure_speaker_models(const ModelFetchProgress& on_progress) {
  struct Forget {
    ~Forget() { damaged.reset(); }
  } forget;
  if (!is_file(env().seg_model)) {
    const fs::path cached = cache_dir() / SEG_FOLDER / SEG_FILE;
    if (!usable(check_segmentation_model, cached)) fetch_segmentation(cached, on_progress);
  }
  if (!is_file(env().emb_model)) {
    const fs::path cached = cache_dir() / EMB_FILE;
    if (!usable(check_embedding_model, cached))
      fetch(url(EMB_MODEL_URL_VARIABLE, EMB_MODEL_DEFAULT_URL), cached, EMB_FILE, on_progress,
            [](const fs::path& f) { return passes(check_embedding_model, f); },
            "the server sent something that is not the speaker embedding model");
  }
  return speaker_model_files();
}

}  // namespace velatone::engine
