// The memory a job process takes with a speech model of large-v3-turbo's
// size (a synthetic one of its shapes, turbo_like.h, 1.6 GB) and the
// stand-in speaker models, on the meeting (repeated to the length asked):
// its peak address space (VmPeak, what RLIMIT_AS counts), the largest data
// size seen (VmData, what RLIMIT_DATA counts) and its peak resident memory
// (VmHWM), polled every 20 ms, beside the data the check before a job
// allows for it (job.h's job_bytes()); it exits with 1 when the data seen
// is more. The job process runs without a memory limit here, so the figures
// show what a limit must allow for a sound job.
// Measured on 8 cores: 10 s of audio, address space 3325 MB, data 2759 MB,
// resident 2067 MB; 60 s, 3334, 2767 and 2078 MB. With the stand-in speech
// model, data 637 MB for 60 s, 701 MB for 900 s and 829 MB for 1800 s
// (about 150 kB a second). The address space also counts what the
// allocators and the libraries only reserve, and grows with the cores; so
// the job process's limit is on its data (RLIMIT_DATA), at the machine's
// memory, and the check counts data.
//
//   bench_job_memory [SECONDS [stand-in]]   (default 10; "stand-in" keeps
//                                            the stand-in speech model)
#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "engine/store/audio.h"
#include "engine/store/engine.h"
#include "engine/store/jobs.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "engine/transcription/job.h"
#include "engine/transcription/job_supervisor.h"
#include "support/stand_in_models.h"
#include "support/wav.h"
#include "turbo_like.h"

namespace {

namespace fs = std::filesystem;
namespace engine = velatone::engine;

// The processes this one started (the job process and what it starts).
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t p; in >> p;) out.push_back(p);
  }
  return out;
}

// The kB figures of /proc/PID/status by name.
std::map<std::string, long> status_of(pid_t pid) {
  std::map<std::string, long> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream value(line.substr(colon + 1));
    long kb = 0;
    if (value >> kb) out[line.substr(0, colon)] = kb;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 10;
  setenv("VELATONE_SHERPA_ONNX_DIR", VELATONE_SHERPA_ONNX_DIR, 0);
  setenv("VELATONE_CHECK_PROGRAM", VELATONE_BACKEND_PROGRAM, 0);
  const fs::path root = velatone::testing::stand_in_folders("velatone-job-memory");
  if (root.empty()) {
    std::fprintf(stderr, "the shared stand-in models or meeting.wav are absent\n");
    return 2;
  }
  const fs::path speech = root / "models" / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin";
  if (!(argc > 2 && std::string(argv[2]) == "stand-in")) {
    fs::remove(speech);
    fs::rename(velatone::bench::turbo_like(root, 32), speech);
  }

  engine::setup();
  engine::JobProcessSettings settings = engine::default_job_process_settings();
  settings.program = VELATONE_BACKEND_PROGRAM;
  settings.memory = 0;  // measured, not limited
  engine::transcription::install_job_process(settings);
  const std::string sid = engine::new_session(std::nullopt)["id"];
  const std::vector<float> meeting = engine::read_audio(velatone::testing::meeting_wav());
  std::vector<float> samples;
  while (samples.size() < static_cast<size_t>(seconds * engine::SR))
    samples.insert(samples.end(), meeting.begin(), meeting.end());
  samples.resize(static_cast<size_t>(seconds * engine::SR));
  velatone::testing::write_wav(engine::session_dir(sid) / "audio.wav", samples);

  const auto t0 = std::chrono::steady_clock::now();
  engine::process_async(sid);
  long peak_vm = 0, peak_data = 0, peak_rss = 0;
  while (!engine::get_progress(sid).is_null()) {
    for (pid_t p : children()) {
      auto st = status_of(p);
      peak_vm = std::max(peak_vm, st["VmPeak"]);
      peak_data = std::max(peak_data, st["VmData"]);
      peak_rss = std::max(peak_rss, st["VmHWM"]);
    }
    usleep(20000);
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const velatone::Json s = engine::load(sid);
  const long physical = sysconf(_SC_PHYS_PAGES) / 1024 * sysconf(_SC_PAGE_SIZE) / 1024;
  // What the check before a job allows for it on a machine whose memory
  // gives the longest window.
  const double window = engine::MAX_WINDOW_MINUTES * 60;
  const long estimate = static_cast<long>(engine::detail::job_bytes(seconds, window) / 1048576);
  std::printf("speech model %.2f GB, %.0f s of audio, %.1f s: address space %ld MB, data %ld MB, resident %ld MB "
              "(machine %ld MB, %ld cores)  status %s; the check allows %ld MB of data\n",
              static_cast<double>(fs::file_size(speech)) / 1e9, seconds, took, peak_vm / 1024, peak_data / 1024,
              peak_rss / 1024, physical, sysconf(_SC_NPROCESSORS_ONLN), s.value("status", "?").c_str(), estimate);
  engine::shutdown();
  velatone::remove_tree(root);
  return s.value("status", "") == "done" && peak_data / 1024 <= estimate ? 0 : 1;
}
