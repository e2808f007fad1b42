/*
 * Runs speaker diarization and voice embedding through a C library loaded at run time. api() binds
 * the library's functions into an Api table, and both SherpaModels::diarize() and SherpaExtractor
 * call through it. Before a model reaches the library it passes, in order, an existence check, a
 * static check and a trial run; only the trial's own entry, embed_without_trial(), leaves out the
 * last. Library objects are held by Owned so that each is freed on every path, and failures reach
 * the caller as SpeakerModelError, except for exceptions from the caller's progress function,
 * which are passed on unchanged.
 */
#include "engine/speakers/sherpa_onnx.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "engine/speakers/onnx_metadata.h"
#include "engine/speakers/speaker_model_files.h"
#include "engine/speakers/speaker_model_trial.h"
#include "engine/store/environment.h"
#include "engine/store/progress.h"

namespace velatone::engine {

namespace fs = std::filesystem;

namespace {

// Our declarations of the C library's structs, laid out as in 2.0.3. Zeroed
// fields take the library's defaults.
struct CPyannoteConfig {
  // The library reads these structs by offset, so the order and width of the members must stay as
  // they are, including those never set here.
  const char* model;
  float window_shift_ratio;
};
struct CSegmentationConfig {
  CPyannoteConfig pyannote;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
// Serves on its own for create_extractor and also nested in CDiarizationConfig, so a change here
// moves the members after it there too.
struct CExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};
struct CClusteringConfig {
  int32_t num_clusters;
  float threshold;
  int32_t compute_confidence;
};
// On a 64-bit platform the segmentation part takes 32 bytes, the embedding part 24 and the
// clustering part 12; the two floats bring this to 76, and the 8-byte alignment of the pointers
// rounds it up to the 80 asserted below.
struct CDiarizationConfig {
  CSegmentationConfig segmentation;
  CExtractorConfig embedding;
  CClusteringConfig clustering;
  float min_duration_on;
  float min_duration_off;
};
struct CSegment {
  float start;
  float end;
  int32_t speaker;
  float confidence;
};
static_assert(sizeof(CDiarizationConfig) == 80);
static_assert(sizeof(CSegment) == 16);

// Opaque handles of the library.
struct CDiarizer;
struct CResult;
struct CExtractor;
struct CStream;

// The library's progress callback; its return value is ignored.
using CProgress = int32_t (*)(int32_t done, int32_t total, void* arg);

// The functions used, bound from one loaded library.
struct Api {
  // bind() takes each function's type from its member here, and dlsym knows only names, so a
  // signature that differs from the library's is noticed neither by the compiler nor at loading.
  const CDiarizer* (*create_diarizer)(const CDiarizationConfig*);
  void (*destroy_diarizer)(const CDiarizer*);
  const CResult* (*process)(const CDiarizer*, const float*, int32_t, CProgress, void*);
  int32_t (*num_segments)(const CResult*);
  const CSegment* (*sorted_segments)(const CResult*);
  void (*destroy_segments)(const CSegment*);
  void (*destroy_result)(const CResult*);
  const CExtractor* (*create_extractor)(const CExtractorConfig*);
  void (*destroy_extractor)(const CExtractor*);
  int32_t (*dim)(const CExtractor*);
  const CStream* (*create_stream)(const CExtractor*);
  void (*accept_waveform)(const CStream*, int32_t, const float*, int32_t);
  void (*input_finished)(const CStream*);
  int32_t (*is_ready)(const CExtractor*, const CStream*);
  const float* (*compute)(const CExtractor*, const CStream*);
  void (*destroy_embedding)(const float*);
  void (*destroy_stream)(const CStream*);
};

constexpr const char* LIBRARY = "libsherpa-onnx-c-api.so";
constexpr const char* RUNTIME = "libonnxruntime.so";

// F is deduced from the Api member passed as `fn`, which gives the untyped address from dlsym its
// signature. A missing symbol is refused at once, so a finished Api has no null entries.
template <typename F>
void bind(void* handle, const fs::path& library, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(handle, name));
  if (!fn) throw SpeakerModelError("the speaker library " + library.string() + " has no " + name);
}

std::unique_ptr<Api> load(const fs::path& dir) {
  const fs::path library = dir / LIBRARY;
  // Both files are looked for first so that the error can name the one that is missing. With `ec`
  // given, exists() does not throw, and a path that cannot be examined counts as missing.
  for (const fs::path& file : {library, dir / RUNTIME}) {
    std::error_code ec;
    if (!fs::exists(file, ec)) throw SpeakerModelError("speaker library not found: " + file.string());
  }
  // Loaded for the life of the process: the runtime does not survive dlclose.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW resolves the library's undefined functions during dlopen, so one that is lacking
  // fails here with a message and not in the middle of a later call. RTLD_LOCAL keeps its symbols
  // from being used to resolve those of libraries loaded later.
  if (!handle) {
    // Read straight away, because a later dl call would replace the message, and dlerror() may
    // return null.
    const char* why = dlerror();
    throw SpeakerModelError("cannot load the speaker library " + library.string() + ": " + (why ? why : "unknown"));
  }
  auto api = std::make_unique<Api>();
  bind(handle, library, "SherpaOnnxCreateOfflineSpeakerDiarization", api->create_diarizer);
  bind(handle, library, "SherpaOnnxDestroyOfflineSpeakerDiarization", api->destroy_diarizer);
  bind(handle, library, "SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback", api->process);
  bind(handle, library, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments", api->num_segments);
  bind(handle, library, "SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime", api->sorted_segments);
  bind(handle, library, "SherpaOnnxOfflineSpeakerDiarizationDestroySegment", api->destroy_segments);
  bind(handle, library, "SherpaOnnxOfflineSpeakerDiarizationDestroyResult", api->destroy_result);
  bind(handle, library, "SherpaOnnxCreateSpeakerEmbeddingExtractor", api->create_extractor);
  bind(handle, library, "SherpaOnnxDestroySpeakerEmbeddingExtractor", api->destroy_extractor);
  bind(handle, library, "SherpaOnnxSpeakerEmbeddingExtractorDim", api->dim);
  bind(handle, library, "SherpaOnnxSpeakerEmbeddingExtractorCreateStream", api->create_stream);
  bind(handle, library, "SherpaOnnxOnlineStreamAcceptWaveform", api->accept_waveform);
  bind(handle, library, "SherpaOnnxOnlineStreamInputFinished", api->input_finished);
  bind(handle, library, "SherpaOnnxSpeakerEmbeddingExtractorIsReady", api->is_ready);
  bind(handle, library, "SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding", api->compute);
  bind(handle, library, "SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding", api->destroy_embedding);
  bind(handle, library, "SherpaOnnxDestroyOnlineStream", api->destroy_stream);
  return api;
}

// The library of sherpa_onnx_dir(), bound once per folder.
const Api& api() {
  // Held during loading as well, so two threads asking first at the same time bind the library
  // once.
  static std::mutex mutex;
  static std::map<fs::path, std::unique_ptr<Api>> loaded;
  // Worked out afresh on each call, so a changed environment variable selects another library from
  // then on. Earlier tables stay in the map, and references to them remain valid.
  const fs::path dir = sherpa_onnx_dir();
  std::lock_guard lock(mutex);
  auto it = loaded.find(dir);
  // load() runs before anything is stored: if it throws, the folder has no entry and the next call
  // tries again.
  if (it == loaded.end()) it = loaded.emplace(dir, load(dir)).first;
  return *it->second;
}

void require_model(const fs::path& model) {
  std::error_code ec;
  if (!fs::exists(model, ec)) throw SpeakerModelError("speaker model not found: " + model.string());
}

// The static checks of a model file (onnx_metadata.h); what they refuse is
// told with the file and how to replace it.
void check_model(void (*check)(const fs::path&), const fs::path& model) {
  // `check` reports what is wrong with the contents; the file is added here, so both kinds of
  // check can share this wrapper.
  try {
    check(model);
  } catch (const SpeakerModelError& e) {
    throw SpeakerModelError(damaged_model_message(model, e.what()));
  }
}

int32_t sample_count(std::span<const float> samples) {
  // The library takes the count as int32_t; above 2147483647 the cast would not keep the value, so
  // longer input is refused.
  if (samples.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw SpeakerModelError("too many samples for the speaker models: " + std::to_string(samples.size()));
  return static_cast<int32_t>(samples.size());
}

// Runs a call into the speaker library; a failure in the library's own
// words (the runtime's "Shape mismatch ...") is told as a failure of the
// model files `models` names ("the speaker model FILE").
template <typename F>
auto naming_models(const std::string& models, F&& call) -> decltype(call()) {
  // An error already worded as SpeakerModelError passes through as it is, and only other
  // exceptions get the prefix. The handlers must stay in this order, or such an error could be
  // wrapped a second time.
  try {
    return call();
  } catch (const SpeakerModelError&) {
    throw;
  } catch (const std::exception& e) {
    throw SpeakerModelError(models + " failed on this recording: " + e.what());
  }
}

// Owns a library object and frees it with the library's own function.
template <typename T>
struct Owned {
  // May be null when the library call failed. Callers test `ptr` after construction, and the
  // destructor then has nothing to free.
  const T* ptr;
  void (*destroy)(const T*);
  Owned(const T* p, void (*d)(const T*)) : ptr(p), destroy(d) {}
  // A copy would free the same object twice.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (ptr) destroy(ptr);
  }
};

class SherpaExtractor : public VoiceExtractor {
 public:
  // `tried`: the model has passed its trial run here already (or is in it).
  SherpaExtractor(const Api& api, const ExtractorConfig& config, bool tried = false) : api_(api) {
    // From cheap to costly: the file's presence, its static check, then the trial run. The library
    // gets the path only after all three.
    require_model(config.model);
    check_model(check_embedding_model, config.model);
    // The trial run itself builds an extractor through embed_without_trial(), so without this flag
    // it would call for another trial of the same model.
    if (!tried) require_trial_run(config.model, SpeakerModelKind::embedding);
    const std::string model = config.model.string();
    model_ = model;
    CExtractorConfig c{};
    // Borrows the text of the local `model`, which outlives the create call below.
    c.model = model.c_str();
    c.num_threads = config.num_threads;
    // Stays in place until the constructor ends, and so covers the loading of the model; compute()
    // sets its own for each chunk.
    RunningMark running(running_model("The speaker voice model " + model));
    extractor_ = api_.create_extractor(&c);
    // Throwing here means the destructor never runs, so it can count on a non-null extractor_.
    if (!extractor_) throw SpeakerModelError("cannot load the speaker embedding model " + model);
  }
  ~SherpaExtractor() override { api_.destroy_extractor(extractor_); }

  std::vector<float> compute(std::span<const float> chunk) override {
    RunningMark running(running_model("The speaker voice model " + model_));
    return naming_models("the speaker model " + model_, [&] { return compute_voice(chunk); });
  }

 private:
  std::vector<float> compute_voice(std::span<const float> chunk) {
    // Checked before a stream is opened, so an oversized chunk costs the library nothing.
    const int32_t n = sample_count(chunk);
    // A new stream for each chunk, so no audio carries over from one voice to the next.
    Owned<CStream> stream(api_.create_stream(extractor_), api_.destroy_stream);
    if (!stream.ptr) throw SpeakerModelError("the speaker embedding model could not open a stream");
    api_.accept_waveform(stream.ptr, SR, chunk.data(), n);
    // Tells the library that no more audio follows. It has to come before is_ready, whose answer
    // decides whether the chunk was long enough.
    api_.input_finished(stream.ptr);
    if (!api_.is_ready(extractor_, stream.ptr))
      throw SpeakerModelError("too little audio for a voice: " + std::to_string(n) + " samples");
    // The library's memory, freed when this function returns; the vector built below is a copy
    // made before that.
    Owned<float> embedding(api_.compute(extractor_, stream.ptr), api_.destroy_embedding);
    if (!embedding.ptr) throw SpeakerModelError("the speaker embedding model returned no embedding");
    const int32_t dim = api_.dim(extractor_);
    // A negative size would put the end of the range before its start; it is treated as 0 and
    // gives an empty vector.
    return std::vector<float>(embedding.ptr, embedding.ptr + std::max(dim, 0));
  }

  // A reference into the tables kept by api(), which are never removed while the program runs.
  const Api& api_;
  std::string model_;
  const CExtractor* extractor_ = nullptr;
};

class SherpaModels : public SpeakerModels {
 public:
  Turns diarize(const DiarizerConfig& config, std::span<const float> samples,
                const ChunkProgress& on_progress) override {
    const Api& lib = api();
    // Both files are looked for before either is checked or tried, so a missing second model is
    // reported without first spending a trial run on the other.
    require_model(config.segmentation_model);
    require_model(config.embedding_model);
    check_model(check_segmentation_model, config.segmentation_model);
    check_model(check_embedding_model, config.embedding_model);
    require_trial_run(config.segmentation_model, SpeakerModelKind::segmentation);
    require_trial_run(config.embedding_model, SpeakerModelKind::embedding);
    const int32_t n = sample_count(samples);
    // Named strings and not temporaries, because the config holds bare pointers to their text
    // until the diarizer has been created.
    const std::string segmentation = config.segmentation_model.string();
    const std::string embedding = config.embedding_model.string();
    CDiarizationConfig c{};
    c.segmentation.pyannote.model = segmentation.c_str();
    c.segmentation.num_threads = config.segmentation_threads;
    c.embedding.model = embedding.c_str();
    c.embedding.num_threads = config.embedding_threads;
    c.clustering.num_clusters = config.num_clusters;
    c.clustering.threshold = config.threshold;
    c.min_duration_on = config.min_duration_on;
    c.min_duration_off = config.min_duration_off;

    RunningMark running(running_model("The speaker models " + segmentation + " and " + embedding));
    // Declared before the result and the segments, so it is destroyed after them: locals go in
    // reverse order, on an early return or an exception too.
    Owned<CDiarizer> diarizer(lib.create_diarizer(&c), lib.destroy_diarizer);
    if (!diarizer.ptr)
      throw SpeakerModelError("cannot load the speaker diarization models " + segmentation + " and " + embedding);
    // Lives on this stack frame, which is enough because the library receives its address only for
    // the process call below.
    detail::ProgressRelay relay{&on_progress, nullptr};
    Owned<CResult> result(
        naming_models("the speaker models " + segmentation + " and " + embedding,
                      [&] { return lib.process(diarizer.ptr, samples.data(), n, detail::relay_progress, &relay); }),
        lib.destroy_result);
    // Comes before the null check so that the caller's own exception wins over a missing result.
    // It is also outside naming_models(), which would otherwise report it as a failure of the
    // model files. The result is still freed as the exception leaves.
    if (relay.failure) std::rethrow_exception(relay.failure);
    if (!result.ptr) throw SpeakerModelError("speaker diarization returned no result");

    const int32_t count = lib.num_segments(result.ptr);
    Turns turns;
    // No speech found is a normal outcome: it gives an empty list, and the library is not asked
    // for a segment array that would be empty.
    if (count <= 0) return turns;
    Owned<CSegment> segments(lib.sorted_segments(result.ptr), lib.destroy_segments);
    if (!segments.ptr) throw SpeakerModelError("speaker diarization returned no segments");
    turns.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      // The array belongs to the library and is freed on return, so the values are copied out one
      // by one. They arrive ordered by start time; the confidence is dropped.
      const CSegment& s = segments.ptr[i];
      turns.push_back(Turn{s.start, s.end, s.speaker});
    }
    return turns;
  }

  std::unique_ptr<VoiceExtractor> extractor(const ExtractorConfig& config) override {
    // api() is evaluated first, so a missing library is reported before the model file is looked
    // at.
    return std::make_unique<SherpaExtractor>(api(), config);
  }
};

}  // namespace

namespace detail {

std::vector<float> embed_without_trial(const fs::path& model, std::span<const float> samples) {
  // The `true` skips require_trial_run() but keeps the presence and static checks. The model is
  // loaded for this one call and released on return.
  SherpaExtractor extractor(api(), {model, 1}, true);
  return extractor.compute(samples);
}

int32_t relay_progress(int32_t done, int32_t total, void* arg) {
  auto* relay = static_cast<ProgressRelay*>(arg);
  // Covers a relay without a function as well as an empty one. After a failure the library may go
  // on calling until it has finished, so this test keeps the first exception from being
  // overwritten.
  if (relay->failure || !relay->on_progress || !*relay->on_progress) return 0;
  try {
    (*relay->on_progress)(done, total);
  } catch (...) {
    // An exception must not unwind through the C library's frames, so it is kept here until
    // diarize() can rethrow it.
    relay->failure = std::current_exception();
  }
  return 0;
}

}  // namespace detail

fs::path sherpa_onnx_dir() {
  const char* dir = std::getenv("VELATONE_SHERPA_ONNX_DIR");
  // A variable that is set but empty counts as unset.
  return dir && *dir ? fs::path(dir) : executable_folder() / "sherpa-onnx";
}

SpeakerModels& sherpa_onnx_models() {
  // Created on first use, which the language makes thread-safe. SherpaModels has no members, so
  // one object can serve all callers.
  static SherpaModels models;
  return models;
}

}  // namespace velatone::engine
