#include "engine/speakers/speaker_model_trial.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "common/sanitizer.h"
#include "common/text.h"
#include "engine/speakers/onnx_metadata.h"
#include "engine/speakers/onnx_runtime.h"
#include "engine/speakers/sherpa_onnx.h"
#include "engine/speakers/speaker_model_files.h"
#include "engine/speakers/speaker_models.h"
#include "engine/store/environment.h"

namespace velatone::engine {

namespace fs = std::filesystem;

namespace {

// A model file as it is now (its change time too, which no one can set
// back), and what it is tried as.
using FileKey = std::tuple<dev_t, ino_t, off_t, long long, long long, int>;

std::mutex verdicts_mutex;
std::map<FileKey, std::string> verdicts;  // the problem, "" for a model that passed

const char* kind_name(SpeakerModelKind kind) {
  return kind == SpeakerModelKind::segmentation ? "segmentation" : "embedding";
}

fs::path check_program() {
  const char* program = std::getenv(CHECK_PROGRAM_VARIABLE);
  return program && *program ? fs::path(program) : executable_folder() / BACKEND_PROGRAM;
}

// One second of a 220 Hz tone at a speaking level.
std::vector<float> second_of_audio() {
  std::vector<float> samples(SR);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * 3.14159265358979 * 220.0 * static_cast<double>(i) / SR));
  return samples;
}

int number(const std::map<std::string, std::string>& meta, const char* key) {
  // The static checks have read these keys as whole numbers already.
  const std::string& text = meta.at(key);
  const size_t first = text.find_first_not_of(" \t\n\v\f\r+");
  int value = 0;
  std::from_chars(text.data() + first, text.data() + text.size(), value);
  return value;
}

std::string shape_text(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
  return out + "]";
}

}  // namespace

namespace detail {

int64_t segmentation_frames(int64_t window, int64_t field, int64_t shift) { return (window - field) / shift + 1; }

std::string segmentation_trial(const fs::path& model) {
  check_segmentation_model(model);
  const auto meta = read_onnx_metadata(model);
  const OnnxGraphNames names = read_onnx_graph_names(model);
  if (names.inputs.empty() || names.outputs.empty()) return "its graph has no input or no output";
  const int window = number(meta, "window_size"), field = number(meta, "receptive_field_size"),
            shift = number(meta, "receptive_field_shift"), classes = number(meta, "num_classes");
  // The library hands the model one window of samples, the audio padded
  // with silence, and reads its first output as [1, frames, classes].
  OnnxInput x{names.inputs[0], {1, 1, window}, second_of_audio(), {}, false};
  x.floats.resize(static_cast<size_t>(window), 0.0f);
  const std::vector<int64_t> shape = onnx_output_shapes(sherpa_onnx_dir(), model, {x}, {names.outputs[0]})[0];
  const std::string output = "its output \"" + names.outputs[0] + "\"";
  if (shape.size() != 3 || shape[0] != 1)
    return output + " has the shape " + shape_text(shape) + " where the speaker library takes [1, frames, classes]";
  if (shape[2] != classes)
    return output + " gives " + std::to_string(shape[2]) + " classes a frame where its metadata has \"num_classes\" " +
           std::to_string(classes);
  const int64_t frames = segmentation_frames(window, field, shift);
  if (shape[1] != frames)
    return output + " gives " + std::to_string(shape[1]) + " frames a window where its metadata (\"window_size\" " +
           std::to_string(window) + ", \"receptive_field_size\" " + std::to_string(field) +
           ", \"receptive_field_shift\" " + std::to_string(shift) + ") makes " + std::to_string(frames);
  return "";
}

std::string embedding_trial(const fs::path& model) {
  check_embedding_model(model);
  const auto meta = read_onnx_metadata(model);
  const OnnxGraphNames names = read_onnx_graph_names(model);
  const bool nemo = meta.at("framework") == "nemo";
  const size_t voice = nemo ? 1 : 0;  // a NeMo model gives its logits first
  if (names.inputs.size() < (nemo ? 2u : 1u) || names.outputs.size() <= voice)
    return "its graph lacks an input or output the speaker library uses";
  const int width = number(meta, "output_dim");
  // A second of features, 10 ms apart: NeMo takes [1, bands, frames] and
  // their count, the others [1, frames, 80].
  constexpr int64_t FRAMES = 100;
  std::vector<OnnxInput> inputs;
  if (nemo) {
    const int bands = number(meta, "feat_dim");
    inputs.push_back({names.inputs[0], {1, bands, FRAMES}, std::vector<float>(static_cast<size_t>(bands * FRAMES), -5.0f), {}, false});
    inputs.push_back({names.inputs[1], {1}, {}, {FRAMES}, true});
  } else {
    inputs.push_back({names.inputs[0], {1, FRAMES, 80}, std::vector<float>(static_cast<size_t>(FRAMES * 80), -5.0f), {}, false});
  }
  const std::vector<int64_t> shape = onnx_output_shapes(sherpa_onnx_dir(), model, inputs, names.outputs)[voice];
  int64_t real = 1;
  for (size_t i = 1; i < shape.size(); ++i) real *= shape[i];
  const std::string output = "its output \"" + names.outputs[voice] + "\"";
  if (shape.size() < 2 || shape[0] != 1)
    return output + " has the shape " + shape_text(shape) + " where the speaker library takes [1, width]";
  if (real != width)
    return output + " is " + std::to_string(real) + " wide where its metadata has \"output_dim\" " + std::to_string(width);
  // Then the library's own path, as the speaker steps use it.
  const std::vector<float> embedding = detail::embed_without_trial(model, second_of_audio());
  if (embedding.size() != static_cast<size_t>(width))
    return "the speaker library gave a voice of " + std::to_string(embedding.size()) + " values where its metadata has \"output_dim\" " +
           std::to_string(width);
  return "";
}

std::string trial_problem(const ProcessResult& result, std::chrono::milliseconds limit) {
  if (result.timed_out)
    return "its trial run on a second of audio took more than " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
  if (result.status < 0)
    return "it stopped the speaker library on a second of audio (signal " + std::to_string(-result.status) + ")";
  std::string line = result.out.substr(0, result.out.find('\n'));
  if (result.status == 0 && line == "ok") return "";
  // The child's own words when they are a plain line of text.
  if (result.status == 1 && !line.empty() && line.size() <= 1000 && text::valid_utf8(line)) return line;
  return "its trial run failed (exit status " + std::to_string(result.status) + ")";
}

void forget_trial_verdicts() {
  std::lock_guard lock(verdicts_mutex);
  verdicts.clear();
}

}  // namespace detail

void require_trial_run(const fs::path& model, SpeakerModelKind kind, std::chrono::milliseconds limit) {
  struct stat st {};
  if (stat(model.c_str(), &st) != 0) throw SpeakerModelError("speaker model not found: " + model.string());
  const FileKey key{st.st_dev, st.st_ino, st.st_size,
                    static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec,
                    static_cast<long long>(st.st_ctim.tv_sec) * 1'000'000'000LL + st.st_ctim.tv_nsec,
                    static_cast<int>(kind)};
  // Held through a run, so that a file is never tried twice at once.
  std::lock_guard lock(verdicts_mutex);
  auto it = verdicts.find(key);
  if (it == verdicts.end()) {
    ProcessResult result;
    try {
      result = run_process({check_program().string(), CHECK_MODE_FLAG, kind_name(kind), model.string()}, limit);
    } catch (const ProcessStartError& e) {
      throw SpeakerModelError("the speaker model " + model.string() + " cannot be tried: " + e.what());
    }
    const std::string problem = detail::trial_problem(result, limit);
    // A run cut off by the clock may only have waited for a busy machine.
    if (result.timed_out) throw SpeakerModelError("the speaker model " + model.string() + " cannot be used: " + problem);
    it = verdicts.emplace(key, problem).first;
  }
  // A finished run's verdict is the file's own: told with how to replace it.
  if (!it->second.empty())
    throw SpeakerModelError(
        damaged_model_message(model, "the speaker model " + model.string() + " cannot be used: " + it->second));
}

int speaker_model_check_main(const std::vector<std::string>& args) {
  if (args.size() != 2 || (args[0] != "segmentation" && args[0] != "embedding")) {
    std::fprintf(stderr, "usage: %s segmentation|embedding FILE\n", CHECK_MODE_FLAG);
    return 2;
  }
  // Never outlive the process that asked for the trial.
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) return 2;
#if !defined(VELATONE_ADDRESS_SANITIZER)
  // (AddressSanitizer's shadow memory needs an unlimited address space.)
  const rlimit limit{TRIAL_MEMORY_LIMIT, TRIAL_MEMORY_LIMIT};
  setrlimit(RLIMIT_AS, &limit);
#endif
  std::string problem;
  try {
    const fs::path model = args[1];
    problem = args[0] == "segmentation" ? detail::segmentation_trial(model) : detail::embedding_trial(model);
  } catch (const std::exception& e) {
    problem = e.what();
  }
  std::printf("%s\n", problem.empty() ? "ok" : problem.c_str());
  std::fflush(stdout);
  return problem.empty() ? 0 : 1;
}

}  // namespace velatone::engine
