/*
 * Drives the progress store through report, fail_progress, end_progress and drop_progress, and
 * reads each outcome back with get_progress. A record comes into being on the first report or
 * failure for an id, and later reports change it in place, so the order of calls within a test
 * matters. Stage changes and log lines also go to the activity log, which the tests read with
 * log_events to check what is and what is not written there. The last test reads from one thread
 * while another reports.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "common/clock.h"
#include "engine/store/progress.h"
#include "support/engine_fixture.h"

namespace velatone::engine {
namespace {

using detail::report;

using ProgressTest = testing::EngineTest;

TEST_F(ProgressTest, NoRecordReadsAsNull) {
  EXPECT_TRUE(get_progress("abc").is_null());
  EXPECT_TRUE(get_progress("").is_null());
}

// A report that sets nothing still makes the record, but its "Waiting" stage is not announced as a
// stage event.
TEST_F(ProgressTest, BareReportCreatesWaitingRecordOnly) {
  report("s1");
  Json p = get_progress("s1");
  ASSERT_TRUE(p.is_object());
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  // The comparison covers order as well as names. The list is not alphabetical, so it holds only
  // while the Json type keeps keys in the order they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"stage", "pct", "eta", "log", "started", "queued_ahead", "elapsed"}));
  EXPECT_EQ(p["stage"], "Waiting");
  EXPECT_TRUE(p["pct"].is_null());
  EXPECT_TRUE(p["eta"].is_null());
  EXPECT_EQ(p["log"], Json::array());
  EXPECT_EQ(p["queued_ahead"], 0);
  EXPECT_EQ(p["elapsed"], 0);
  EXPECT_NEAR(p["started"].get<double>(), epoch_seconds(), 5.0);

  report("s1", {.pct = 40});
  // The second bare report must leave the 40 alone: a field that is not given means "keep", not
  // "clear".
  report("s1");
  EXPECT_EQ(get_progress("s1")["pct"], 40);
  EXPECT_TRUE(log_events("stage").empty());
  EXPECT_TRUE(log_events("progress").empty());
}

TEST_F(ProgressTest, WholePercentStaysWhole) {
  // The number type given by the caller survives into the JSON text: an integer prints as 100, a
  // double as 100.0.
  report("s", {.pct = 100});
  EXPECT_TRUE(get_progress("s")["pct"].is_number_integer());
  EXPECT_EQ(json_file_text(get_progress("s")["pct"]), "100");
  report("s", {.pct = 100.0});
  EXPECT_EQ(json_file_text(get_progress("s")["pct"]), "100.0");
  report("s", {.pct = 7LL});
  EXPECT_EQ(json_file_text(get_progress("s")["pct"]), "7");
}

TEST_F(ProgressTest, PercentRoundsHalfEvenOnBinaryValue) {
  // Ties go to the even digit, but only when the double is an exact tie. 0.25 and 12.25 are exact
  // in binary and go down to 0.2 and 12.2. 0.35 is stored slightly below its decimal value and
  // gives 0.3, while 0.45 is stored slightly above and gives 0.5.
  struct Case {
    double in, want;
  } cases[] = {{100, 100}, {33.3333, 33.3}, {0.25, 0.2}, {12.25, 12.2}, {0.35, 0.3},
               {0.45, 0.5}, {99.96, 100.0}, {-1.25, -1.2}};
  for (const auto& c : cases) {
    report("s", {.pct = c.in});
    EXPECT_EQ(get_progress("s")["pct"].get<double>(), c.want) << c.in;
  }
}

TEST_F(ProgressTest, EtaTruncatesTowardZero) {
  // The fraction is cut off, not floored: -3.7 becomes -3, and -0.5 becomes 0.
  struct Case {
    double in;
    long long want;
  } cases[] = {{12.9, 12}, {-0.5, 0}, {-3.7, -3}, {0, 0}, {7200.2, 7200}};
  for (const auto& c : cases) {
    report("s", {.eta = c.in});
    Json eta = get_progress("s")["eta"];
    ASSERT_TRUE(eta.is_number_integer()) << c.in;
    EXPECT_EQ(eta.get<long long>(), c.want) << c.in;
  }
  // NaN has no whole-number value, so it is rejected with an exception.
  EXPECT_THROW(report("s", {.eta = std::nan("")}), std::invalid_argument);
}

TEST_F(ProgressTest, StageChangeClearsPercentAndEstimateUnlessGiven) {
  report("s", {.pct = 50, .eta = 30});
  // The old 50 and 30 described the previous stage, so a new stage without its own values resets
  // both to null.
  report("s", {.stage = "Transcribing"});
  Json p = get_progress("s");
  EXPECT_EQ(p["stage"], "Transcribing");
  EXPECT_TRUE(p["pct"].is_null());
  EXPECT_TRUE(p["eta"].is_null());

  report("s", {.stage = "Speakers", .pct = 5, .eta = 9});
  p = get_progress("s");
  EXPECT_EQ(p["stage"], "Speakers");
  EXPECT_EQ(p["pct"], 5);
  EXPECT_EQ(p["eta"], 9);

  report("s", {.stage = ""});  // an empty stage is a stage
  EXPECT_EQ(get_progress("s")["stage"], "");

  // Three events for four reports: the first one set only numbers and left the stage at its
  // initial value.
  auto stages = log_events("stage");
  ASSERT_EQ(stages.size(), 3u);
  EXPECT_EQ(stages[1]["sid"], "s");
  EXPECT_EQ(stages[1]["stage"], "Speakers");
  EXPECT_EQ(stages[2]["stage"], "");
}

TEST_F(ProgressTest, LogLinesAreStampedAndBoundedToFifty) {
  // An empty line is dropped from both the record and the activity log.
  report("s", {.log = ""});
  EXPECT_EQ(get_progress("s")["log"], Json::array());
  EXPECT_TRUE(log_events("progress").empty());

  for (int i = 1; i <= 51; ++i) report("s", {.log = "line " + std::to_string(i)});
  Json log = get_progress("s")["log"];
  ASSERT_EQ(log.size(), 50u);
  const std::regex stamped(R"(\d\d:\d\d:\d\d  line \d+)");
  for (auto& line : log) EXPECT_TRUE(std::regex_match(line.get<std::string>(), stamped)) << line;
  EXPECT_TRUE(log.front().get<std::string>().ends_with("  line 2"));
  EXPECT_TRUE(log.back().get<std::string>().ends_with("  line 51"));

  auto progress = log_events("progress");
  ASSERT_EQ(progress.size(), 51u);
  EXPECT_EQ(progress[0]["sid"], "s");
  EXPECT_EQ(progress[0]["msg"], "line 1");
}

TEST_F(ProgressTest, ALineCanReachTheActivityLogInAnotherForm) {
  // With log_copy given, the record shows the log text and the activity log gets the copy in its
  // place.
  report("s", {.log = "Ada introduced themselves", .log_copy = "S0 introduced themselves"});
  EXPECT_TRUE(get_progress("s")["log"][0].get<std::string>().ends_with("  Ada introduced themselves"));
  auto progress = log_events("progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["msg"], "S0 introduced themselves");
}

TEST_F(ProgressTest, ElapsedTruncatesAndStartedIsKept) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  // The record's start lies between before_start and after_start, and the read between before_read
  // and after_read. The shortest and longest possible ages, each cut to whole seconds, therefore
  // bound elapsed without assuming how long the sleep really took.
  const auto before_start = Clock::now();
  report("s");
  const auto after_start = Clock::now();
  double started = get_progress("s")["started"];
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  report("s", {.stage = "Loading"});
  const auto before_read = Clock::now();
  Json p = get_progress("s");
  const auto after_read = Clock::now();
  EXPECT_EQ(p["started"].get<double>(), started);
  // 0.6 s is not yet a whole second; a slow machine may have let more pass.
  EXPECT_GE(p["elapsed"].get<long long>(), static_cast<long long>(seconds(before_read - after_start)));
  EXPECT_LE(p["elapsed"].get<long long>(), static_cast<long long>(seconds(after_read - before_start)));
}

TEST_F(ProgressTest, DropRemovesTheRecord) {
  report("s", {.stage = "Loading"});
  detail::drop_progress("s");
  EXPECT_TRUE(get_progress("s").is_null());
  report("s");
  // The stage is back at its initial value, which shows that the report made a new record and did
  // not revive "Loading".
  EXPECT_EQ(get_progress("s")["stage"], "Waiting");
}

// A failure stays when the job ends, with its message as the stage and as
// `error`; the next stage or a fresh record clears it.
TEST_F(ProgressTest, AFailureOutlastsTheJobUntilTheNextStage) {
  report("s", {.stage = "Transcribing", .pct = 40, .log = "Transcribing"});
  detail::fail_progress("s", "Could not save.");
  // Ending a job normally removes its record, as the second end_progress below shows; the failure
  // is what keeps it here.
  detail::end_progress("s");
  Json p = get_progress("s");
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"stage", "pct", "eta", "log", "started", "queued_ahead", "elapsed", "error"}));
  EXPECT_EQ(p["stage"], "Could not save.");
  EXPECT_EQ(p["error"], "Could not save.");
  EXPECT_TRUE(p["pct"].is_null());
  // Only the line reported earlier is there: the failure message is not added to the log lines.
  EXPECT_EQ(p["log"].size(), 1u);

  report("s", {.stage = "Loading audio"});
  EXPECT_FALSE(get_progress("s").contains("error"));
  detail::end_progress("s");
  EXPECT_TRUE(get_progress("s").is_null());

  // A failure can come before any report, so fail_progress has to make the record itself.
  detail::fail_progress("t", "Could not save.");  // no record before
  EXPECT_EQ(get_progress("t")["error"], "Could not save.");
  detail::drop_progress("t");
  EXPECT_TRUE(get_progress("t").is_null());
}

TEST_F(ProgressTest, ReadersNeverSeeMoreThanFiftyLines) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Far more lines than the limit, so most reports both add a line and drop one. A reader that
    // could get between those two steps might see 51.
    for (int i = 0; i < 2000; ++i) report("s", {.pct = i % 100 * 1.0, .log = "x"});
    done = true;
  });
  size_t most = 0;
  while (!done) {
    Json p = get_progress("s");
    if (p.is_object()) most = std::max(most, p["log"].size());
  }
  // The thread uses locals of this test by reference, so it must end before they go out of scope.
  writer.join();
  EXPECT_LE(most, 50u);
}

}  // namespace
}  // namespace velatone::engine
