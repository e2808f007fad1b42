/*
 * Builds support reports and checks what ends up in them. Most tests put logs, settings or session
 * records into the data folder, build a report, unpack its ZIP bytes in memory and compare entry
 * names, bytes and the parsed report.json. Everything read back passes through unzip(); tests that
 * care about archive order use its list, the others look entries up by name. The detail functions
 * for counting terms, summing up sessions and reading file tails are also called directly, with
 * tables of cases. HOME is state of the whole process, so tests that depend on a home folder set
 * it for their own duration only.
 */
#include "diagnostics/support_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/regex.h"
#include "diagnostics/activity_log.h"
#include "engine/store/engine.h"
#include "engine/store/sessions.h"
#include "support/engine_fixture.h"

namespace velatone::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Sets HOME for the life of the object, so that the scrubbing of home paths has a known folder to
// look for. Must outlive every call whose result depends on it.
struct ScopedHome {
  std::string old;
  // getenv() gives null for an unset variable, from which no std::string may be built; an unset
  // HOME is therefore kept as empty text.
  explicit ScopedHome(const char* home) : old(getenv("HOME") ? getenv("HOME") : "") { setenv("HOME", home, 1); }
  ~ScopedHome() { setenv("HOME", old.c_str(), 1); }
};

// unzip() fills the first three members by position and the last two through pointers, so the
// order of the members matters.
struct Entry {
  std::string name;
  int32_t method;
  std::string bytes;
  uint8_t system = 0;      // the system the entry's attributes are for
  uint32_t attributes = 0;  // for ZIP_OPSYS_UNIX, the file's mode in the high 16 bits
};

// Every entry of an archive, in archive order.
std::vector<Entry> unzip(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from the archive's bytes, which
  // must stay alive and unchanged until zip_close().
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  // ZIP_CHECKCONS makes opening fail on headers that contradict each other, so a sloppily written
  // archive fails here and not only in strict unpackers.
  zip_t* z = src ? zip_open_from_source(src, ZIP_CHECKCONS | ZIP_RDONLY, &error) : nullptr;
  zip_error_fini(&error);
  if (!z) {
    // Only a successful open takes over the source; after a failed one it still belongs to this
    // function.
    if (src) zip_source_free(src);
    ADD_FAILURE() << "not a readable ZIP archive";
    return {};
  }
  std::vector<Entry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    // The buffer gets the entry's unpacked size at once, because zip_fread() writes into existing
    // bytes. The name is copied, as st.name points into memory of the open archive.
    Entry e{st.name, static_cast<int32_t>(st.comp_method), std::string(st.size, '\0')};
    zip_file_t* f = zip_fopen_index(z, i, 0);
    // A short read or an error (-1) differs from the size and is reported with the entry's name.
    EXPECT_EQ(zip_fread(f, e.bytes.data(), st.size), static_cast<zip_int64_t>(st.size)) << e.name;
    zip_fclose(f);
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &e.system, &e.attributes);
    out.push_back(std::move(e));
  }
  // Also frees the source that the archive took over. By now the entries hold copies of all they
  // need.
  zip_close(z);
  return out;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.name);
  return out;
}

// Json keeps keys in the order they were inserted, so comparing this list checks the order in
// which the keys are written, not just which there are.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

class SupportReportTest : public testing::EngineTest {
 protected:
  fs::path logs() const { return data() / "logs"; }

  // Writes a session record straight into its folder.
  void put_session(const std::string& folder, const Json& record) {
    // Bypasses engine::save, so a test can give the folder another name than the record's id.
    write_text(data() / folder / "session.json", json_file_text(record));
  }

  // The smallest record the session tests need. The creation time is a parameter because it
  // decides the place in the newest-first list.
  Json record(const std::string& id, const std::string& created) {
    return Json::object({{"id", id}, {"title", "t"}, {"created", created}, {"duration", 1.5}, {"status", "done"}});
  }

  // The archive's entries and its parsed "report.json".
  std::map<std::string, std::string> contents(const SupportReport& r) {
    // Sorted by name, so the archive's order is lost here; use unzip() where it counts.
    std::map<std::string, std::string> out;
    for (Entry& e : unzip(r.archive)) out[e.name] = std::move(e.bytes);
    return out;
  }
  // at() throws if the entry is absent, which fails the test instead of parsing empty text.
  Json overview(const SupportReport& r) { return parse_json(contents(r).at("report.json")); }
};

// The logs are written in a jumbled order to show that the report sorts them by name, between
// report.json at the front and README.txt at the end.
TEST_F(SupportReportTest, EntriesInOrderAllDeflated) {
  for (const char* name : {"native.log.1", "engine.log.2", "engine-stderr.log", "engine.log.4", "native.log",
                           "engine.log.1", "engine.log.3"})
    write_text(logs() / name, std::string("line of ") + name + "\n");
  write_text(logs() / "notes.txt", "not a log");
  fs::create_directories(logs() / "old.logs");  // a folder is no log file
  // A log without content still gets its entry, and the loop below expects even that one to be
  // deflated.
  write_text(logs() / "empty.log", "");

  // The test writes no engine.log: that is the activity log, to which building the report adds an
  // event of its own.
  SupportReport r = report("help", nullptr);
  std::vector<Entry> entries = unzip(r.archive);
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"report.json", "logs/empty.log", "logs/engine-stderr.log", "logs/engine.log",
                                      "logs/engine.log.1", "logs/engine.log.2", "logs/engine.log.3",
                                      "logs/engine.log.4", "logs/native.log", "logs/native.log.1", "README.txt"}));
  for (const Entry& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    // Unpacked, each entry is a plain file that only its owner can read.
    EXPECT_EQ(e.system, ZIP_OPSYS_UNIX) << e.name;
    // Octal 0100000 marks a regular file and 0600 lets the owner read and write; the shift drops
    // the low 16 bits, which hold no Unix mode.
    EXPECT_EQ(e.attributes >> 16, 0100600u) << e.name;
  }

  EXPECT_TRUE(Regex(R"(^VT-[0-9A-F]{6}$)").contains(r.id)) << r.id;
  EXPECT_TRUE(Regex(R"(^Velatone-Support-\d{4}-\d\d-\d\d-VT-[0-9A-F]{6}\.zip$)").contains(r.file_name));
  EXPECT_NE(r.file_name.find(r.id), std::string::npos);
  EXPECT_EQ(entries.back().bytes,
            "Velatone support report " + r.id +
                "\n\nContains: app version, computer model, settings, permission status, recording lengths and errors, "
                "and the\napp's activity log. It does NOT contain any recordings, transcript text, titles or "
                "names.\n");
  // The indexes follow the list of names above: 1 is logs/empty.log, 3 is logs/engine.log and 4 is
  // logs/engine.log.1.
  EXPECT_EQ(entries[1].bytes, "");
  EXPECT_EQ(entries[4].bytes, "line of engine.log.1\n");
  EXPECT_EQ(parse_json(entries[0].bytes)["report_id"], r.id);

  // The event is logged before the logs are read, so the copy ends with it.
  std::string engine_log = entries[3].bytes;
  // Without its final line break, the log's last '\n' is the one before the last line. If there is
  // only one line, rfind() gives npos, and npos + 1 wraps to 0, which takes the whole text.
  engine_log.pop_back();
  Json last = parse_json(engine_log.substr(engine_log.rfind('\n') + 1));
  EXPECT_EQ(last["ev"], "support_report");
  EXPECT_EQ(last["report_id"], r.id);
  EXPECT_EQ(last["sessions"], 0);
}

TEST_F(SupportReportTest, EachReportHasItsOwnId) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(report().id);
  // Two equal ids among the 16^6 = 16,777,216 possible ones are tolerated as chance; only three
  // equal ones fail.
  EXPECT_FALSE(ids[0] == ids[1] && ids[1] == ids[2]);
  // The overview goes into the archive only and leaves no file of that name in the data folder.
  EXPECT_FALSE(fs::exists(data() / "report.json"));
}

TEST_F(SupportReportTest, OverviewKeysAndValues) {
  // The attendees split into "Ann", "Bo", "Cy" and blank pieces, which do not count, hence 3 terms
  // below. No next_glossary is saved, hence 0.
  engine::save_settings(Json::object({{"accepted_terms_version", "2026-01.1"},
                                      {"accepted_at", "2026-01-02T03:04:05"},
                                      {"vocabulary", "alpha, beta"},
                                      {"next_attendees", "Ann, Bo; Cy,\n , "}}));
  Json o = overview(report("", nullptr));
  EXPECT_EQ(keys(o),
            (std::vector<std::string>{"report_id", "created", "note", "app", "mac", "settings", "client", "sessions"}));
  EXPECT_TRUE(Regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$)").contains(o["created"].get<std::string>()));
  // terms_accepted repeats the saved setting, while terms_current is spelled out here and has to
  // follow a change of the terms' version.
  EXPECT_EQ(o["app"], Json::parse(R"({"version": "dev", "terms_accepted": "2026-01.1",
                                      "terms_current": "2026-10.6", "setup_done": false, "sandboxed": false})"));
  EXPECT_EQ(keys(o["mac"]), (std::vector<std::string>{"chip", "ram_gb", "free_gb", "record_hours_free", "ram_min_gb",
                                                      "ram_recommended_gb", "level", "macos", "arch"}));
  EXPECT_EQ(o["mac"]["chip"], "Test CPU");
  EXPECT_EQ(o["mac"]["level"], "ok");
  EXPECT_TRUE(o["mac"]["macos"].is_string());
  EXPECT_FALSE(o["mac"]["arch"].get<std::string>().empty());
  // Free text from the settings appears only as a number under a key ending in "_terms"; a new
  // setting that holds text must not be listed with its value.
  EXPECT_EQ(keys(o["settings"]), (std::vector<std::string>{
                                     "language", "sensitivity", "num_speakers", "system_audio", "split_minutes",
                                     "auto_stop_minutes", "accepted_terms_version", "consent_reminder_hidden_for",
                                     "setup_done", "vocabulary_terms", "next_glossary_terms", "next_attendees_terms"}));
  EXPECT_EQ(o["settings"]["vocabulary_terms"], 2);
  EXPECT_EQ(o["settings"]["next_glossary_terms"], 0);
  EXPECT_EQ(o["settings"]["next_attendees_terms"], 3);
  EXPECT_EQ(o["client"], Json::object());
  EXPECT_EQ(o["sessions"], Json::array());
}

TEST_F(SupportReportTest, SandboxedWhenTheDataPathHasContainers) {
  fs::path inside = data() / "Library" / "Containers" / "app";
  fs::create_directories(inside);
  // The variable has to be set before the environment is formed again, or the report would still
  // see the fixture's data path. The folder's path alone decides the result; no real sandbox is
  // involved.
  setenv("TALLOWMERE_DATA", inside.c_str(), 1);
  engine::install_environment(engine::form_environment());
  EXPECT_EQ(overview(report())["app"]["sandboxed"], true);
}

TEST(SupportReportTerms, CountsNonBlankPieces) {
  // Text is split at commas, semicolons and line feeds, and pieces of nothing but white space are
  // dropped: "Ann, Bo; Cy," has four pieces, the last one empty, and counts 3.
  struct Case {
    Json value;
    size_t count;
  } cases[] = {
      {"Ann, Bo; Cy,", 3},
      {"", 0},
      {nullptr, 0},
      {false, 0},
      {" , ;\n\t", 0},
      {"one", 1},
      {"a\nb\r\nc", 3},          // a carriage return is white space, not a separator
      {"x, x, x", 3},            // repeats count each time
      {"\u00a0, \u3000; z", 1},  // Unicode white space is blank
      {"a|b", 1},
      {Json::array({"a", "b"}), 2},  // a list stored by hand: its text's pieces
  };
  for (const auto& c : cases) EXPECT_EQ(detail::count_terms(c.value), c.count) << c.value.dump();
}

TEST_F(SupportReportTest, ClientValues) {
  // Null, false, zero and empty values are all written as an empty object; anything else is
  // written as given. A list holding only a 0 is not empty and stays.
  struct Case {
    Json given;
    Json written;
  } cases[] = {
      {nullptr, Json::object()},
      {false, Json::object()},
      {0, Json::object()},
      {0.0, Json::object()},
      {"", Json::object()},
      {Json::array(), Json::object()},
      {Json::object(), Json::object()},
      {Json::object({{"ua", "caf\u00e9"}, {"w", 1280}}), Json::object({{"ua", "caf\u00e9"}, {"w", 1280}})},
      {"page", "page"},
      {7, 7},
      {true, true},
      {Json::array({0}), Json::array({0})},
  };
  for (const auto& c : cases) EXPECT_EQ(overview(report("", c.given))["client"], c.written) << c.given.dump();
}

// Replacing home folders must come before the cut to 4000 characters. The "scrub before the cut"
// case has room for 10 characters after its 3990: scrubbed first, they are "~/abcdefgh"; cut
// first, they would be "/home/some", a piece of the path that no longer matches the home folder.
TEST_F(SupportReportTest, NoteIsScrubbedThenCut) {
  ScopedHome home("/home/someone");
  const std::string a3990(3990, 'a');
  // "mac path" is scrubbed although HOME points elsewhere, so folders under /Users are recognised
  // without it. In "cut counts characters", 4001 characters in 4003 bytes become 4000 characters
  // in 4001 bytes.
  struct Case {
    const char* name;
    Json note;
    std::string written;
  } cases[] = {
      {"home path", "see /home/someone/x.wav", "see ~/x.wav"},
      {"mac path", "/Users/ann/Music", "~/Music"},
      {"5000 characters", std::string(5000, 'n'), std::string(4000, 'n')},
      {"cut counts characters", std::string(3999, 'n') + "\u00e9\u00e9", std::string(3999, 'n') + "\u00e9"},
      {"scrub before the cut", a3990 + "/home/someone/abcdefghij", a3990 + "~/abcdefgh"},
      {"null", nullptr, ""},
      {"a number", 42, "42"},
      {"broken UTF-8", std::string("a\xff"), "a\ufffd"},
  };
  for (const auto& c : cases) {
    std::string raw = contents(report(c.note, nullptr)).at("report.json");
    EXPECT_EQ(parse_json(raw)["note"], c.written) << c.name;
  }
  // Looks at the raw text because parsing would hide the escapes: the file is pure ASCII, with the
  // emoji written as a surrogate pair.
  std::string raw = contents(report("caf\u00e9 \U0001F600", nullptr)).at("report.json");
  EXPECT_NE(raw.find(R"("note": "caf\u00e9 \ud83d\ude00",)"), std::string::npos) << raw;
  EXPECT_NE(raw.find("{\n  \"report_id\": \"VT-"), std::string::npos);
}

TEST(SupportReportDigest, SessionSummaries) {
  // Errors are scrubbed of the home folder, which turns "/home/someone/a.wav" into "~/a.wav" in
  // the expected digest.
  ScopedHome home("/home/someone");
  // Carries names, spoken text and a title, so that the digest can be seen to reduce them to
  // counts and to the recovered flag.
  Json full = Json::parse(R"({
    "id": "abc", "title": "Recording Mar 05, 02:07 PM \u00b7 recovered", "created": "2026-03-05T14:07:00",
    "duration": 12.5, "status": "error", "speakers": {"S0": "Ann", "S1": "Bo"},
    "segments": [{"start": 0.0, "end": 1.0, "speaker": "S0", "text": "hi"}], "error": "no file /home/someone/a.wav",
    "glossary": ["x", "y", "z"], "attendees": ["Ann"], "group": "123-abc", "part": 2, "offset": 60.0,
    "corrections": [{"start": 0.0, "speaker": "S0", "from": "a", "to": "b"}], "voices": {"S0": [0.1]}})");
  Json want_full = Json::parse(R"({
    "id": "abc", "created": "2026-03-05T14:07:00", "duration": 12.5, "status": "error", "group": "123-abc",
    "part": 2, "offset": 60.0, "error": "no file ~/a.wav", "segments": 1, "speakers": 2, "attendees": 1,
    "glossary": 3, "corrections": 1, "recovered": true, "imported": false})");
  // A record without keys still yields every key of the digest: null for plain values, 0 for
  // counts. With no group, imported is true, as it is for an empty group.
  Json want_bare = Json::parse(R"({
    "id": null, "created": null, "duration": null, "status": null, "group": null, "part": null, "offset": null,
    "error": null, "segments": 0, "speakers": 0, "attendees": 0, "glossary": 0, "corrections": 0,
    "recovered": false, "imported": true})");

  // Takes the base by value, so each case changes its own copy and the full record and digest stay
  // intact for the next one.
  auto with = [&](Json base, const std::map<std::string, Json>& changes) {
    for (const auto& [k, v] : changes) base[k] = v;
    return base;
  };
  struct Case {
    const char* name;
    Json record;
    Json digest;
  } cases[] = {
      {"every key", full, want_full},
      {"no keys", Json::object(), want_bare},
      {"empty error and group", with(full, {{"error", ""}, {"group", ""}}),
       with(want_full, {{"error", nullptr}, {"group", ""}, {"imported", true}})},
      {"null error", with(full, {{"error", nullptr}}), with(want_full, {{"error", nullptr}})},
      {"recovered is case-sensitive", with(full, {{"title", "Recovered"}}), with(want_full, {{"recovered", false}})},
      {"recovered anywhere", with(full, {{"title", "unrecovered x"}}), with(want_full, {{"recovered", true}})},
      {"title not text", with(full, {{"title", 5}}), with(want_full, {{"recovered", false}})},
      {"empty lists", with(full, {{"segments", Json::array()}, {"speakers", Json::object()}}),
       with(want_full, {{"segments", 0}, {"speakers", 0}})},
      {"counts of values that are no lists", with(full, {{"segments", "abc"}, {"glossary", 4}}),
       with(want_full, {{"segments", 0}, {"glossary", 0}})},
  };
  for (const auto& c : cases) {
    Json d = detail::session_summary(c.record);
    EXPECT_EQ(d, c.digest) << c.name << "\n" << d.dump();
    EXPECT_EQ(keys(d), keys(want_bare)) << c.name;
  }
  // Valid JSON that is no object is refused rather than summed up as an empty record.
  EXPECT_THROW(detail::session_summary(Json::array()), std::invalid_argument);
  for (const auto& c : cases)
    EXPECT_EQ(detail::digest_text(json_file_text(c.record)), c.digest) << "from text: " << c.name;
}

// The digest read from a record's text equals the digest of the parsed record.
TEST(SupportReportDigest, FromTextAsFromTheParsedRecord) {
  // Shapes on which counting from text could go astray: brackets and escaped quotes inside
  // strings, a key spelled with an escape, repeated keys, a "segments" key inside another object,
  // a byte order mark. Only direct elements count: [[1,2],[3],{"a":[1,2]},[]] has 4.
  const char* const texts[] = {
      R"({"segments":[{"text":"a, [b] \"c\" \\"},{"text":"}"},{"text":"{"}],"corrections":[]})",
      R"({"segm\u0065nts":[1,2,3],"id":"x"})",
      R"({"segments":[1,2],"segments":"x"})",
      R"({"segments":"x","segments":[1,2,3]})",
      R"({"segments":[[1,2],[3],{"a":[1,2]},[]],"corrections":[{"from":"a","to":"b"}]})",
      R"({"segments":{"a":1,"b":[1,2]},"speakers":{"S0":"A"}})",
      R"({"segments":[1, -2.5e3, true, null, false, "s"]})",
      R"({"x":{"segments":[1,2]},"corrections":5,"segments":null})",
      "\xEF\xBB\xBF{\"segments\":[1]}",
      " {\n \"segments\" : [ 1 , 2 ] ,\n \"corrections\" : { } \n} ",
      R"({"title":"\u00e9 recovered","error":"x","group":"","glossary":["a","b"]})",
      R"({})",
  };
  for (const char* text : texts)
    EXPECT_EQ(detail::digest_text(text), detail::session_summary(parse_json(text))) << text;

  EXPECT_THROW(detail::digest_text("[1, 2]"), std::invalid_argument);
  // Text that breaks off and bytes that are not UTF-8 must throw as well; which exception is left
  // open.
  EXPECT_ANY_THROW(detail::digest_text(R"({"segments": [1,)"));
  EXPECT_ANY_THROW(detail::digest_text("{\"id\": \"\xff\"}"));
}

TEST_F(SupportReportTest, AtMost200SessionsNewestFirstUnreadableSkipped) {
  // One minute apart, from s1000 at 00:00 to s1249 at 04:09, so a higher number is always newer.
  for (int i = 0; i < 250; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2026-01-01T%02d:%02d:00", i / 60, i % 60);
    std::string id = "s" + std::to_string(1000 + i);
    put_session(id, record(id, created));
  }
  // Listed, but its id names no folder, so it cannot be loaded.
  put_session("s9999", record("gone", "2026-01-02T00:00:00"));
  write_text(data() / "broken" / "session.json", "{not json");
  // Counted first, as the log may already hold lines from the set-up.
  size_t lines_before = log_lines().size();

  SupportReport r = report();
  Json sessions = overview(r)["sessions"];
  ASSERT_EQ(sessions.size(), 199u);  // the 200 newest summaries, one of them unloadable
  // With one place lost to the unloadable record, 199 remain: s1249 down to s1249 - 198 = s1051.
  EXPECT_EQ(sessions[0]["id"], "s1249");
  EXPECT_EQ(sessions[198]["id"], "s1051");
  EXPECT_EQ(sessions[0]["duration"], 1.5);

  // One line for the unreadable record from the session list, then the event.
  std::vector<Json> lines = log_lines();
  // The record that cannot be loaded is skipped without a line of its own; only the unparsable
  // file causes one.
  ASSERT_EQ(lines.size(), lines_before + 2);
  EXPECT_EQ(lines[lines_before]["ev"], "session_unreadable");
  EXPECT_EQ(lines.back()["ev"], "support_report");
  // Counts the sessions written to the report, not the 200 that were picked.
  EXPECT_EQ(lines.back()["sessions"], 199);
}

TEST_F(SupportReportTest, TailOfAFile) {
  ScopedHome home("/home/someone");
  fs::path file = data() / "t.log";
  struct Case {
    const char* name;
    std::string bytes;
    size_t limit;
    std::string text;
  } cases[] = {
      {"shorter than the limit", "abc\n", 10, "abc\n"},
      {"last bytes only", "first\nsecond\n", 7, "second\n"},
      {"cut inside a line", "first\nsecond\n", 9, "t\nsecond\n"},
      {"cut after a lead byte", "x\u20ac\n", 3, "\ufffd\ufffd\n"},  // two stray continuation bytes
      {"cut before the last continuation", "x\u20ac\n", 2, "\ufffd\n"},
      {"broken bytes inside", "a\xc3(b\n", 10, "a\ufffd(b\n"},
      {"home folder scrubbed", "open /home/someone/a.wav\n", 100, "open ~/a.wav\n"},
      {"empty", "", 10, ""},
  };
  for (const auto& c : cases) {
    write_text(file, c.bytes);
    EXPECT_EQ(detail::tail(file, c.limit), c.text) << c.name;
  }
  // No value means that there is no regular file to read, unlike the empty text of an empty file.
  EXPECT_EQ(detail::tail(data() / "missing.log"), std::nullopt);
  EXPECT_EQ(detail::tail(data()), std::nullopt);
  // Opening a FIFO for reading normally waits for a writer, so a plain open would hang the test
  // here.
  ASSERT_EQ(mkfifo((data() / "pipe.log").c_str(), 0600), 0);
  EXPECT_EQ(detail::tail(data() / "pipe.log"), std::nullopt);  // returns at once, no writer needed
}

TEST_F(SupportReportTest, LargeLogCutInsideACharacter) {
  // 5,000,000 bytes whose last 3,000,000 begin with the second byte of a "é".
  std::string big(2'000'000 - 1, 'a');
  // Its two bytes stand at offsets 1,999,999 and 2,000,000, and the tail starts at 5,000,000 -
  // 3,000,000 = 2,000,000, between them.
  big += "\u00e9";
  big += std::string(3'000'000 - 1, 'b');
  ASSERT_EQ(big.size(), 5'000'000u);
  write_text(logs() / "engine-stderr.log", big);
  std::string entry = contents(report()).at("logs/engine-stderr.log");
  // The replacement character is 3 bytes long, so the entry ends up 2 bytes longer than the
  // 3,000,000 that were read.
  EXPECT_EQ(entry, "\ufffd" + std::string(3'000'000 - 1, 'b'));
}

TEST_F(SupportReportTest, MissingOrEmptyLogFolder) {
  // The first round has no log folder, the second an empty one. Neither expects engine.log: the
  // report's own event does not bring the removed file back into the archive.
  for (bool remove_folder : {true, false}) {
    fs::remove_all(logs());
    if (!remove_folder) fs::create_directories(logs());
    SupportReport r = report();
    EXPECT_EQ(names(unzip(r.archive)), (std::vector<std::string>{"report.json", "README.txt"})) << remove_folder;
  }
}

TEST_F(SupportReportTest, NoTitleTranscriptOrNameEntersTheArchive) {
  // Planted in every field that may hold personal words. It is plain ASCII, so no JSON escape
  // could hide it from the byte search.
  const std::string phrase = "Quillfeather Marsh";
  // Goes through the engine's own functions rather than put_session(), so that what they log is
  // searched too.
  Json s = engine::new_session("Budget with " + phrase);
  s["speakers"] = Json::object({{"S0", phrase}, {"S1", "Speaker 2"}});
  s["segments"] = Json::array(
      {Json::object({{"start", 0.0}, {"end", 2.0}, {"speaker", "S0"}, {"text", "I am " + phrase + " and hello"}})});
  s["glossary"] = Json::array({phrase});
  s["attendees"] = Json::array({phrase, "Bo"});
  s["corrections"] =
      Json::array({Json::object({{"start", 0.0}, {"speaker", "S0"}, {"from", "quill"}, {"to", phrase}})});
  s["summary"] = Json::object({{"text", phrase}});
  s["status"] = "done";
  engine::save(s["id"], s);
  engine::save_settings(
      Json::object({{"vocabulary", phrase}, {"next_glossary", phrase + ", x"}, {"next_attendees", phrase}}));

  SupportReport r = report("my note names " + phrase, Json::object({{"page", "editor"}}));
  size_t found = 0;
  for (const auto& [name, bytes] : contents(r)) {
    // Searches the unpacked bytes of each entry, since deflated data would not show the phrase.
    for (size_t at = bytes.find(phrase); at != std::string::npos; at = bytes.find(phrase, at + 1)) {
      ++found;
      EXPECT_EQ(name, "report.json");
    }
  }
  // The note is the one place where the user's own words are passed on. Finding it exactly once
  // also proves that the search works.
  EXPECT_EQ(found, 1u);
  Json o = overview(r);
  EXPECT_EQ(o["note"], "my note names " + phrase);
  ASSERT_EQ(o["sessions"].size(), 1u);
  EXPECT_EQ(o["sessions"][0]["speakers"], 2);
  EXPECT_EQ(o["settings"]["next_glossary_terms"], 2);
}

}  // namespace
}  // namespace velatone::diagnostics
