/*
 * Runs a model once on given inputs and returns the dimensions its outputs really had, which a
 * graph may leave open. The ONNX Runtime library is loaded from a folder at run time, and its
 * functions are reached through a hand-declared copy of its function table. onnx_output_shapes
 * gets that table from runtime(), then builds environment, session and input tensors in order,
 * passing each returned status to a Calls object that turns a failure into a SpeakerModelError.
 * One release step frees the runtime's objects on both the normal and the failing path.
 */
#include "engine/speakers/onnx_runtime.h"

#include <dlfcn.h>

#include <cstddef>

#include "engine/speakers/speaker_models.h"

namespace velatone::engine {

namespace fs = std::filesystem;

namespace {

// The runtime's C interface as far as it is used here: a table of function
// pointers reached through OrtGetApiBase. The runtime only ever appends to
// the table, so the places of these entries hold in every version since
// the first; entries not used are left as gaps.
struct OrtStatus;
// Only pointers to these types are handled, so they stay incomplete.
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtMemoryInfo;
struct OrtValue;
struct OrtShape;

using Status = OrtStatus*;

// The numbers on the right are positions in the table. Each member is one pointer wide and each
// gap array stands for that many entries, so a change to a gap moves every entry after it and
// would make calls land in the wrong function.
struct OrtApi {
  void* gap0[2];                                                            // 0-1
  const char* (*GetErrorMessage)(const OrtStatus*);                         // 2
  Status (*CreateEnv)(int level, const char* id, OrtEnv**);                 // 3
  void* gap1[3];                                                            // 4-6
  Status (*CreateSession)(const OrtEnv*, const char* path, const OrtSessionOptions*, OrtSession**);  // 7
  void* gap2;                                                               // 8
  Status (*Run)(OrtSession*, const void* run_options, const char* const* input_names,
                const OrtValue* const* inputs, size_t input_count, const char* const* output_names,
                size_t output_count, OrtValue** outputs);                   // 9
  Status (*CreateSessionOptions)(OrtSessionOptions**);                      // 10
  void* gap3[13];                                                           // 11-23
  Status (*SetIntraOpNumThreads)(OrtSessionOptions*, int);                  // 24
  Status (*SetInterOpNumThreads)(OrtSessionOptions*, int);                  // 25
  void* gap4[23];                                                           // 26-48
  Status (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, size_t bytes, const int64_t* shape,
                                           size_t dims, int type, OrtValue**);  // 49
  void* gap5[11];                                                           // 50-60
  Status (*GetDimensionsCount)(const OrtShape*, size_t*);                   // 61
  Status (*GetDimensions)(const OrtShape*, int64_t*, size_t);               // 62
  void* gap6[2];                                                            // 63-64
  Status (*GetTensorTypeAndShape)(const OrtValue*, OrtShape**);             // 65
  void* gap7[3];                                                            // 66-68
  Status (*CreateCpuMemoryInfo)(int allocator, int memory, OrtMemoryInfo**);  // 69
  void* gap8[22];                                                           // 70-91
  void (*ReleaseEnv)(OrtEnv*);                                              // 92
  void (*ReleaseStatus)(OrtStatus*);                                        // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                // 94
  void (*ReleaseSession)(OrtSession*);                                      // 95
  void (*ReleaseValue)(OrtValue*);                                          // 96
  void* gap9[2];                                                            // 97-98
  void (*ReleaseTensorTypeAndShapeInfo)(OrtShape*);                         // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*);                        // 100
};
// Catches a miscounted gap at build time: with 8-byte pointers, the last entry must lie at byte
// 800.
static_assert(offsetof(OrtApi, ReleaseSessionOptions) == 100 * sizeof(void*));

struct OrtApiBase {
  const OrtApi* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

// A library too old to know this version returns null from GetApi and is refused in runtime().
constexpr uint32_t API_VERSION = 16;  // every entry above is older
constexpr int LOG_ERROR = 3, DEVICE_ALLOCATOR = 0, MEMORY_DEFAULT = 0;
constexpr int FLOAT = 1, INT64 = 7;

// The library is left open on purpose of the returned reference, which points into its memory. A
// further call for the same file gets the already loaded library again.
const OrtApi& runtime(const fs::path& dir) {
  const fs::path library = dir / "libonnxruntime.so";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message when read, so the result is kept instead of being asked for
    // twice.
    const char* why = dlerror();
    throw SpeakerModelError("cannot load the speaker library's runtime " + library.string() + ": " +
                            (why ? why : "unknown"));
  }
  auto base = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(handle, "OrtGetApiBase"));
  const OrtApi* api = base ? base()->GetApi(API_VERSION) : nullptr;
  if (!api) throw SpeakerModelError("the speaker library's runtime " + library.string() + " has no usable interface");
  return *api;
}

// Throws the runtime's message for a failed call.
class Calls {
 public:
  explicit Calls(const OrtApi& api) : api_(api) {}
  void operator()(Status status) const {
    // The runtime reports success as a null status, which needs no release.
    if (!status) return;
    // The message belongs to the status, so it is copied before the status is released.
    std::string message = api_.GetErrorMessage(status);
    api_.ReleaseStatus(status);
    throw SpeakerModelError(message);
  }

 private:
  const OrtApi& api_;
};

}  // namespace

// Entry i of the result holds the dimensions of outputs[i]. The names have to be ones the graph
// knows, since the runtime refuses others and that arrives as a SpeakerModelError.
std::vector<std::vector<int64_t>> onnx_output_shapes(const fs::path& library_dir, const fs::path& model,
                                                     const std::vector<OnnxInput>& inputs,
                                                     const std::vector<std::string>& outputs) {
  const OrtApi& api = runtime(library_dir);
  const Calls check(api);
  // Everything made here is released on the way out, whatever fails.
  OrtEnv* env = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  // Null marks a slot that has not been filled, which release() skips; in `out` it also asks Run
  // to allocate the output itself.
  std::vector<OrtValue*> in(inputs.size(), nullptr), out(outputs.size(), nullptr);
  std::vector<OrtShape*> shapes;
  // Frees in roughly the reverse order of creation, with the session before its options and the
  // environment last, as the session depends on it.
  auto release = [&] {
    for (OrtShape* s : shapes) api.ReleaseTensorTypeAndShapeInfo(s);
    for (OrtValue* v : out)
      if (v) api.ReleaseValue(v);
    for (OrtValue* v : in)
      if (v) api.ReleaseValue(v);
    if (memory) api.ReleaseMemoryInfo(memory);
    if (session) api.ReleaseSession(session);
    if (options) api.ReleaseSessionOptions(options);
    if (env) api.ReleaseEnv(env);
  };
  try {
    check(api.CreateEnv(LOG_ERROR, "velatone", &env));
    check(api.CreateSessionOptions(&options));
    // One thread each within and between operators keeps the run on the calling thread, without
    // worker pools for a single pass.
    check(api.SetIntraOpNumThreads(options, 1));
    check(api.SetInterOpNumThreads(options, 1));
    check(api.CreateSession(env, model.c_str(), options, &session));
    check(api.CreateCpuMemoryInfo(DEVICE_ALLOCATOR, MEMORY_DEFAULT, &memory));
    std::vector<const char*> in_names, out_names;
    for (size_t i = 0; i < inputs.size(); ++i) {
      const OnnxInput& input = inputs[i];
      // The tensor borrows this buffer instead of copying it, so `inputs` has to outlive the
      // values in `in`. It does, as they are released before returning. The cast is needed only
      // because the C interface takes a plain void pointer.
      void* data = input.is_integers ? static_cast<void*>(const_cast<int64_t*>(input.integers.data()))
                                     : static_cast<void*>(const_cast<float*>(input.floats.data()));
      // The size is in bytes, not elements: 16,000 floats of shape {1, 16000} give 64,000. The
      // runtime refuses a buffer too small for its shape.
      const size_t bytes = input.is_integers ? input.integers.size() * sizeof(int64_t) : input.floats.size() * sizeof(float);
      check(api.CreateTensorWithDataAsOrtValue(memory, data, bytes, input.shape.data(), input.shape.size(),
                                               input.is_integers ? INT64 : FLOAT, &in[i]));
      // The pointers refer to strings owned by `inputs`, which stay in place until Run has
      // finished.
      in_names.push_back(input.name.c_str());
    }
    for (const std::string& name : outputs) out_names.push_back(name.c_str());
    // Names and values are matched by position, so in_names and `in` must keep the same order; the
    // null run options mean the defaults.
    check(api.Run(session, nullptr, in_names.data(), in.data(), in.size(), out_names.data(), out_names.size(),
                  out.data()));
    std::vector<std::vector<int64_t>> result;
    for (OrtValue* value : out) {
      OrtShape* shape = nullptr;
      check(api.GetTensorTypeAndShape(value, &shape));
      // Stored before the next call, so that a failure there still releases it.
      shapes.push_back(shape);
      size_t dims = 0;
      check(api.GetDimensionsCount(shape, &dims));
      // A scalar output has no dimensions and gives an empty list.
      std::vector<int64_t> extents(dims);
      check(api.GetDimensions(shape, extents.data(), dims));
      result.push_back(std::move(extents));
    }
    // The result holds its own copies of the numbers, so it stays valid once the runtime's objects
    // are gone.
    release();
    return result;
  } catch (...) {
    // Also reached by exceptions that are not the runtime's, such as a failed allocation; the
    // original one is passed on.
    release();
    throw;
  }
}

}  // namespace velatone::engine
