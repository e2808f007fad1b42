/*
 * Exercises import_recording, which turns an uploaded body into a session folder with its audio
 * and record, a log event and a queued job. Small byte streams stand in for the network: one
 * counts its reads and can break partway, the other stalls until the test decides how it ends.
 * Each test uploads through one of them, then looks at what is left in the data folder, the log
 * and the noted jobs. The read counts matter as much as the results, since they show that an
 * upload was answered or refused before its body was touched.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ctime>
#include <thread>

#include "engine/store/engine.h"
#include "engine/store/intake.h"
#include "engine/store/jobs.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "support/disk_sync.h"
#include "support/engine_fixture.h"

namespace velatone::engine {
namespace {

using testing::read_text;

// A body held in memory that can break after a number of bytes.
class MemoryBody : public ByteStream {
 public:
  // With the default npos the break is never reached and the body ends normally.
  explicit MemoryBody(std::string bytes, size_t fail_after = std::string::npos)
      : bytes_(std::move(bytes)), fail_after_(fail_after) {}
  size_t read(char* buffer, size_t max) override {
    ++reads;
    largest = std::max(largest, max);
    // Checked before the size is worked out: at the break itself fail_after_ - pos_ is 0, and
    // returning 0 would look like a normal end. With a break at 1 MiB + 5 and reads of 1 MiB, the
    // calls give 1 MiB, then 5 bytes, then throw.
    if (pos_ >= fail_after_) throw std::runtime_error("connection reset");
    size_t n = std::min({max, bytes_.size() - pos_, fail_after_ - pos_});
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  int reads = 0;
  size_t largest = 0;

 private:
  std::string bytes_;
  size_t pos_ = 0, fail_after_;
};

// A body that hands out its bytes only when allowed to, then ends or breaks.
class GatedBody : public ByteStream {
 public:
  explicit GatedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t read(char* buffer, size_t max) override {
    std::unique_lock lock(mutex_);
    started_ = true;
    changed_.notify_all();
    // The wait gives up the mutex, so decide() can get in. An outcome once set stays set, so later
    // reads go straight through until the bytes run out and 0 marks the end.
    changed_.wait(lock, [&] { return outcome_ != Outcome::wait; });
    if (outcome_ == Outcome::fail) throw std::runtime_error("connection reset");
    size_t n = std::min(max, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  // Returns at once if a read has already begun, because started_ is never reset; it doesn't
  // matter which thread gets there first.
  void wait_until_reading() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
  }
  void finish() { decide(Outcome::finish); }
  void fail() { decide(Outcome::fail); }

 private:
  enum class Outcome { wait, finish, fail };
  void decide(Outcome o) {
    std::lock_guard lock(mutex_);
    outcome_ = o;
    // Reader and test wait on the same condition variable for different things, so every waiter is
    // woken and checks its own condition.
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  Outcome outcome_ = Outcome::wait;
  std::string bytes_;
  size_t pos_ = 0;
};

// Seconds since the epoch of a local time.
double local_epoch(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving applies on that date; a fixed 0 or 1 could shift
  // the result by an hour in some zones.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm));
}

class IntakeTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    note_jobs();
  }
  std::string upload(const std::string& body, PartUpload info) {
    MemoryBody b(body);
    return import_recording(b, info);
  }
  size_t session_count() { return list_sessions().size(); }

  // Built from local time because titles and creation times are shown in local time; the expected
  // texts then hold in whatever zone the tests run.
  const double started = local_epoch(2026, 3, 5, 14, 7, 0);
};

// Fractions are dropped toward zero first, then hours are rounded down, so only the hours carry a
// sign. -0.5 becomes 0 and gives 0:00:00, while -3601 is -2 hours plus 3599 seconds and gives
// -2:59:59. Hours don't wrap at a day: 90000 gives 25:00:00.
TEST(ClockPosition, Table) {
  struct Case {
    double sec;
    const char* want;
  } cases[] = {{0, "0:00:00"},       {59.99, "0:00:59"},     {90000, "25:00:00"},  {-1, "-1:59:59"},
               {-0.5, "0:00:00"},    {-3600.5, "-1:00:00"},  {-3601, "-2:59:59"},  {125.9, "0:02:05"},
               {3600, "1:00:00"},    {3725.9, "1:02:05"},    {360000, "100:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(detail::clock(c.sec), c.want) << c.sec;
  EXPECT_THROW(detail::clock(std::nan("")), std::invalid_argument);
  EXPECT_THROW(detail::clock(INFINITY), std::invalid_argument);
}

// Part and offset are left out only when part 1 is also the final one, that is, when the part is
// the whole recording. A final part 3 still names them, and the recovered mark comes last in
// either form.
TEST_F(IntakeTest, TitlesNameStartPartAndOffset) {
  struct Case {
    long long part;
    bool final, recovered;
    double offset;
    const char* want;
  } cases[] = {
      {1, true, false, 0.0, "Recording Mar 05, 02:07 PM"},
      {1, false, false, 0.0, "Recording Mar 05, 02:07 PM \u00b7 part 1 (from 0:00:00)"},
      {2, false, false, 3600, "Recording Mar 05, 02:07 PM \u00b7 part 2 (from 1:00:00)"},
      {3, true, false, 125.9, "Recording Mar 05, 02:07 PM \u00b7 part 3 (from 0:02:05)"},
      {2, false, true, 3600, "Recording Mar 05, 02:07 PM \u00b7 part 2 (from 1:00:00) \u00b7 recovered"},
      {1, true, true, 0.0, "Recording Mar 05, 02:07 PM \u00b7 recovered"},
  };
  for (const auto& c : cases) {
    PartUpload info{.group = "g", .part = c.part, .offset = c.offset, .started = started, .final = c.final,
                    .recovered = c.recovered};
    EXPECT_EQ(detail::part_title(started, info), c.want);
  }
  std::string sid = upload("x", {.group = "g", .part = 3, .offset = 125.9, .started = started, .final = true});
  Json s = load(sid);
  EXPECT_EQ(s["title"], "Recording Mar 05, 02:07 PM \u00b7 part 3 (from 0:02:05)");
  // The title keeps the start of the recording, but the creation time moves by the offset:
  // 14:07:00 plus 125.9 s is 14:09:05, the fraction dropped.
  EXPECT_EQ(s["created"], "2026-03-05T14:09:05");
}

TEST_F(IntakeTest, PartIsStoredByteForByteAndQueued) {
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // The 20 bytes are 19 characters and the literal's closing zero.
  std::string body("RIFF\0\x01\x02\xff wave bytes", 20);
  MemoryBody b(body);
  std::string sid = import_recording(b, {.group = "rec-1", .part = 2, .offset = 1800.5, .started = started,
                                         .final = false, .recovered = false});
  EXPECT_EQ(read_text(session_dir(sid) / "audio.wav"), body);
  EXPECT_FALSE(testing::temporary_beside(session_dir(sid) / "audio.wav"));
  // The copy asks for at most 1 MiB at a time, so a long recording is never requested in one
  // piece.
  EXPECT_LE(b.largest, 1u << 20);
  Json s = load(sid);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // The order is compared too: records keep their keys as inserted, with the three part fields
  // after the common ones.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "created", "duration", "status", "speakers", "segments",
                                            "error", "glossary", "attendees", "group", "part", "offset"}));
  EXPECT_EQ(s["group"], "rec-1");
  EXPECT_EQ(s["part"], 2);
  EXPECT_EQ(s["offset"], 1800.5);

  auto saved = log_events("recording_saved");
  ASSERT_EQ(saved.size(), 1u);
  std::vector<std::string> fields;
  for (auto it = saved[0].begin(); it != saved[0].end(); ++it) fields.push_back(it.key());
  EXPECT_EQ(fields, (std::vector<std::string>{"t", "lvl", "src", "ev", "sid", "group", "part", "final", "recovered",
                                              "bytes"}));
  EXPECT_EQ(saved[0]["sid"], sid);
  EXPECT_EQ(saved[0]["final"], false);
  EXPECT_EQ(saved[0]["bytes"], body.size());
  EXPECT_EQ(noted_jobs(), std::vector<std::string>{sid});
}

// The host deletes its copy of a part once it is answered: by then the
// audio, the record and both folders' entries are on the disk.
TEST_F(IntakeTest, APartIsOnTheDiskBeforeItIsAnswered) {
  const fs::path folder = fs::canonical(data());
  // Drops whatever the fixture's setup synced, so that only the upload's own syncs are counted.
  testing::forget_synced();
  std::string sid = upload("RIFF audio", {.group = "g", .part = 1, .started = started});
  const std::vector<fs::path> synced = testing::synced_paths();
  const fs::path dir = folder / sid;
  // Index of the first sync of a path, or the list's size if it was never synced, which is why the
  // checks below compare with size().
  auto at = [&](const fs::path& p) { return std::find(synced.begin(), synced.end(), p) - synced.begin(); };
  // Index of the last sync of a path, or -1 if there is none, so a folder never synced fails the
  // comparison below. In a list of five with the last match at index 3, the reverse distance is 4
  // and the result 3.
  auto last = [&](const fs::path& p) {
    return static_cast<ptrdiff_t>(synced.rend() - std::find(synced.rbegin(), synced.rend(), p)) - 1;
  };
  ASSERT_LT(at(dir / "audio.wav.tmp"), static_cast<ptrdiff_t>(synced.size())) << ::testing::PrintToString(synced);
  // Syncing a file doesn't make its name durable; the folder has to be synced after it. The last
  // sync counts because the folder may also be synced earlier, for the record.
  EXPECT_GT(last(dir), at(dir / "audio.wav.tmp"));
  EXPECT_LT(at(dir / "session.json.tmp"), static_cast<ptrdiff_t>(synced.size()));
  // The data folder holds the entry of the new session folder, so it needs a sync of its own.
  EXPECT_LT(at(folder), static_cast<ptrdiff_t>(synced.size()));
}

TEST_F(IntakeTest, EmptyBodyIsStoredAndQueued) {
  std::string sid = upload("", {});
  EXPECT_EQ(std::filesystem::file_size(session_dir(sid) / "audio.wav"), 0u);
  EXPECT_EQ(log_events("recording_saved")[0]["bytes"], 0);
  EXPECT_TRUE(log_events("recording_saved")[0]["group"].is_null());
  EXPECT_EQ(noted_jobs().size(), 1u);
}

TEST_F(IntakeTest, StoredPartIsAnsweredWithItsIdAndNothingElse) {
  std::string first = upload("one", {.group = "g", .part = 1, .started = started});
  MemoryBody again("two");
  EXPECT_EQ(import_recording(again, {.group = "g", .part = 1, .started = started}), first);
  // The stored part is found before the body is read, so a repeat costs no copy and can't alter
  // the audio.
  EXPECT_EQ(again.reads, 0);
  EXPECT_EQ(read_text(session_dir(first) / "audio.wav"), "one");
  EXPECT_EQ(session_count(), 1u);
  EXPECT_EQ(log_events("recording_saved").size(), 1u);
  EXPECT_EQ(noted_jobs().size(), 1u);

  // A part stored as a real number is the same part.
  Json s = load(first);
  s["part"] = 1.0;
  save(first, s);
  // No start time is given here: group and part alone decide whether a part is already stored.
  EXPECT_EQ(upload("three", {.group = "g", .part = 1}), first);

  EXPECT_NE(upload("x", {.group = "other", .part = 1}), first);
  EXPECT_NE(upload("x", {.group = "g", .part = 2}), first);
  EXPECT_EQ(session_count(), 3u);
}

TEST_F(IntakeTest, SimultaneousUploadsOfOnePartMakeOneSession) {
  // Sized beforehand so that each thread writes its own element and the vector never moves.
  std::vector<std::string> ids(8);
  std::vector<std::thread> senders;
  for (size_t i = 0; i < ids.size(); ++i)
    senders.emplace_back([&, i] { ids[i] = upload(std::string(300000, 'a'), {.group = "g", .part = 4}); });
  for (auto& t : senders) t.join();
  for (auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(session_count(), 1u);
  EXPECT_EQ(noted_jobs().size(), 1u);
}

// An empty group counts as no group. Without one there is nothing to recognise a repeat by, so
// even equal bytes make a new session, and it takes its lists from the settings.
TEST_F(IntakeTest, UngroupedUploadsAreAlwaysNew) {
  save_settings({{"next_glossary", "Helm"}});
  for (auto group : {std::optional<std::string>(), std::optional<std::string>("")}) {
    std::string a = upload("a", {.group = group});
    std::string b = upload("a", {.group = group});
    EXPECT_NE(a, b);
    Json s = load(a);
    EXPECT_FALSE(s.contains("group"));
    EXPECT_FALSE(s.contains("part"));
    EXPECT_FALSE(s.contains("offset"));
    EXPECT_EQ(s["glossary"], Json({"Helm"}));
  }
}

// Part 3 takes its lists from part 2, not from part 4, the latest stored. Part 1, arriving late,
// also takes them from part 2, then becomes the lowest itself and is what part 5 follows.
TEST_F(IntakeTest, LaterPartsTakeTheListsOfTheLowestStoredPart) {
  save_settings({{"next_glossary", "Settings term"}, {"next_attendees", "Settings person"}});
  std::string p2 = upload("2", {.group = "g", .part = 2, .started = started});
  std::string p4 = upload("4", {.group = "g", .part = 4, .started = started});
  Json s2 = load(p2);
  s2["glossary"] = Json({"From part two"});
  s2["attendees"] = Json::array();
  save(p2, s2);
  Json s4 = load(p4);
  s4["glossary"] = Json({"From part four"});
  save(p4, s4);

  Json p3 = load(upload("3", {.group = "g", .part = 3, .started = started}));
  EXPECT_EQ(p3["glossary"], Json({"From part two"}));
  EXPECT_EQ(p3["attendees"], Json::array());  // empty stays empty, not the settings

  std::string p1 = upload("1", {.group = "g", .part = 1, .started = started});
  EXPECT_EQ(load(p1)["glossary"], Json({"From part two"}));
  Json s1 = load(p1);
  s1["glossary"] = Json({"Edited"});
  // A list missing from the lowest part comes out empty in part 5; the settings don't fill the
  // gap.
  s1.erase("attendees");
  save(p1, s1);
  Json p5 = load(upload("5", {.group = "g", .part = 5, .started = started}));
  EXPECT_EQ(p5["glossary"], Json({"Edited"}));
  EXPECT_EQ(p5["attendees"], Json::array());
}

TEST_F(IntakeTest, WithoutStartTheTimesAreNow) {
  for (auto start : {std::optional<double>(), std::optional<double>(0.0)}) {
    Json s = load(upload("x", {.group = "g", .part = 2, .offset = 3600, .started = start, .final = false}));
    std::tm tm{};
    ASSERT_TRUE(strptime(s["created"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%S", &tm));
    tm.tm_isdst = -1;
    // The creation time is the present plus the offset, so it lies about an hour ahead; the 5 s
    // allow for a slow run.
    double ahead = std::difftime(std::mktime(&tm), std::time(nullptr));
    EXPECT_NEAR(ahead, 3600, 5);
  }
}

TEST_F(IntakeTest, BadTimesStoreNothing) {
  struct Case {
    std::optional<double> started;
    double offset;
  } cases[] = {{std::nan(""), 0}, {1e20, 0}, {started, std::nan("")}, {started, INFINITY}, {started, 1e300}};
  for (const auto& c : cases) {
    MemoryBody b("x");
    EXPECT_THROW(import_recording(b, {.group = "g", .part = 2, .offset = c.offset, .started = c.started}),
                 std::invalid_argument);
    // Times are checked before the first read, so a refused upload has no half-made folder to
    // clean up.
    EXPECT_EQ(b.reads, 0);
  }
  EXPECT_EQ(session_count(), 0u);
  EXPECT_TRUE(noted_jobs().empty());
}

TEST_F(IntakeTest, FailedCopyLeavesNothingAndTheResendIsStored) {
  std::string body(3 * (1 << 20) + 17, 'w');
  // Breaks in the second mebibyte, when part of the audio has already been taken in.
  MemoryBody broken(body, (1 << 20) + 5);
  EXPECT_THROW(import_recording(broken, {.group = "g", .part = 1}), std::runtime_error);
  EXPECT_EQ(session_count(), 0u);
  // Counts the entries of the data folder directly, since a leftover folder without a readable
  // record might not show in the session list.
  size_t folders = 0;
  for (auto& e : std::filesystem::directory_iterator(data()))
    if (e.path().filename() != "logs" && e.path().filename() != "settings.json") ++folders;
  EXPECT_EQ(folders, 0u);
  EXPECT_TRUE(log_events("recording_saved").empty());

  std::string sid = upload(body, {.group = "g", .part = 1});
  EXPECT_EQ(read_text(session_dir(sid) / "audio.wav"), body);
  EXPECT_EQ(noted_jobs(), std::vector<std::string>{sid});
}

TEST_F(IntakeTest, APartWhoseCopyWasCutOffIsStoredAgain) {
  // What a killed backend leaves: the record of the part, no audio.
  Json left = new_session(std::string("cut"), std::nullopt, {{"group", "g"}, {"part", 2}, {"offset", 60.0}});
  const std::string old_id = left["id"];
  // Only audio.wav under its final name makes a part stored; a record with just the temporary file
  // is replaced under a new id and its folder removed.
  testing::write_text(session_dir(old_id) / "audio.wav.tmp", "half");
  std::string sid = upload("whole part", {.group = "g", .part = 2, .offset = 60.0});
  EXPECT_NE(sid, old_id);
  EXPECT_FALSE(std::filesystem::exists(session_dir(old_id)));
  EXPECT_EQ(read_text(session_dir(sid) / "audio.wav"), "whole part");
  EXPECT_EQ(noted_jobs(), std::vector<std::string>{sid});
  // From now on it is a stored part.
  MemoryBody again("other");
  EXPECT_EQ(import_recording(again, {.group = "g", .part = 2}), sid);
  EXPECT_EQ(again.reads, 0);
  EXPECT_EQ(session_count(), 1u);
}

TEST_F(IntakeTest, ARetryDuringACopyWaitsForItsOutcome) {
  for (bool first_fails : {false, true}) {
    // Each round has its own group, or the part stored in the first would answer the second at
    // once.
    const std::string group = first_fails ? "fails" : "works";
    GatedBody first("first body");
    auto a = std::async(std::launch::async, [&] { return import_recording(first, {.group = group, .part = 1}); });
    // Makes sure the first upload is the one copying before the others start. It is let go only
    // further down, so if part two had to wait for it, the test would hang here.
    first.wait_until_reading();

    // Another part of the recording never waits behind the copy.
    EXPECT_NE(upload("part two", {.group = group, .part = 2}), "");

    MemoryBody retry("retry body");
    auto b = std::async(std::launch::async, [&] { return import_recording(retry, {.group = group, .part = 1}); });
    EXPECT_EQ(b.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << group;
    if (first_fails) {
      first.fail();
      EXPECT_THROW(a.get(), std::runtime_error);
      // After a failure the waiting retry takes over and stores its own body; after a success it
      // gets the first upload's id and its body stays unread.
      std::string sid = b.get();
      EXPECT_EQ(read_text(session_dir(sid) / "audio.wav"), "retry body");
    } else {
      first.finish();
      std::string sid = a.get();
      EXPECT_EQ(b.get(), sid);
      EXPECT_EQ(retry.reads, 0);
      EXPECT_EQ(read_text(session_dir(sid) / "audio.wav"), "first body");
    }
  }
  // Two rounds, each leaving part 1 once and part 2 once.
  EXPECT_EQ(session_count(), 4u);
}

}  // namespace
}  // namespace velatone::engine
