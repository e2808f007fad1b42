// A job process that does as its options' "act" says, for the tests of the
// worker's supervision. While the speech model runs (its mark set, stage
// "Transcribing"): "segfault", "hang", "flood" (takes memory until there is
// none), "kill" (SIGKILL, as from outside), "term" (SIGTERM, as another
// program sends it), "usr1" (raises SIGUSR1 itself), "sent-usr1",
// "sent-alrm" and "sent-segv" (another process sends the signal), "pause"
// (logs "Process PID", then reports as it works until the file "go" is in
// its session's folder, then ends "done"); while
// the speaker models run
// (stage "Finding speech and speakers"): "abort"; in its own code: "exit"
// (exit status 7), "failed" (a failure before the job's guarded work),
// "done" (reports, logs and saves "done"); while saving: "save-killed"
// (killed before its outcome is written, the first time only) and
// "saved-killed" (killed after); "cut_save" (ends by abort in the middle
// of a save of its record, its temporary written).
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "engine/speakers/speaker_model_files.h"
#include "engine/store/engine.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "engine/transcription/job_child.h"
#include "engine/transcription/job_supervisor.h"

namespace engine = velatone::engine;

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != engine::JOB_MODE_FLAG) return engine::JOB_EXIT_USAGE;
  engine::detail::JobChildArgs a;
  if (!engine::detail::parse_job_child_args(std::vector<std::string>(argv + 2, argv + argc),
                                                engine::detail::read_standard_input(), a))
    return engine::JOB_EXIT_USAGE;
  engine::detail::forward_to_parent(engine::detail::begin_job_child(a.parent, a.memory));
  engine::setup();
  const std::string act = a.options.value("act", "");
  const std::string stage = act == "abort" ? "Finding speech and speakers" : "Transcribing";
  engine::detail::report(a.sid, {.stage = stage, .log = "Working on " + act});
  std::optional<engine::RunningMark> model;
  if (act == "abort") {
    const engine::SpeakerModelFiles files = engine::speaker_model_files();
    model.emplace(engine::running_model("The speaker models " + files.segmentation.string() + " and " +
                                                files.embedding.string()));
  } else if (act == "segfault" || act == "hang" || act == "flood" || act == "kill" || act == "term" ||
             act == "usr1" || act == "pause" || act.rfind("sent-", 0) == 0) {
    model.emplace(engine::running_model("The speech model " + engine::detail::speech_model_file().string()));
  }
  if (act == "segfault") {
    signal(SIGSEGV, SIG_DFL);  // a sanitizer's handler would turn it into an exit status
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (act == "abort") std::abort();
  if (act == "kill") raise(SIGKILL);
  if (act == "term") {
    signal(SIGTERM, SIG_DFL);
    raise(SIGTERM);
  }
  if (act == "usr1") raise(SIGUSR1);
  if (act.rfind("sent-", 0) == 0) {
    const int sig = act == "sent-usr1" ? SIGUSR1 : act == "sent-alrm" ? SIGALRM : SIGSEGV;
    const pid_t self = getpid();
    if (fork() == 0) {
      kill(self, sig);
      _exit(0);
    }
  }
  if (act == "hang" || act.rfind("sent-", 0) == 0)
    for (;;) pause();
  if (act == "pause") {
    engine::detail::report(a.sid, {.log = "Process " + std::to_string(getpid())});
    while (!std::filesystem::exists(engine::session_dir(a.sid) / "go")) {
      engine::detail::report(a.sid, {});
      usleep(100 * 1000);
    }
    model.reset();
  }
  if (act == "flood") {
    std::vector<char*> kept;
    for (;;) {
      char* block = static_cast<char*>(std::malloc(64 << 20));
      if (!block) std::abort();
      std::memset(block, 1, 64 << 20);
      kept.push_back(block);
      // Still reporting: only the memory limit ends it.
      engine::detail::report(a.sid, {.pct = static_cast<long long>(kept.size())});
    }
  }
  if (act == "exit") return 7;
  if (act == "cut_save") {
    velatone::Temporary t = velatone::create_temporary(engine::session_dir(a.sid) / "session.json");
    (void)!write(t.fd, "{", 1);
    std::abort();
  }
  if (act == "failed") {
    engine::detail::diag("worker_failed", std::runtime_error("no record"), {{"sid", a.sid}});
    return engine::JOB_EXIT_FAILED;
  }
  engine::detail::report(a.sid, {.pct = 50, .eta = 3.0});
  engine::detail::diag("fake_done", {{"sid", a.sid}});
  const std::filesystem::path once = engine::session_dir(a.sid) / "killed-once";
  const bool kill_saving = act == "save-killed" && !std::filesystem::exists(once);
  engine::RunningMark saving({.kind = engine::JobActivity::save, .name = ""});
  if (kill_saving) {
    std::ofstream{once};
    raise(SIGKILL);
  }
  engine::update(a.sid, [](velatone::Json& record) {
    record["status"] = "done";
    return true;
  });
  if (act == "saved-killed") raise(SIGKILL);
  return engine::JOB_EXIT_DONE;
}
