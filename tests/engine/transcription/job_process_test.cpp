#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>
#include <string>

#include "common/sanitizer.h"
#include "engine/speakers/speaker_model_files.h"
#include "engine/store/engine.h"
#include "engine/store/jobs.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "engine/transcription/job_child.h"
#include "engine/transcription/job_supervisor.h"
#include "support/engine_fixture.h"
#include "support/wait.h"

namespace velatone::engine {
namespace {

using namespace std::chrono_literals;

class JobProcessTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Silence ends a job after 5 s; memory is held to 256 MB.
    transcription::install_job_process({VELATONE_FAKE_JOB_CHILD, uint64_t{256} << 20, 5s});
  }

  std::string queue(const std::string& act) {
    const std::string sid = new_session()["id"];
    process_async(sid, Json{{"act", act}});
    return sid;
  }

  // Waits until the session's job has ended (its progress record is gone).
  bool ended(const std::string& sid, std::chrono::seconds deadline = 120s) {
    return testing::wait_until([&] { return get_progress(sid).is_null(); }, deadline);
  }
};

// Each way a job process can end badly ends its own job with a message that
// says what is known: the model whose library ran when the process failed,
// the system when a signal from outside ended it, else the stage; the
// worker goes on and the next job is done, its reports and log lines
// carried over.
TEST_F(JobProcessTest, ABadEndEndsOneJobAndTheNextIsDone) {
  const std::string speech = detail::speech_model_file().string();
  const SpeakerModelFiles speakers = speaker_model_files();
  struct Case {
    std::string act, error;
  } cases[] = {
      {"segfault", "The speech model " + speech + " stopped the transcription (it ended with signal 11)"},
      {"abort", "The speaker models " + speakers.segmentation.string() + " and " + speakers.embedding.string() +
                    " stopped the transcription (it ended with signal 6)"},
      {"hang", "The speech model " + speech + " stopped the transcription (it reported no progress for 5 seconds)"},
#if !defined(VELATONE_ADDRESS_SANITIZER)
      // (No memory limit under AddressSanitizer.) An allocation that failed
      // under the limit, then an abort: the memory is named, not the model.
      {"flood", "The computer's memory was not enough for the speech model " + speech +
                    ": close other programs or transcribe a shorter recording, then choose Transcribe again."},
      // A fault sent by another process is no fault of the model's (the
      // sanitizer keeps its own fault handlers).
      {"sent-segv", "The transcription was ended by another program (it received signal 11). Choose Transcribe again."},
#endif
      // A signal the process raises itself is its own; one another process
      // sends is that program's.
      {"usr1", "The speech model " + speech + " stopped the transcription (it ended with signal 10)"},
      {"sent-usr1", "The transcription was ended by another program (it received signal 10). Choose Transcribe again."},
      {"sent-alrm", "The transcription was ended by another program (it received signal 14). Choose Transcribe again."},
      // No model ran: none is blamed.
      {"exit", "The transcription stopped at \"Transcribing\" (it ended with exit status 7)"},
      // Killed from outside while a model ran: the model is not blamed.
      {"kill", "The transcription was ended by the system (it received signal 9). This most often happens when the "
               "computer runs out of memory: close other programs, then choose Transcribe again."},
      {"term", "The transcription was ended by another program (it received signal 15). Choose Transcribe again."},
  };
  std::vector<std::string> sids;
  for (const Case& c : cases) sids.push_back(queue(c.act));
  const std::string done = queue("done");
  ASSERT_TRUE(ended(done));
  for (size_t i = 0; i < sids.size(); ++i) {
    SCOPED_TRACE(cases[i].act);
    const Json s = load(sids[i]);
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["error"], cases[i].error);
    EXPECT_TRUE(get_progress(sids[i]).is_null());
  }
  EXPECT_EQ(load(done)["status"], "done");
  EXPECT_EQ(log_events("process_failed").size(), sids.size());
  // The process's own reports and log lines reached this process's log.
  bool reported = false, logged = false;
  for (const Json& e : log_events("progress")) reported |= e["sid"] == done && e["msg"] == "Working on done";
  for (const Json& e : log_events("fake_done")) logged |= e["sid"] == done;
  EXPECT_TRUE(reported);
  EXPECT_TRUE(logged);
}

// A job process that ends in the middle of a save leaves no temporary of
// the record beside it.
TEST_F(JobProcessTest, ASaveCutOffLeavesNoTemporary) {
  const std::string sid = queue("cut_save");
  ASSERT_TRUE(ended(sid));
  const std::string done = queue("done");
  ASSERT_TRUE(ended(done));
  for (const std::string& s : {sid, done})
    for (const auto& entry : std::filesystem::directory_iterator(session_dir(s)))
      EXPECT_EQ(entry.path().filename(), "session.json") << s;
}

// A job process ended while saving keeps the outcome it wrote, or makes it
// again once; neither is an error.
TEST_F(JobProcessTest, AnEndWhileSavingKeepsOrRedoesTheOutcome) {
  const std::string before = queue("save-killed"), after = queue("saved-killed");
  ASSERT_TRUE(ended(after));
  for (const std::string& sid : {before, after}) {
    const Json s = load(sid);
    EXPECT_EQ(s["status"], "done") << s.dump();
    EXPECT_TRUE(s["error"].is_null()) << s.dump();
  }
  size_t runs_before = 0, runs_after = 0;
  for (const Json& e : log_events("progress")) {
    if (e["msg"].get<std::string>().rfind("Working on", 0) != 0) continue;
    runs_before += e["sid"] == before;
    runs_after += e["sid"] == after;
  }
  EXPECT_EQ(runs_before, 2u);
  EXPECT_EQ(runs_after, 1u);
  EXPECT_TRUE(log_events("process_failed").empty());
}

// A job that fails before its guarded work leaves the session as it was,
// to run again at the next start, as it did in the backend's own thread.
TEST_F(JobProcessTest, AFailureBeforeTheGuardedWorkLeavesTheSessionProcessing) {
  const std::string sid = queue("failed");
  ASSERT_TRUE(ended(sid));
  EXPECT_EQ(load(sid)["status"], "processing");
  EXPECT_EQ(log_events("worker_failed").size(), 1u);
  EXPECT_TRUE(log_events("process_failed").empty());
}

// Stopping the engine ends a running job's process at once and does not
// count it as a failure of the session.
TEST_F(JobProcessTest, StoppingEndsTheRunningJobProcess) {
  // Silence alone would end it only after two minutes.
  transcription::install_job_process({VELATONE_FAKE_JOB_CHILD, 0, 120s});
  const std::string sid = queue("hang");
  ASSERT_TRUE(testing::wait_until([&] { return get_progress(sid).value("stage", "") == "Transcribing"; }));
  std::atomic<bool> stopped{false};
  std::thread stopping([&] {
    shutdown();
    stopped = true;
  });
  EXPECT_TRUE(testing::wait_until([&] { return stopped.load(); }, 60s));
  stopping.join();
  start_engine();
  EXPECT_EQ(load(sid)["status"], "processing");
  EXPECT_TRUE(log_events("process_failed").empty());
}

// A job process that another program stops (kill -STOP) is not a hung
// model: while it is stopped its silence does not count, the page is told
// who paused it and how it goes on, and once resumed it runs to its end.
TEST_F(JobProcessTest, AStoppedJobWaitsToBeResumed) {
  const auto quiet = 2s;
  transcription::install_job_process({VELATONE_FAKE_JOB_CHILD, 0, quiet});
  const std::string sid = queue("pause");
  auto log_line = [&](const std::string& start) {
    const Json p = get_progress(sid);
    if (p.is_object())
      for (const Json& line : p["log"])
        if (const std::string text = line; text.find("  " + start) != std::string::npos) return text;
    return std::string();
  };
  std::string told;
  ASSERT_TRUE(testing::wait_until([&] { return !(told = log_line("Process ")).empty(); }));
  const pid_t pid = std::stoi(told.substr(told.rfind(' ') + 1));
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !log_line("Another program paused").empty(); }));
  EXPECT_NE(log_line("Another program paused the transcription (it stopped process " + std::to_string(pid) +
                     "). It goes on when that program resumes it, or with the command: kill -CONT " + std::to_string(pid)),
            "");
  // Stopped for several silence limits, the job still waits.
  const auto until = std::chrono::steady_clock::now() + 3 * quiet;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(load(sid)["status"], "processing");
    ASSERT_FALSE(get_progress(sid).is_null());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  ASSERT_TRUE(testing::wait_until([&] { return !log_line("The transcription goes on").empty(); }));
  std::ofstream{session_dir(sid) / "go"};
  ASSERT_TRUE(ended(sid));
  const Json s = load(sid);
  EXPECT_EQ(s["status"], "done") << s.dump();
  EXPECT_TRUE(log_events("process_failed").empty());
}

// Who a signal's end blames: the process's word on its sender where it
// could give it, else the signal's kind (a fault or an abort is the
// process's own, any other signal another program's); a kill is the
// system's; a failed allocation names the memory.
TEST(JobEndMessage, TheSenderOfASignalDecidesWhoIsBlamed) {
  const JobActivity speech = running_model("The speech model /m/ggml.bin");
  const std::string other = "The transcription was ended by another program (it received signal ";
  struct Case {
    const char* name;
    int signal;
    detail::EndTold told;
    JobActivity activity;
    std::string message;
  } cases[] = {
      {"sent by another process", SIGUSR1, {SIGUSR1, true, false}, speech, other + "10). Choose Transcribe again."},
      {"raised by the process", SIGUSR1, {SIGUSR1, false, false}, speech,
       "The speech model /m/ggml.bin stopped the transcription (it ended with signal 10)"},
      {"not told: no library raises it", SIGALRM, {}, speech, other + "14). Choose Transcribe again."},
      {"told of another signal", SIGUSR2, {SIGSEGV, false, false}, speech, other + "12). Choose Transcribe again."},
      {"not told: a fault", SIGSEGV, {}, speech,
       "The speech model /m/ggml.bin stopped the transcription (it ended with signal 11)"},
      {"a fault sent by another process", SIGSEGV, {SIGSEGV, true, false}, speech,
       other + "11). Choose Transcribe again."},
      {"an abort after a failed allocation", SIGABRT, {SIGABRT, false, true}, speech,
       "The computer's memory was not enough for the speech model /m/ggml.bin: close other programs or transcribe "
       "a shorter recording, then choose Transcribe again."},
      {"the same in the job's own work", SIGABRT, {SIGABRT, false, true}, {},
       "The computer's memory was not enough for the transcription: close other programs or transcribe a shorter "
       "recording, then choose Transcribe again."},
      {"a kill", SIGKILL, {}, speech,
       "The transcription was ended by the system (it received signal 9). This most often happens when the "
       "computer runs out of memory: close other programs, then choose Transcribe again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::abnormal_end_message("Transcribing", c.activity, c.signal, 0ms, c.told), c.message);
  }
}

}  // namespace
}  // namespace velatone::engine
