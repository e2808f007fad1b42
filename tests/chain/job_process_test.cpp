// The job process on the real backend program: a backend that ends in the
// middle of a job, asked to or killed, takes every process of the job with
// it, and the job runs again at its next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/sanitizer.h"
#include "engine/store/audio.h"
#include "running_backend.h"
#include "support/loopback.h"
#include "support/wait.h"
#include "support/wav.h"

namespace velatone::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The parent of process `pid` and its state letter; none when it is gone.
std::optional<std::pair<pid_t, char>> stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 4 >= line.size()) return std::nullopt;
  std::istringstream rest(line.substr(paren + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return std::make_pair(parent, state);
}

// Every process below `pid`.
std::vector<pid_t> descendants(pid_t pid) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t p = std::stoi(name);
    if (auto st = stat_of(p)) children[st->first].push_back(p);
  }
  std::vector<pid_t> out, next = {pid};
  while (!next.empty()) {
    const pid_t p = next.back();
    next.pop_back();
    for (pid_t c : children[p]) {
      out.push_back(c);
      next.push_back(c);
    }
  }
  return out;
}

// Ended: no such process, or one that is only waiting to be reaped.
bool gone(pid_t pid) {
  auto st = stat_of(pid);
  return !st || st->second == 'Z' || st->second == 'X';
}

// The processes of the job the backend `backend` runs, once one has started;
// none if none starts within two minutes.
std::vector<pid_t> job_processes(pid_t backend) {
  std::vector<pid_t> job;
  wait_until(
      [&] {
        job = descendants(backend);
        return !job.empty();
      },
      120s);
  return job;
}

// Every process of `job` ends with the backend.
void expect_gone(const std::vector<pid_t>& job) {
  for (pid_t p : job) EXPECT_TRUE(wait_until([&] { return gone(p); }, 30s)) << "process " << p << " outlived the backend";
}

// The soft limit of process `pid` named `name` ("Max data size") as /proc
// shows it.
std::string limit_of(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name, 0) == 0) {
      std::istringstream fields(line.substr(name.size()));
      std::string soft;
      fields >> soft;
      return soft;
    }
  return "";
}

using JobProcessChain = StandInBackendTest;

TEST_F(JobProcessChain, ABackendEndedMidJobLeavesNoProcessBehind) {
  const std::string sid = backend().upload(read_bytes(meeting_wav()), "quit");
  ASSERT_FALSE(sid.empty());
  const std::vector<pid_t> job = job_processes(backend().pid());
  ASSERT_FALSE(job.empty()) << "no job process started";
#if !defined(VELATONE_ADDRESS_SANITIZER)
  // The job process may take no more memory than the machine has; what it
  // only reserves is not counted.
  const uint64_t memory = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  // (Set as the process starts, before it loads anything.)
  EXPECT_TRUE(wait_until([&] { return limit_of(job.front(), "Max data size") == std::to_string(memory); }, 30s))
      << limit_of(job.front(), "Max data size");
  EXPECT_EQ(limit_of(job.front(), "Max address space"), "unlimited");
#endif
  const int status = backend().terminate();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  expect_gone(job);
  // The job was cut off by a quit, not by a crash: it runs again.
  backend().restart();
  ASSERT_TRUE(backend().started());
  const Json s = backend().wait_settled(sid);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "done") << s.dump();
}

// A backend killed outright says nothing about the recording: however often
// that happens during one job, the job's processes end with it and the next
// start runs the job again to its end.
TEST_F(JobProcessChain, ABackendKilledMidJobAgainAndAgainRunsTheJobAgain) {
  const std::string sid = backend().upload(read_bytes(meeting_wav()), "killed");
  ASSERT_FALSE(sid.empty());
  for (int kill = 1; kill <= 3; ++kill) {
    SCOPED_TRACE(kill);
    const std::vector<pid_t> job = job_processes(backend().pid());
    ASSERT_FALSE(job.empty()) << "no job process started";
    backend().restart();  // SIGKILL, then a new start on the same folders
    ASSERT_TRUE(backend().started());
    expect_gone(job);
    EXPECT_EQ(backend().session(sid)["status"], "processing");
  }
  const Json s = backend().wait_settled(sid);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "done") << s.dump();
  EXPECT_TRUE(s["error"].is_null()) << s.dump();
  EXPECT_TRUE(backend().log_events("process_failed").empty());
}

// The job's options reach its process whatever their size: a re-transcription
// with a sensitivity of 200,000 characters runs to its end with that value;
// one of 2 MiB runs too, and its start stands in the activity log with the
// value cut short.
TEST_F(JobProcessChain, AnOptionOfAnySizeReachesTheJob) {
  const std::string sid = backend().upload(read_bytes(meeting_wav()), "long");
  ASSERT_FALSE(sid.empty());
  Json s = backend().wait_settled(sid);
  ASSERT_TRUE(s.is_object());
  ASSERT_EQ(s["status"], "done") << s.dump();
  // A value cut short still starts with what it held and says it was cut.
  const struct Case {
    size_t size;
    bool whole;
  } cases[] = {{200000, true}, {2 << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string sensitivity(c.size, 'm');
    auto r = backend().client().Post("/api/sessions/" + sid + "/retranscribe",
                                     Json{{"sensitivity", sensitivity}, {"num_speakers", 2}}.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    s = backend().wait_settled(sid);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["status"], "done") << s.value("error", Json()).dump();
    const std::vector<Json> starts = backend().log_events("process_start");
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.back()["sid"], sid);
    EXPECT_EQ(starts.back()["num_speakers"], 2);
    const std::string shown = starts.back()["sensitivity"];
    if (c.whole) {
      EXPECT_EQ(shown, sensitivity);
    } else {
      EXPECT_GT(shown.size(), 100000u);
      EXPECT_LT(shown.size(), sensitivity.size());
      EXPECT_EQ(shown.substr(shown.size() - 3), "\u2026");
      EXPECT_EQ(shown.find_first_not_of('m'), shown.size() - 3);
    }
  }
  EXPECT_EQ(backend().log_events("process_start").size(), 3u);
}

// A job process killed from outside (as the out-of-memory killer does) is
// told as the system's end, with what to do, never as a model's failure;
// transcribing again then works.
TEST_F(JobProcessChain, AJobKilledFromOutsideBlamesNoModel) {
  const std::string sid = backend().upload(read_bytes(meeting_wav()), "killed");
  ASSERT_FALSE(sid.empty());
  const std::vector<pid_t> job = job_processes(backend().pid());
  ASSERT_FALSE(job.empty()) << "no job process started";
  ASSERT_EQ(kill(job.front(), SIGKILL), 0);
  Json s = backend().wait_settled(sid);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error"],
            "The transcription was ended by the system (it received signal 9). This most often happens when the "
            "computer runs out of memory: close other programs, then choose Transcribe again.");

  auto again = backend().client().Post("/api/sessions/" + sid + "/retranscribe", "{}", "application/json");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  s = backend().wait_settled(sid);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "done") << s.dump();
}

// A signal another program sends the job process while it works (one that
// no library raises, or a fault sent with kill) is told as that program's
// end, never as a model's failure.
TEST_F(JobProcessChain, ASignalFromAnotherProgramBlamesNoModel) {
  // The meeting four times over: a job long enough to be caught at work.
  const std::vector<float> meeting = engine::read_audio(meeting_wav());
  std::vector<float> samples;
  for (int i = 0; i < 4; ++i) samples.insert(samples.end(), meeting.begin(), meeting.end());
  const fs::path file = dir_.path() / "long.wav";
  write_wav(file, samples);
  const std::string wav = read_bytes(file);
  std::vector<int> signals = {SIGUSR1, SIGALRM};
#if !defined(VELATONE_ADDRESS_SANITIZER)
  signals.push_back(SIGSEGV);  // (the sanitizer answers faults itself)
#endif
  for (int sig : signals) {
    SCOPED_TRACE(sig);
    const std::string sid = backend().upload(wav, "signal-" + std::to_string(sig));
    ASSERT_FALSE(sid.empty());
    ASSERT_TRUE(wait_until(
        [&] {
          const Json p = backend().get_json("/api/sessions/" + sid + "/progress");
          return p.is_object() && p.value("stage", "") == "Finding speech and speakers";
        },
        120s))
        << "the job did not reach its speaker step";
    const std::vector<pid_t> job = job_processes(backend().pid());
    ASSERT_FALSE(job.empty()) << "no job process";
    ASSERT_EQ(kill(job.front(), sig), 0);
    const Json s = backend().wait_settled(sid);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["status"], "error") << s.dump();
    EXPECT_EQ(s["error"], "The transcription was ended by another program (it received signal " + std::to_string(sig) +
                              "). Choose Transcribe again.");
  }
}

// A job process another program stops (kill -STOP) in the middle of its
// speaker step is not a hung model: held stopped for longer than the
// silence limit it is not ended, the page is told who paused it, and once
// continued it runs to its end.
TEST_F(JobProcessChain, AStoppedJobGoesOnWhenContinued) {
  const auto quiet = 20s;
  ScopedEnv limit("VELATONE_JOB_QUIET_SECONDS", std::to_string(quiet.count()));
  backend().restart();
  ASSERT_TRUE(backend().started());
  const std::string sid = backend().upload(read_bytes(meeting_wav()), "paused");
  ASSERT_FALSE(sid.empty());
  auto logged = [&](const std::string& part) {
    const Json p = backend().get_json("/api/sessions/" + sid + "/progress");
    if (p.is_object())
      for (const Json& line : p["log"])
        if (line.get<std::string>().find(part) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return logged("Finding speech in"); }, 120s)) << "the job did not reach its speaker step";
  const std::vector<pid_t> job = job_processes(backend().pid());
  ASSERT_FALSE(job.empty()) << "no job process";
  ASSERT_EQ(kill(job.front(), SIGSTOP), 0);
  ASSERT_TRUE(wait_until([&] { return logged("Another program paused the transcription"); }, 30s));
  const auto until = std::chrono::steady_clock::now() + quiet + 5s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(backend().session(sid)["status"], "processing");
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(logged("kill -CONT " + std::to_string(job.front())));
  ASSERT_EQ(kill(job.front(), SIGCONT), 0);
  const Json s = backend().wait_settled(sid);
  ASSERT_TRUE(s.is_object());
  EXPECT_EQ(s["status"], "done") << s.dump();
  EXPECT_TRUE(backend().log_events("process_failed").empty());
}

}  // namespace
}  // namespace velatone::testing
