#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/store/engine.h"
#include "engine/store/jobs.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "support/engine_fixture.h"
#include "support/failing_writes.h"
#include "support/loopback.h"
#include "support/wait.h"

namespace velatone::engine {
namespace {

using namespace std::chrono_literals;

// Whether a thread of this process is blocked (waiting on a lock, a join or a
// condition), as the kernel reports it.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

// A job that records its calls and, for sessions on hold, waits until they
// are released.
class FakeJob {
 public:
  void operator()(const std::string& sid, const Json& options) {
    std::unique_lock lock(m_);
    calls_.push_back({sid, options});
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_.contains(sid); });
    if (sid == failing_) throw std::runtime_error("job broke");
    if (sid == odd_) throw 42;
    if (auto it = no_room_.find(sid); it != no_room_.end()) {
      const Json kept = it->second;
      no_room_.erase(it);
      detail::report(sid, {.stage = "Checking who said each line", .log = "Speaker check finished"});
      throw NoRoomForOutcome(kept);
    }
  }
  // The session's next call finds no room for its outcome, which it keeps
  // when `kept` is not null.
  void no_room(const std::string& sid, const Json& kept = nullptr) {
    std::lock_guard lock(m_);
    no_room_[sid] = kept;
  }
  void hold(const std::string& sid) {
    std::lock_guard lock(m_);
    held_.insert(sid);
  }
  void release(const std::string& sid) {
    std::lock_guard lock(m_);
    held_.erase(sid);
    changed_.notify_all();
  }
  void fail(const std::string& sid) { failing_ = sid; }
  void fail_oddly(const std::string& sid) { odd_ = sid; }
  // Waits until `n` calls have started; returns the calls.
  std::vector<std::pair<std::string, Json>> wait_calls(size_t n) {
    std::unique_lock lock(m_);
    changed_.wait_for(lock, 60s, [&] { return calls_.size() >= n; });
    return calls_;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> calls_;
  std::set<std::string> held_;
  std::map<std::string, Json> no_room_;
  std::string failing_, odd_;
};

class JobsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    set_process_job([this](const std::string& sid, const Json& o) { job(sid, o); });
  }
  std::string session(const std::optional<LocalTime>& created = std::nullopt) {
    return new_session(std::nullopt, created)["id"];
  }
  // Waits until the worker has removed the session's record.
  bool ends(const std::string& sid) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!get_progress(sid).is_null()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  FakeJob job;
};

TEST_F(JobsTest, RunsInQueueOrderWithPositions) {
  std::string a = session(), b = session(), c = session();
  job.hold(a);
  process_async(a);
  process_async(b, {{"num_speakers", 2}});
  process_async(c);
  job.wait_calls(1);
  EXPECT_EQ(get_progress(a)["queued_ahead"], 0);
  EXPECT_EQ(get_progress(b)["queued_ahead"], 1);
  EXPECT_EQ(get_progress(c)["queued_ahead"], 2);
  Json waiting = get_progress(c);
  EXPECT_EQ(waiting["stage"], "Waiting");
  ASSERT_EQ(waiting["log"].size(), 1u);
  EXPECT_TRUE(waiting["log"][0].get<std::string>().ends_with("  Queued"));

  job.release(a);
  auto calls = job.wait_calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, a);
  EXPECT_EQ(calls[1].first, b);
  EXPECT_EQ(calls[1].second, Json({{"num_speakers", 2}}));
  EXPECT_EQ(calls[2].first, c);
  EXPECT_EQ(calls[2].second, Json::object());
  EXPECT_TRUE(ends(a) && ends(b) && ends(c));
}

TEST_F(JobsTest, QueueingAWaitingSessionOnlyReplacesItsOptions) {
  std::string a = session(), b = session(), c = session();
  job.hold(a);
  process_async(a);
  process_async(b, {{"sensitivity", "more"}});
  process_async(c);
  job.wait_calls(1);
  detail::report(b, {.log = "still here"});
  process_async(b, {{"num_speakers", nullptr}, {"sensitivity", nullptr}});
  Json p = get_progress(b);
  EXPECT_EQ(p["queued_ahead"], 1);
  EXPECT_EQ(p["log"].size(), 2u);
  job.release(a);
  auto calls = job.wait_calls(3);
  EXPECT_TRUE(ends(c));
  calls = job.wait_calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].first, b);
  EXPECT_EQ(calls[1].second, Json({{"num_speakers", nullptr}, {"sensitivity", nullptr}}));
}

TEST_F(JobsTest, SessionQueuedAgainWhileRunningRunsTwice) {
  std::string a = session();
  job.hold(a);
  process_async(a, {{"num_speakers", 1}});
  job.wait_calls(1);
  detail::report(a, {.stage = "Transcribing"});
  process_async(a, {{"num_speakers", 3}});
  Json p = get_progress(a);
  EXPECT_EQ(p["stage"], "Waiting");
  EXPECT_EQ(p["queued_ahead"], 1);
  job.release(a);
  auto calls = job.wait_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].second, Json({{"num_speakers", 3}}));
}

TEST_F(JobsTest, SimultaneousQueueingQueuesOnce) {
  std::string a = session(), b = session(), after = session();
  job.hold(a);
  process_async(a);
  job.wait_calls(1);
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { process_async(b); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(get_progress(b)["log"].size(), 1u);
  job.release(a);
  EXPECT_TRUE(ends(b));
  // The queue runs in order: a session queued now runs right after every
  // run of b, so its call shows whether b ran more than once.
  process_async(after);
  EXPECT_TRUE(ends(after));
  auto calls = job.wait_calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].first, b);
  EXPECT_EQ(calls[2].first, after);
}

TEST_F(JobsTest, RemovedSessionIsSkippedQuietly) {
  std::string a = session(), gone = session(), c = session();
  job.hold(a);
  process_async(a);
  process_async(gone);
  process_async(c);
  job.wait_calls(1);
  std::filesystem::remove_all(session_dir(gone));
  job.release(a);
  EXPECT_TRUE(ends(c));
  auto calls = job.wait_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, c);
  EXPECT_TRUE(get_progress(gone).is_null());
  EXPECT_TRUE(log_events("worker_failed").empty());
}

TEST_F(JobsTest, FailingJobsAreLoggedAndTheWorkerGoesOn) {
  std::string a = session(), b = session(), c = session();
  job.fail(a);
  job.fail_oddly(b);
  process_async(a);
  process_async(b);
  process_async(c);
  EXPECT_EQ(job.wait_calls(3).size(), 3u);
  EXPECT_TRUE(ends(a) && ends(b) && ends(c));  // each failure is logged before its record is dropped
  auto failed = log_events("worker_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["sid"], a);
  EXPECT_EQ(failed[0]["error"], "runtime_error: job broke");
  EXPECT_EQ(failed[1]["sid"], b);
}

TEST_F(JobsTest, StandInJobEndsTheSessionWithAnError) {
  set_process_job(detail::unavailable_job);
  std::string a = session();
  std::filesystem::create_directory(data() / "nofile");
  process_async("nofile");  // folder without record: the job cannot load it
  process_async(a);
  EXPECT_TRUE(ends(a));
  Json s = load(a);
  EXPECT_EQ(s["status"], "error");
  EXPECT_FALSE(s["error"].get<std::string>().empty());
  auto failed = log_events("worker_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["sid"], "nofile");
}

// Looking for room every second instead of every thirty.
class HeldJobsTest : public JobsTest {
  testing::ScopedEnv every_{SPACE_CHECK_VARIABLE, "1"};
};

// The progress lines of a session without their time stamps.
std::vector<std::string> shown_lines(const std::string& sid) {
  std::vector<std::string> out;
  const Json p = get_progress(sid);
  if (p.is_object())
    for (const Json& l : p["log"]) out.push_back(l.get<std::string>().substr(10));
  return out;
}

// A job whose outcome found no room, and that kept none, holds its session,
// which says why and waits outside the queue while the next sessions run;
// at the next look for room (the test's disk has some) it runs again with
// the same options. One queued meanwhile runs once, and one deleted
// meanwhile is let go.
TEST_F(HeldJobsTest, ASessionWithoutAKeptOutcomeWaitsThenRunsAgainByItself) {
  const std::string a = session(), b = session(), queued = session(), gone = session();
  const Json options = {{"num_speakers", 3}};
  for (const std::string& sid : {a, queued, gone}) job.no_room(sid);
  job.hold(b);
  process_async(a, options);
  process_async(b);
  auto calls = job.wait_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].first, b);
  const Json held = get_progress(a);
  EXPECT_EQ(held["stage"], "Waiting for free space");
  EXPECT_EQ(held["queued_ahead"], 0);
  EXPECT_EQ(held["held"], no_room_message(false));
  EXPECT_FALSE(held.contains("error"));
  ASSERT_FALSE(shown_lines(a).empty());
  EXPECT_EQ(shown_lines(a).back(), "No free space to save the transcript; it is transcribed again once there is room");
  EXPECT_NE(no_room_message().find(data().string()), std::string::npos) << "names the folder";
  job.release(b);
  calls = job.wait_calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], std::make_pair(a, options));
  EXPECT_TRUE(ends(a));

  // Queued again while its job runs: it runs again as queued, not held.
  job.hold(queued);
  job.hold(gone);
  process_async(queued);
  process_async(gone);
  ASSERT_EQ(job.wait_calls(4).size(), 4u);
  process_async(queued);
  job.release(queued);
  // Deleted while its job runs: held, then let go at the next look.
  ASSERT_EQ(job.wait_calls(5).size(), 5u);
  std::filesystem::remove_all(session_dir(gone));
  job.release(gone);
  ASSERT_TRUE(testing::wait_until([&] { return get_progress(gone).is_null(); }));
  EXPECT_TRUE(ends(queued));
  const std::vector<std::string> order = {a, b, a, queued, gone, queued};
  calls = job.wait_calls(6);
  ASSERT_EQ(calls.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(calls[i].first, order[i]) << i;
  EXPECT_EQ(log_events("save_held").size(), 2u) << "the one queued again is not held";
  EXPECT_TRUE(log_events("worker_failed").empty()) << "a hold is no failure";
}

// A full disk's hold of a job that kept its outcome: the progress record
// keeps the job's lines, says why it waits and counts the tries; each try
// that finds no room is logged, and the first that finds room merges the
// outcome into the record as it is then (an edit made meanwhile stays).
// The job never runs again.
TEST_F(HeldJobsTest, AKeptOutcomeIsSavedOnceThereIsRoomWithoutANewRun) {
  const std::string sid = session();
  const Json outcome = {{"duration", 12.5},
                        {"status", "done"},
                        {"segments", Json::parse(R"([{"start": 0.0, "end": 2.0, "speaker": "S0", "text": "Hi."}])")}};
  job.no_room(sid, outcome);
  job.hold(sid);
  process_async(sid, {{"num_speakers", 2}});
  job.wait_calls(1);
  update(sid, [](Json& r) {
    r["title"] = "Edited while it ran";
    return true;
  });
  {
    testing::FailingWrites full_disk("session.json.tmp");
    job.release(sid);
    ASSERT_TRUE(testing::wait_until([&] { return log_events("save_retry").size() >= 2; }));
    const Json p = get_progress(sid);
    EXPECT_GE(p.value("tries", 0), 2);
    EXPECT_EQ(p["stage"], "Waiting for free space");
    EXPECT_EQ(p["queued_ahead"], 0);
    EXPECT_EQ(p["held"], no_room_message());
    EXPECT_EQ(held_for_space(sid), no_room_message());
    EXPECT_EQ(shown_lines(sid), (std::vector<std::string>{"Queued", "Speaker check finished",
                                                          "No free space to save the transcript; trying again every 1 s"}));
    EXPECT_EQ(load(sid)["status"], "processing");
  }
  ASSERT_TRUE(ends(sid));
  const Json r = load(sid);
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["duration"], 12.5);
  EXPECT_EQ(r["segments"], outcome["segments"]);
  EXPECT_EQ(r["title"], "Edited while it ran");
  EXPECT_FALSE(held_for_space(sid));
  EXPECT_EQ(job.wait_calls(1).size(), 1u);
  const auto retries = log_events("save_retry");
  ASSERT_GE(retries.size(), 2u);
  const auto done = log_events("save_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["sid"], sid);
  EXPECT_EQ(done[0]["tries"], retries.size() + 1);
  EXPECT_TRUE(log_events("worker_failed").empty());
}

// A held session deleted meanwhile is let go; one queued again runs as
// queued, its kept outcome never written; one whose record no longer waits
// for it (another writer ended it) is let go as that writer left it.
TEST_F(HeldJobsTest, AHeldSessionIsLetGoWhenDeletedQueuedOrEndedElsewhere) {
  const Json outcome = {{"status", "done"}, {"segments", Json::array({"kept"})}};
  struct Case {
    const char* name;
    std::function<void(const std::string&)> meanwhile;
    size_t calls;         // of the job, in all
    const char* status;   // of the record afterwards; "" when gone
  };
  const Case cases[] = {
      {"deleted", [](const std::string& sid) { std::filesystem::remove_all(session_dir(sid)); }, 1, ""},
      {"queued", [](const std::string& sid) { process_async(sid); }, 2, "processing"},
      {"ended elsewhere",
       [](const std::string& sid) {
         Json r = load(sid);
         r["status"] = "error";
         r["segments"] = Json::array({"theirs"});
         testing::write_text(session_dir(sid) / "session.json", r.dump());
       },
       1, "error"},
  };
  size_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = session();
    job.no_room(sid, outcome);
    {
      testing::FailingWrites full_disk("session.json.tmp");
      process_async(sid);
      ASSERT_TRUE(testing::wait_until([&] { return held_for_space(sid).has_value(); }));
      c.meanwhile(sid);
      ASSERT_TRUE(ends(sid));
    }
    calls += c.calls;
    EXPECT_EQ(job.wait_calls(calls).size(), calls);
    EXPECT_FALSE(held_for_space(sid));
    if (*c.status) {
      const Json r = load(sid);
      EXPECT_EQ(r["status"], c.status);
      EXPECT_NE(r["segments"], outcome["segments"]);
    }
  }
  EXPECT_TRUE(log_events("save_done").empty());
}

TEST_F(JobsTest, ResumeQueuesUnfinishedSessionsOldestFirst) {
  std::string hold = session();
  job.hold(hold);
  process_async(hold);
  job.wait_calls(1);

  std::string ten = session(LocalTime{2026, 1, 1, 10, 0, 0, 0, 0});
  std::string nine = session(LocalTime{2026, 1, 1, 9, 0, 0, 0, 0});
  std::string done = session(LocalTime{2026, 1, 1, 8, 0, 0, 0, 0});
  std::string failed = session(LocalTime{2026, 1, 1, 7, 0, 0, 0, 0});
  for (auto [sid, status] : {std::pair{done, "done"}, std::pair{failed, "error"}}) {
    Json s = load(sid);
    s["status"] = status;
    save(sid, s);
  }
  std::filesystem::remove_all(session_dir(hold));  // hold is "processing" too; keep it out
  resume_unfinished();
  EXPECT_EQ(get_progress(nine)["queued_ahead"], 1);
  EXPECT_EQ(get_progress(ten)["queued_ahead"], 2);
  EXPECT_TRUE(get_progress(done).is_null());
  EXPECT_TRUE(get_progress(failed).is_null());
  job.release(hold);
  auto calls = job.wait_calls(3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].first, nine);
  EXPECT_EQ(calls[2].first, ten);
}

TEST_F(JobsTest, RefusesBadIdsAndOptions) {
  EXPECT_THROW(process_async(".."), SessionNotFound);
  EXPECT_THROW(process_async("a/b"), SessionNotFound);
  EXPECT_THROW(process_async(session(), Json::array()), std::invalid_argument);
}

TEST_F(JobsTest, ShutdownWaitsForTheRunningJobOnly) {
  std::string a = session(), b = session();
  job.hold(a);
  process_async(a);
  process_async(b);
  job.wait_calls(1);
  // a is released only once shutdown() is waiting for it: released earlier,
  // the worker could fairly start b before the shutdown began.
  const pid_t stopper = gettid();
  std::atomic<bool> stopping{false};
  std::thread releaser([&] {
    while (!stopping || !asleep(stopper)) std::this_thread::sleep_for(1ms);
    job.release(a);
  });
  stopping = true;
  shutdown();
  releaser.join();
  EXPECT_EQ(job.wait_calls(1).size(), 1u);
  start_engine();
}

// An end of the backend during a job says nothing about the recording:
// note_ending() leaves the session "processing", and it is queued again at
// every start, however often its job was cut off before.
TEST_F(JobsTest, AnEndingLeavesTheSessionToRunAgainEveryTime) {
  std::string sid = session();
  job.hold(sid);
  process_async(sid);
  job.wait_calls(1);
  note_ending();
  note_ending();  // twice is harmless
  EXPECT_TRUE(detail::worker_stopping());
  job.release(sid);
  EXPECT_TRUE(ends(sid));
  EXPECT_EQ(load(sid)["status"], "processing");
  for (size_t start = 2; start <= 5; ++start) {
    resume_unfinished();
    EXPECT_EQ(job.wait_calls(start).size(), start);
    EXPECT_TRUE(ends(sid));
    EXPECT_EQ(load(sid)["status"], "processing");
  }
}

}  // namespace
}  // namespace velatone::engine
