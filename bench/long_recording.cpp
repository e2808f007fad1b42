// Peak memory and wall time of the whole transcription job on long
// recordings, with the stand-in models (the script speech model and the
// two-voice speaker models) run by the real libraries. The recording is the
// two-voice meeting repeated to the length asked for.
//
//   bench_long_recording [MINUTES...]      (default: 10 60 180 480)
//
// Each length runs twice, each time in a measuring process of its own: the
// job called in that process itself ("in process"), then the job as the
// backend runs it, in a job process of the backend program ("job process").
// A line per run gives the peak resident memory of the process that ran the
// job, the time taken and what the job stored; for the job process also the
// backend's own peak. A last pair of lines runs a job on an empty recording
// both ways: it loads no model and finds no speech, so their difference is
// what starting a job process costs. The in-process line also gives the
// longest stretch without a progress report, and the stage it fell in: the
// job process's watch ends a job that stays silent for ten minutes, so
// this must stay far below that on the slowest machine. Targets: 3 h within
// 1.2 GB and 8 h within 2.6 GB, growing linearly with the length; the job
// process within 5 % of the in-process time. It takes about a minute for
// every ten minutes of recording on an idle machine.
#include <sndfile.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "engine/store/engine.h"
#include "engine/store/jobs.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "engine/transcription/job.h"
#include "engine/transcription/job_supervisor.h"
#include "peak_memory.h"
#include "support/stand_in_models.h"

namespace {

namespace fs = std::filesystem;
namespace engine = velatone::engine;
using velatone::Json;

// The meeting's samples repeated to `minutes`, written as 16 kHz mono 16-bit
// PCM a block at a time.
bool write_recording(const fs::path& path, double minutes) {
  SF_INFO in_info{};
  SNDFILE* in = sf_open(velatone::testing::meeting_wav().c_str(), SFM_READ, &in_info);
  if (!in) return false;
  std::vector<short> meeting(static_cast<size_t>(in_info.frames));
  sf_readf_short(in, meeting.data(), in_info.frames);
  sf_close(in);

  SF_INFO info{};
  info.samplerate = engine::SR;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* out = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!out) return false;
  // Past 4 GB of data a plain WAV cannot say its size.
  sf_command(out, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  auto left = static_cast<sf_count_t>(minutes * 60 * engine::SR);
  while (left > 0) {
    const sf_count_t n = std::min<sf_count_t>(left, static_cast<sf_count_t>(meeting.size()));
    sf_writef_short(out, meeting.data(), n);
    left -= n;
  }
  sf_close(out);
  return true;
}

// One measurement, in the measuring process: prints one line and returns
// the exit status.
int measure(double minutes, bool job_process) {
  const fs::path root = velatone::testing::stand_in_folders("velatone-long");
  if (root.empty()) {
    std::fprintf(stderr, "the shared stand-in models or meeting.wav are absent\n");
    return 2;
  }
  engine::setup();
  if (job_process) {
    engine::JobProcessSettings settings = engine::default_job_process_settings();
    settings.program = VELATONE_BACKEND_PROGRAM;
    engine::transcription::install_job_process(settings);
  }
  const std::string sid = engine::new_session(std::nullopt)["id"];
  if (!write_recording(engine::session_dir(sid) / "audio.wav", minutes)) {
    std::fprintf(stderr, "cannot write the recording\n");
    return 2;
  }
  const long before = velatone::bench::peak_kb();
  const auto t0 = std::chrono::steady_clock::now();
  // The longest silence between two reports (in process only: the job
  // process's reports are applied in this process's table instead).
  auto heard = t0;
  double quiet = 0;
  std::string stage, quiet_stage;
  if (!job_process)
    engine::detail::forward_progress({.report = [&](const std::string&, const engine::Report& r) {
                                        const auto now = std::chrono::steady_clock::now();
                                        const double gap = std::chrono::duration<double>(now - heard).count();
                                        if (gap > quiet) {
                                          quiet = gap;
                                          quiet_stage = stage;
                                        }
                                        heard = now;
                                        if (r.stage) stage = *r.stage;
                                      },
                                      .fail = [](const std::string&, const std::string&) {}});
  if (job_process) {
    engine::process_async(sid);
    // The worker removes the progress record when the job has ended.
    while (!engine::get_progress(sid).is_null()) usleep(2000);
  } else {
    engine::process(sid);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  engine::detail::forward_progress({});
  std::string silence;
  if (!job_process) {
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.1f", quiet);
    silence = std::string("  longest quiet ") + figure + " s (" +
              (quiet_stage.empty() ? "before the first stage" : quiet_stage) + ")";
  }
  long peak = velatone::bench::peak_kb();
  std::string backend;
  if (job_process) {
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    backend = "  (backend " + std::to_string(static_cast<long>(peak / 1024.0)) + " MB)";
    peak = children.ru_maxrss;
  }
  Json s = engine::load(sid);
  std::printf("%6.0f min  %-11s  peak %6.0f MB%s  (before the job %4.0f MB)  %7.1f s%s  status %s  lines %zu  speakers %zu%s\n",
              minutes, job_process ? "job process" : "in process", peak / 1024.0, backend.c_str(), before / 1024.0,
              seconds, silence.c_str(), s.value("status", "?").c_str(), s.value("segments", Json::array()).size(),
              s.value("speakers", Json::object()).size(),
              s.value("status", "") == "error" ? (" error: " + s.value("error", "")).c_str() : "");
  std::fflush(stdout);
  engine::shutdown();
  velatone::remove_tree(root);
  return s.value("status", "") == "done" ? 0 : 1;
}

// Runs one measurement in a process of its own; false when it failed.
bool measured(double minutes, bool job_process) {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) _exit(measure(minutes, job_process));
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::printf("%6.0f min  %-11s  failed (status %d)\n", minutes, job_process ? "job process" : "in process", status);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The speaker library beside the backend program, unless told otherwise.
  setenv("VELATONE_SHERPA_ONNX_DIR", VELATONE_SHERPA_ONNX_DIR, 0);
  // The speaker models' trial runs in the backend program's check mode.
  setenv("VELATONE_CHECK_PROGRAM", VELATONE_BACKEND_PROGRAM, 0);
  std::vector<double> lengths;
  for (int i = 1; i < argc; ++i) lengths.push_back(std::stod(argv[i]));
  if (lengths.empty()) lengths = {10, 60, 180, 480};
  int failed = 0;
  for (double minutes : lengths)
    for (bool job_process : {false, true}) failed += measured(minutes, job_process) ? 0 : 1;
  // The cost of a job's start: an empty recording, both ways.
  for (bool job_process : {false, true}) failed += measured(0, job_process) ? 0 : 1;
  return failed == 0 ? 0 : 1;
}
