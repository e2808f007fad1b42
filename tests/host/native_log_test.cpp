#include "core/native_log.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string kTime = "2026-01-02T03:04:05.678";

TEST(NativeLogFormat, FixedKeysWinAndHomeBecomesTilde) {
  struct Case {
    const char* name;
    Json fields;
    std::string home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", {{"n", 1}}, "/home/ana",
       R"({"t":"2026-01-02T03:04:05.678","lvl":"info","src":"native","ev":"launch","n":1})"},
      {"fixed keys are not overwritten", {{"ev", "other"}, {"src", "x"}, {"t", 1}, {"lvl", "error"}, {"k", true}},
       "/home/ana", R"({"t":"2026-01-02T03:04:05.678","lvl":"info","src":"native","ev":"launch","k":true})"},
      {"home inside a longer path", {{"path", "/home/ana/Music/a.wav"}}, "/home/ana",
       R"({"t":"2026-01-02T03:04:05.678","lvl":"info","src":"native","ev":"launch","path":"~/Music/a.wav"})"},
      {"home as a whole value", {{"path", "/home/ana"}}, "/home/ana",
       R"({"t":"2026-01-02T03:04:05.678","lvl":"info","src":"native","ev":"launch","path":"~"})"},
      {"every occurrence, even where a longer name starts like home", {{"path", "/home/anabel/x"}}, "/home/ana",
       R"({"t":"2026-01-02T03:04:05.678","lvl":"info","src":"native","ev":"launch","path":"~bel/x"})"},
      {"inside an error text", {{"error", "cannot open /home/ana/x: denied"}}, "/home/ana",
       R"({"t":"2026-01-02T03:04:05.678","lvl":"info","src":"native","ev":"launch","error":"cannot open ~/x: denied"})"},
      {"before punctuation", {{"error", "open /home/ana: denied [/home/ana] (/home/ana)"}}, "/home/ana",
       R"x({"t":"2026-01-02T03:04:05.678","lvl":"info","src":"native","ev":"launch","error":"open ~: denied [~] (~)"})x"},
      {"twice in one value and in a key", {{"/home/ana", "/home/ana/a /home/ana/b"}}, "/home/ana",
       R"({"t":"2026-01-02T03:04:05.678","lvl":"info","src":"native","ev":"launch","~":"~/a ~/b"})"},
      {"no home", {{"path", "/home/ana/x"}}, "",
       R"({"t":"2026-01-02T03:04:05.678","lvl":"info","src":"native","ev":"launch","path":"/home/ana/x"})"},
      {"home \"/\" replaces no slash", {{"path", "/a/b"}}, "/",
       R"({"t":"2026-01-02T03:04:05.678","lvl":"info","src":"native","ev":"launch","path":"/a/b"})"},
      {"home with characters JSON escapes", {{"path", "/home/a\"b/x"}}, "/home/a\"b",
       R"({"t":"2026-01-02T03:04:05.678","lvl":"info","src":"native","ev":"launch","path":"~/x"})"},
      {"line breaks and quotes escaped", {{"m", "a\"b\nc"}}, "/home/ana",
       R"({"t":"2026-01-02T03:04:05.678","lvl":"info","src":"native","ev":"launch","m":"a\"b\nc"})"},
  };
  for (const Case& c : cases) {
    auto line = NativeLog::format("launch", "info", c.fields, kTime, c.home);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(*line, c.want + "\n") << c.name;
  }
}

TEST(NativeLogFormat, LineThatCannotBeSerialisedIsDropped) {
  EXPECT_FALSE(NativeLog::format("x", "info", {{"bad", std::string("\xff\xfe")}}, kTime, "/root"));
  EXPECT_TRUE(NativeLog::format("x", "info", Json(), kTime, "/root"));  // no fields at all
}

TEST(NativeLogAppend, RotatesOnlyAboveTwoMillionBytes) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  for (Case c : {Case{2000000, false}, Case{2000001, true}, Case{0, false}}) {
    TempDir dir;
    fs::path logs = dir.path() / "logs";
    write_text(logs / "native.log", std::string(c.size, 'a'));
    write_text(logs / "native.log.1", "old backup");
    NativeLog::append(logs, "line\n");
    if (c.rotates) {
      EXPECT_EQ(read_text(logs / "native.log"), "line\n");
      EXPECT_EQ(fs::file_size(logs / "native.log.1"), c.size);
    } else {
      EXPECT_EQ(fs::file_size(logs / "native.log"), c.size + 5) << c.size;
      EXPECT_EQ(read_text(logs / "native.log.1"), "old backup");
    }
  }
}

TEST(NativeLogAppend, CreatesTheFolderAndIgnoresFailures) {
  TempDir dir;
  NativeLog::append(dir.path() / "a" / "logs", "x\n");
  EXPECT_EQ(read_text(dir.path() / "a" / "logs" / "native.log"), "x\n");
  write_text(dir.path() / "file", "not a folder");
  NativeLog::append(dir.path() / "file" / "logs", "y\n");  // nothing thrown
}

// A link planted in the log's place is never written through.
TEST(NativeLogAppend, NeverThroughALink) {
  TempDir dir;
  write_text(dir.path() / "elsewhere", "keep");
  fs::create_directories(dir.path() / "logs");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "logs" / "native.log");
  NativeLog::append(dir.path() / "logs", "x\n");
  EXPECT_EQ(read_text(dir.path() / "elsewhere"), "keep");
}

TEST(NativeLogWrite, LinesFromManyThreadsArriveWholeAndInOrderPerThread) {
  TempDir dir;
  NativeLog::start(dir.path() / "logs", "/home/ana");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) NativeLog::write("tick", "info", {{"thread", t}, {"i", i}});
    });
  for (auto& th : threads) th.join();
  NativeLog::flush();
  std::string text = read_text(dir.path() / "logs" / "native.log");
  std::vector<int> next(4, 0);
  size_t pos = 0, lines = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    Json j = parse_json(text.substr(pos, end - pos));
    EXPECT_EQ(j["src"], "native");
    int t = j["thread"].get<int>();
    EXPECT_EQ(j["i"].get<int>(), next[t]++);
    pos = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace velatone::host
