/*
 * Checks the activity log through the file it writes, one JSON object a line, read back either
 * parsed or as raw text. The fixture has already set the log up, so the file starts with an
 * app_start line that the counts below include. Rotation tests fill the file to a known size and
 * then look at the numbered backups. HOME, the file size limit and the failing writes are changed
 * by guard objects that put things back at the end of their scope, since such settings reach
 * beyond the single test.
 */
#include "diagnostics/activity_log.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "common/regex.h"
#include "engine/store/engine.h"
#include "support/engine_fixture.h"
#include "support/failing_writes.h"

namespace velatone::diagnostics {
namespace {

using testing::read_text;

// Adds the path of the current log file and a raw view of its last line, for tests that compare
// exact text, where parsing would hide escapes and spacing.
class ActivityLogTest : public testing::EngineTest {
 protected:
  std::filesystem::path file() const { return data() / "logs" / "engine.log"; }
  std::string last_raw_line() {
    std::string all = read_text(file());
    // Dropping the last line feed lets rfind find the one before the last line. With a single line
    // rfind gives npos, and adding 1 wraps to 0, the start of the text. The file must not be
    // empty.
    all.pop_back();
    return all.substr(all.rfind('\n') + 1);
  }
  // The text of the last line after its time stamp.
  std::string last_line_tail() {
    std::string line = last_raw_line();
    return line.substr(line.find(", \"lvl\""));
  }
};

// Sets HOME for one scope. The old value is copied before setenv runs, because the pointer from
// getenv may not survive the change.
struct ScopedHome {
  std::string old;
  explicit ScopedHome(const char* home) : old(getenv("HOME") ? getenv("HOME") : "") { setenv("HOME", home, 1); }
  ~ScopedHome() { setenv("HOME", old.c_str(), 1); }
};

TEST_F(ActivityLogTest, AppStartIsTheFirstLine) {
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  const Json& l = lines[0];
  // Json keeps the keys in the order of the file, so this comparison fixes the order of the fields
  // and not just their presence.
  std::vector<std::string> keys;
  for (auto it = l.begin(); it != l.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "lvl", "src", "ev", "version", "macos", "runtime", "chip",
                                            "ram_gb", "free_gb", "mac_level"}));
  EXPECT_EQ(l["ev"], "app_start");
  EXPECT_EQ(l["chip"], "Test CPU");
  EXPECT_EQ(l["mac_level"], "ok");
  EXPECT_TRUE(Regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$)").contains(l["t"].get<std::string>()));
}

TEST_F(ActivityLogTest, LineForm) {
  ScopedHome home("/home/someone");
  struct Case {
    const char* name;
    Json fields;
    const char* tail;
  } cases[] = {
      {"scrubbed text, list kept", Json::object({{"p", "/home/someone/a.wav"}, {"l", Json::array({"/home/someone/b"})}}),
       R"(, "lvl": "info", "src": "engine", "ev": "e", "p": "~/a.wav", "l": ["/home/someone/b"]})"},
      {"level and source", Json::object({{"level", "warn"}, {"src", "ui"}, {"n", 1}}),
       R"(, "lvl": "warn", "src": "ui", "ev": "e", "n": 1})"},
      {"non-ASCII and line feeds", Json::object({{"s", "\u00eb\na"}}),
       R"(, "lvl": "info", "src": "engine", "ev": "e", "s": "\u00eb\na"})"},
      {"reals", Json::object({{"a", 16.0}, {"b", 1e-05}, {"c", std::nan("")}}),
       R"(, "lvl": "info", "src": "engine", "ev": "e", "a": 16.0, "b": 1e-05, "c": NaN})"},
  };
  for (const auto& c : cases) {
    log("e", c.fields);
    EXPECT_EQ(last_line_tail(), c.tail) << c.name;
  }
}

// A text cut for a line takes no more of it than the room given, counted as
// the line writes it (escapes, non-ASCII as \u escapes), and says it was cut.
TEST(CutForLog, TakesNoMoreOfTheLineThanTheRoom) {
  struct Case {
    const char* name;
    std::string text;
    size_t room;
    std::string kept;
    size_t left;
  } cases[] = {
      {"fits", "auto", 10, "auto", 6},
      {"fits exactly", "a\"b", 4, "a\"b", 0},
      {"cut", "abcdefghij", 9, "abc\u2026", 0},
      {"cut before an escape that does not fit", "ab\ncdefghij", 9, "ab\u2026", 1},
      {"non-ASCII counts as its escape", "\u00e9\u00e9\u00e9", 13, "\u00e9\u2026", 1},
      {"a surrogate pair", "\U0001F600x", 12, "\u2026", 6},
      {"no room even for the mark", "abcdef", 5, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // cut_for_log lowers the room by what it used, so it gets a copy and the case keeps its
    // starting value.
    size_t room = c.room;
    const std::string kept = cut_for_log(c.text, room);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(room, c.left);
    // Written as the line writes it, the text takes what the room lost.
    EXPECT_EQ(json_log_text(Json(kept)).size() - 2, c.room - c.left);
  }
}

TEST_F(ActivityLogTest, FieldNamedTimeKeepsItsPlace) {
  // A field of the caller named like a fixed one replaces its value without moving it or writing
  // it twice.
  log("e", Json::object({{"t", 5}, {"ev", "x"}}));
  EXPECT_EQ(last_raw_line(), R"({"t": 5, "lvl": "info", "src": "engine", "ev": "x"})");
}

TEST_F(ActivityLogTest, ErrorLines) {
  try {
    throw std::runtime_error("");
  } catch (const std::exception& e) {
    error("failed", e, Json::object({{"sid", "abc"}}));
  }
  Json l = log_lines().back();
  EXPECT_EQ(l["lvl"], "error");
  // An empty message still leaves the type name and the colon.
  EXPECT_EQ(l["error"], "runtime_error: ");
  EXPECT_EQ(l["sid"], "abc");
  std::string trace = l["trace"];
  EXPECT_NE(trace.find("runtime_error: "), std::string::npos);

  // The trace is 4001 characters long and the line keeps the last 4000, so the leading X is what
  // goes.
  std::string long_trace = "X" + std::string(4000, 'y');
  error("failed", std::runtime_error("m"), Json::object(), &long_trace);
  EXPECT_EQ(log_lines().back()["trace"], std::string(4000, 'y'));

  // error() sets the level itself, so a `level` among the fields is refused with an exception.
  EXPECT_THROW(error("failed", std::runtime_error("m"), Json::object({{"level", "warn"}})), std::invalid_argument);
}

TEST_F(ActivityLogTest, ScrubsTheHomeFolderWhereverItsTextStands) {
  // The home folder is replaced as plain text wherever it stands, even inside a longer name:
  // `/home/anna` becomes `~a`. A slash at the end of HOME makes no difference, and a folder under
  // /Users is replaced whatever HOME says. With HOME as `/` or empty nothing is replaced;
  // otherwise every slash would turn into a tilde.
  struct Case {
    const char* home;
    const char* in;
    const char* out;
  } cases[] = {
      {"/home/ann", "/home/ann/a.wav", "~/a.wav"},
      {"/home/ann", "/home/ann", "~"},
      {"/home/ann", "/home/anna/a.wav", "~a/a.wav"},
      {"/home/al", "[/home/al] '/home/al' \"/home/al\" /home/al: /home/al,", "[~] '~' \"~\" ~: ~,"},
      {"/home/al", "cannot open \"/home/al/x y.wav\"", "cannot open \"~/x y.wav\""},
      {"/home/ann/", "see /home/ann/x and /home/ann", "see ~/x and ~"},
      {"/home/ann", "/Users/someone/Music/a.wav", "~/Music/a.wav"},
      {"/home/ann", "/Users/Shared/x", "~/x"},
      {"/", "/etc/x", "/etc/x"},
      {"", "/etc/x", "/etc/x"},
      {"/home/a.n", "/home/abn/x", "/home/abn/x"},  // no character is a pattern
  };
  for (const auto& c : cases) {
    ScopedHome home(c.home);
    EXPECT_EQ(scrub(c.in), c.out) << c.home << " " << c.in;
  }
}

TEST_F(ActivityLogTest, LinesWithBrokenTextAreWrittenNotDropped) {
  ScopedHome home("/home/al");
  const size_t before = log_lines().size();
  // The two bytes \xE2\x80 are one character cut short and become a single U+FFFD; \xFF becomes
  // another. The home folder between them is still scrubbed.
  log("session_unreadable", Json::object({{"sid", "ab"}, {"error", "Expecting value near \"\xE2\x80 at /home/al/\xFF.json"}}));
  // Broken bytes are replaced in list items and in keys as well as in plain values.
  log("other", Json::object({{"list", Json::array({"\xC3"})}, {std::string("k\xFF"), 1}}));
  auto all = log_lines();
  ASSERT_EQ(all.size(), before + 2);
  std::vector<Json> lines(all.end() - 2, all.end());
  EXPECT_EQ(lines[0]["ev"], "session_unreadable");
  EXPECT_EQ(lines[0]["error"], "Expecting value near \"\uFFFD at ~/\uFFFD.json");
  EXPECT_EQ(lines[1]["list"][0], "\uFFFD");
  EXPECT_EQ(lines[1]["k\uFFFD"], 1);
}

TEST_F(ActivityLogTest, RotationAtTheLimit) {
  // The padding of field "p" that makes a line exactly `total` bytes with its line feed.
  auto padding = [](size_t total) {
    // A time stamp has a fixed width, so this made-up one measures the same as a real one. Taking
    // off the shell and 1 for the line feed leaves the padding.
    std::string shell = json_log_text(Json::object(
        {{"t", "2026-01-01T00:00:00.000"}, {"lvl", "info"}, {"src", "engine"}, {"ev", "e"}, {"p", ""}}));
    return std::string(total - shell.size() - 1, 'x');
  };
  const size_t limit = 2'000'000;
  struct Case {
    size_t line;
    bool rotates;
  } cases[] = {{160, true}, {140, false}, {150, true}};  // 150 bytes short of the limit
  // The file stands 150 bytes short of the limit. A line of 140 leaves it 10 below and stays; a
  // line of 150 would just reach the limit and already rotates.
  for (const auto& c : cases) {
    // After reset nothing is logged until setup, which starts a new file with its own app_start
    // line. The old files go in between, so each case starts from the same state.
    reset();
    std::filesystem::remove(file());
    for (int i = 1; i <= 4; ++i) std::filesystem::remove(file().string() + "." + std::to_string(i));
    setup();
    size_t start = std::filesystem::file_size(file());  // the app_start line
    log("e", Json::object({{"p", padding(limit - 150 - start)}}));
    ASSERT_EQ(std::filesystem::file_size(file()), limit - 150);
    log("e", Json::object({{"p", padding(c.line)}}));
    bool rotated = std::filesystem::exists(file().string() + ".1");
    EXPECT_EQ(rotated, c.rotates) << c.line;
    // Rotation comes before the write: the new file holds the whole line and nothing else.
    EXPECT_EQ(std::filesystem::file_size(file()), rotated ? c.line : limit - 150 + c.line) << c.line;
  }
}

// When the new file cannot be opened after a rotation, that is reported and
// the next line opens it: the backups are not shifted again.
TEST_F(ActivityLogTest, AFailedOpenAfterRotationKeepsTheBackups) {
  const std::filesystem::path logs = file().parent_path();
  // Fills the file to within 2,000 bytes of the limit, so the next line has to rotate.
  log("e", Json::object({{"p", std::string(1'999'000, 'x')}}));
  std::filesystem::remove_all(logs);  // the rotation's new file cannot be made
  ::testing::internal::CaptureStderr();
  log("lost", Json::object({{"p", std::string(2'000, 'x')}}));
  std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(reported.find("activity log: cannot open"), std::string::npos) << reported;

  // Each backup gets its own text, so a second shift would show: `b1` would turn up under .2.
  for (int i = 1; i <= 4; ++i) testing::write_text(file().string() + "." + std::to_string(i), "b" + std::to_string(i));
  log("after");
  for (int i = 1; i <= 4; ++i)
    EXPECT_EQ(read_text(file().string() + "." + std::to_string(i)), "b" + std::to_string(i)) << i;
  auto lines = log_lines();
  // The lost line is not written later; the new file starts with `after`.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["ev"], "after");
}

// Limits the size of the files this process writes (RLIMIT_FSIZE): a write
// past it takes what fits and the next one fails with EFBIG, as a disk that
// fills does with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    // SIGXFSZ ends the process by default. It has to be ignored before the limit is set, and the
    // destructor undoes the two in the opposite order.
    old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. An ordinary process cannot raise its hard limit again, so
    // lowering that could not be undone.
    const rlimit limit{bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int) = SIG_DFL;
};

// A line the disk cuts short (it takes part, then refuses the rest) or
// refuses whole is lost alone: the file holds no part of it, the failure is
// reported on standard error, and the lines after it stand whole on their
// own, so every line of the file parses.
TEST_F(ActivityLogTest, AFailedWriteLeavesNoPartOfItsLine) {
  struct Case {
    const char* name;
    // shared_ptr<void> remembers how to destroy what it was made with, so two unrelated guard
    // types fit one signature.
    std::function<std::shared_ptr<void>()> fail;  // makes the next writes fail while it lives
  } cases[] = {
      {"cut short", [&] { return std::make_shared<FileSizeLimit>(std::filesystem::file_size(file()) + 20); }},
      {"refused", [] { return std::make_shared<testing::FailingWrites>("engine.log"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log("before");
    const std::string kept = read_text(file());
    ::testing::internal::CaptureStderr();
    {
      // The guard must be gone before `after` is logged below, or that line would fail too.
      const auto failing = c.fail();
      log("lost", Json::object({{"p", std::string(200, 'x')}}));
    }
    const std::string reported = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(reported.find("activity log: cannot write"), std::string::npos) << reported;
    EXPECT_EQ(read_text(file()), kept) << "nothing of the lost line is left";
    log("after", Json::object({{"n", 1}}));
    // A leftover piece without its line feed would run into the next line, and parsing that line
    // would fail.
    std::istringstream lines(read_text(file()));
    std::vector<std::string> events;
    for (std::string line; std::getline(lines, line);) {
      Json parsed;
      ASSERT_NO_THROW(parsed = Json::parse(line)) << line;
      events.push_back(parsed["ev"]);
    }
    EXPECT_EQ(events.back(), "after");
    EXPECT_EQ(std::count(events.begin(), events.end(), "lost"), 0);
  }
}

TEST_F(ActivityLogTest, AtMostFourBackups) {
  std::string big(600'000, 'x');
  // Three such lines fit in a file, as a fourth would pass 2,000,000 bytes. Forty lines thus
  // rotate far more than four times.
  for (int i = 0; i < 40; ++i) log("e", Json::object({{"p", big}}));
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(std::filesystem::exists(file().string() + "." + std::to_string(i)));
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".5"));
  for (int i = 1; i <= 4; ++i)
    EXPECT_LT(std::filesystem::file_size(file().string() + "." + std::to_string(i)), 2'000'000u);
}

TEST_F(ActivityLogTest, LinesFromThreadsNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      // The field is `t_` because a field `t` would replace the time stamp. Each thread writes its
      // own letter.
      for (int i = 0; i < 200; ++i) log("e", Json::object({{"t_", t}, {"p", std::string(500, 'a' + t)}}));
    });
  for (auto& th : threads) th.join();
  // 4 threads with 200 lines each and the app_start line make 801.
  EXPECT_EQ(log_lines().size(), 801u);  // parses every line
}

TEST_F(ActivityLogTest, ThreadFailuresAreLoggedAndTheThreadEnds) {
  // An exception that leaves a thread's function ends the whole process through std::terminate;
  // guard_thread has to catch it before that.
  std::thread t([] { guard_thread("http", [] { throw std::logic_error("boom"); }); });
  t.join();
  Json l = log_lines().back();
  EXPECT_EQ(l["ev"], "uncaught_thread");
  EXPECT_EQ(l["error"], "logic_error: boom");
  EXPECT_EQ(l["thread"], "http");
}

TEST_F(ActivityLogTest, NothingIsWrittenBeforeSetup) {
  reset();
  std::filesystem::remove(file());
  log("early");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ActivityLogTest, EngineDiagPassesLevelAndException) {
  engine::detail::diag("x", Json::object({{"level", "warn"}}));
  // Without an exception the level comes from the fields; the form with one, below, logs as an
  // error.
  EXPECT_EQ(log_lines().back()["lvl"], "warn");
  engine::detail::diag("y", std::runtime_error("bad"), Json::object({{"sid", "s1"}}));
  Json l = log_lines().back();
  EXPECT_EQ(l["lvl"], "error");
  EXPECT_EQ(l["sid"], "s1");
  EXPECT_EQ(l["error"], "runtime_error: bad");
}

using ActivityLogDeathTest = ActivityLogTest;

[[noreturn]] void throw_escaped() { throw std::runtime_error("escaped"); }

TEST_F(ActivityLogDeathTest, UncaughtFailureIsLoggedAndEndsTheProcess) {
  // The fast style forks right at the statement, so the child carries on with the log already set
  // up. The threadsafe style would start the test program anew and run the fixture again.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this data folder
  // Exit code 1 shows that the log's own handler ended the child, since a plain std::terminate
  // aborts with a signal.
  EXPECT_EXIT(
      {
        // Escaping a noexcept function ends in std::terminate with the failure.
        [] () noexcept { throw_escaped(); }();
      },
      ::testing::ExitedWithCode(1), "");
  // The child wrote this line; the parent finds it in the file they share.
  auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["ev"], "uncaught");
  EXPECT_EQ(lines.back()["error"], "runtime_error: escaped");
}

}  // namespace
}  // namespace velatone::diagnostics
