// A job on a data folder whose small disk fills before the job saves its
// transcript: the backend program with the stand-in models, its data folder
// on a tmpfs in this process's own mount namespace (set up by main). The
// activity log shares that disk, or has one of its own where a test reads
// what was logged while the data folder's disk was full.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "running_backend.h"
#include "support/loopback.h"
#include "support/private_mounts.h"
#include "support/small_disk.h"
#include "support/wait.h"

namespace velatone::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Why mounts cannot be made here, or "" when they can.
std::string no_mounts;

// What the page sees of the session at one look: its record's status and
// its job's progress as the list gives them.
struct Seen {
  std::string status;
  Json progress;
  bool failed() const { return progress.is_object() && progress.contains("error"); }
  bool held() const { return progress.is_object() && progress.contains("held"); }
  int tries() const { return held() ? progress["tries"].get<int>() : 0; }
};

// Milliseconds of a log line's time stamp, for the distance between two.
long long stamp_ms(const Json& line) {
  std::tm tm{};
  int ms = 0;
  const std::string t = line.value("t", "");
  if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) != 7)
    ADD_FAILURE() << "a time stamp that is none: " << t;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

class FullDiskJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!no_mounts.empty()) GTEST_SKIP() << "no private mounts here: " << no_mounts;
    if (!lay_stand_in_models(dir_.path() / "models") || meeting_wav().empty())
      GTEST_SKIP() << "the shared stand-in models or meeting.wav are absent (../shared is not beside the source)";
  }
  // Starts the backend with its data folder on a small disk; the activity
  // log on that disk too unless `log_apart`.
  void start(bool log_apart) {
    fs::create_directories(disk_);
    mount(disk_, 32);
    if (log_apart) {
      fs::create_directories(data() / "logs");
      mount(data() / "logs", 8);
    }
    backend_ = std::make_unique<RunningBackend>(BackendFolders{data(), dir_.path() / "models", dir_.path() / "cache", "", "", ""});
    ASSERT_TRUE(backend_->started());
  }
  void TearDown() override {
    backend_.reset();
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  fs::path data() const { return disk_ / "data"; }
  fs::path filler() const { return disk_ / "filler"; }

  // Uploads the meeting and fills the disk once its job is past reading
  // the audio, long before its save; waits until the session is held.
  // At no look may a "processing" session show a failure, or no job at all
  // (neither running, queued nor held).
  std::string held_session() {
    const std::string sid = backend_->upload(read_bytes(meeting_wav()), "full");
    EXPECT_FALSE(sid.empty());
    const bool running = wait_until(
        [&] {
          const Json p = look(sid).progress;
          return p.is_object() && p.value("stage", "") == "Finding speech and speakers";
        },
        120s);
    EXPECT_TRUE(running) << "the job never ran";
    EXPECT_GT(fill_disk(filler()), 0u);
    EXPECT_TRUE(wait_until([&] { return look(sid).held(); }, 240s)) << "the job was never held";
    return sid;
  }
  Seen look(const std::string& sid) {
    for (const Json& item : backend_->get_json("/api/sessions"))
      if (item.value("id", "") == sid) last_ = {item.value("status", ""), item.value("progress", Json())};
    if (last_.status == "processing") {
      EXPECT_TRUE(last_.progress.is_object()) << "no job for a processing session";
      EXPECT_FALSE(last_.failed()) << last_.progress.dump();
    }
    return last_;
  }
  // Frees the disk and waits for the session's end; its record.
  Json freed(const std::string& sid) {
    fs::remove(filler());
    EXPECT_TRUE(wait_until([&] { return look(sid).status != "processing"; }, 240s));
    return backend_->session(sid);
  }
  // The session's events of a held save, in the order logged.
  std::vector<Json> save_events(const std::string& sid) {
    std::vector<Json> out;
    std::ifstream in(data() / "logs" / "engine.log");
    for (std::string line; std::getline(in, line);) {
      const Json j = parse_json(line);
      const std::string ev = j.value("ev", "");
      if (j.value("sid", "") == sid &&
          (ev == "process_start" || ev == "process_end" || ev.starts_with("save_") || ev == "worker_failed"))
        out.push_back(j);
    }
    return out;
  }
  size_t runs(const std::string& sid) {
    size_t n = 0;
    for (const Json& e : backend_->log_events("process_start")) n += e.value("sid", "") == sid;
    return n;
  }
  std::string hold_text() const {
    return "Could not save the transcript: there is no free space left in " + data().string() +
           ". Free some space on that disk: the transcript is saved as soon as there is room.";
  }

  TempDir dir_;
  fs::path disk_ = dir_.path() / "disk";
  ScopedEnv space_check_{"VELATONE_SPACE_CHECK_SECONDS", "1"};
  std::unique_ptr<RunningBackend> backend_;
  Seen last_;

 private:
  void mount(const fs::path& at, int megabytes) {
    const std::string why = mount_small_disk(at, megabytes);
    if (!why.empty()) GTEST_SKIP() << why;
    mounted_.push_back(at);
  }
  std::vector<fs::path> mounted_;
};

// The transcript cannot be saved: the session stays "processing" with its
// job's progress, and says, naming the data folder, that it waits for room;
// it never shows a failure. Meanwhile a re-transcription is refused with
// that text, and each try is logged a whole period after the last. Once
// space is freed the transcript the job made is saved: the job ran once.
TEST_F(FullDiskJob, AHeldSaveEndsDoneOnceSpaceIsFreedWithoutASecondRun) {
  start(true);
  if (IsSkipped()) return;
  const std::string sid = held_session();
  ASSERT_TRUE(last_.held());
  const Json p = last_.progress;
  EXPECT_EQ(last_.status, "processing");
  EXPECT_EQ(p["held"], hold_text());
  EXPECT_EQ(p["stage"], "Waiting for free space");
  EXPECT_EQ(p["queued_ahead"], 0);
  const auto log_has = [&](const std::string& start) {
    return std::any_of(p["log"].begin(), p["log"].end(),
                       [&](const Json& l) { return l.get<std::string>().substr(10).starts_with(start); });
  };
  EXPECT_TRUE(log_has("Transcription finished")) << p.dump();
  EXPECT_TRUE(log_has("No free space to save the transcript")) << p.dump();

  auto again = backend_->client().Post("/api/sessions/" + sid + "/retranscribe", "{}", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(parse_json(again->body), Json({{"error", hold_text()}}));

  ASSERT_TRUE(wait_until([&] { return look(sid).tries() >= 3; }, 60s)) << last_.progress.dump();
  const Json s = freed(sid);
  EXPECT_EQ(s["status"], "done") << s.dump();
  EXPECT_FALSE(s["segments"].empty());
  EXPECT_EQ(runs(sid), 1u);

  const std::vector<Json> events = save_events(sid);
  std::vector<std::string> order;
  for (const Json& e : events)
    if (order.empty() || order.back() != e["ev"]) order.push_back(e["ev"]);
  EXPECT_EQ(order, (std::vector<std::string>{"process_start", "process_end", "save_held", "save_retry", "save_done"}));
  std::vector<long long> tries;
  for (const Json& e : events) {
    if (e["ev"] == "save_retry") EXPECT_EQ(e["try"], tries.size() + 1);
    if (e["ev"] == "save_retry" || e["ev"] == "save_done") tries.push_back(stamp_ms(e));
    if (e["ev"] == "save_done") EXPECT_EQ(e["tries"], tries.size());
  }
  ASSERT_GE(tries.size(), 3u);  // the third try had begun before space was freed
  for (size_t i = 1; i < tries.size(); ++i) EXPECT_GE(tries[i] - tries[i - 1], 999) << "try " << i + 1;
}

// Another program takes back every space that is freed: the held save is
// tried once a period, never more often however the space comes and goes,
// and the job never runs again. Once space stays, the transcript is saved.
TEST_F(FullDiskJob, SpaceTakenBackGivesPacedTriesAndNoNewRun) {
  start(true);
  if (IsSkipped()) return;
  const std::string sid = held_session();
  ASSERT_TRUE(last_.held());
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    while (!stop) {
      fs::remove(filler());
      std::this_thread::sleep_for(5ms);
      fill_disk(filler());
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto flicker_end = std::chrono::steady_clock::now() + 6s;
  wait_until([&] { return look(sid).status != "processing" || std::chrono::steady_clock::now() >= flicker_end; }, 60s);
  stop = true;
  taker.join();
  EXPECT_EQ(runs(sid), 1u) << "a job ran again while space came and went";

  const Json s = freed(sid);
  EXPECT_EQ(s["status"], "done") << s.dump();
  EXPECT_EQ(runs(sid), 1u);
  std::vector<long long> tries;
  for (const Json& e : save_events(sid))
    if (e["ev"] == "save_retry" || e["ev"] == "save_done") tries.push_back(stamp_ms(e));
  ASSERT_FALSE(tries.empty());
  for (size_t i = 1; i < tries.size(); ++i) EXPECT_GE(tries[i] - tries[i - 1], 999) << "try " << i + 1;
}

// With the activity log on the full disk too, its writes fail with the
// save's, some part way through a line (the page's events fill what room
// the log's file had): what was logged stays one whole event a line, and
// once space is freed the log goes on with the save's end.
TEST_F(FullDiskJob, ALogOnTheFullDiskKeepsWholeLines) {
  start(false);
  if (IsSkipped()) return;
  const std::string sid = held_session();
  const Json event = {{"ev", "page_note"}, {"fields", {{"note", std::string(300, 'x')}}}};
  for (int i = 0; i < 40; ++i) {
    auto r = backend_->client().Post("/api/diag/event", event.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  ASSERT_TRUE(wait_until([&] { return look(sid).tries() >= 2; }, 60s));
  const Json s = freed(sid);
  EXPECT_EQ(s["status"], "done") << s.dump();
  EXPECT_EQ(runs(sid), 1u);
  std::ifstream in(data() / "logs" / "engine.log");
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    Json parsed;
    EXPECT_NO_THROW(parsed = parse_json(line)) << "line " << lines + 1 << ": " << line;
    EXPECT_TRUE(parsed.is_object() && parsed.contains("ev")) << "line " << lines + 1 << ": " << line;
  }
  EXPECT_GT(lines, 0u);
  EXPECT_LT(backend_->log_events("page_note").size(), 40u) << "the disk took every line: nothing was tried";
  EXPECT_EQ(backend_->log_events("save_done").size(), 1u);
}

}  // namespace
}  // namespace velatone::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  velatone::testing::no_mounts = velatone::testing::enter_private_mount_namespace();
  return RUN_ALL_TESTS();
}
