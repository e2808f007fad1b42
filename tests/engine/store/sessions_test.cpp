/*
 * Tests the session store on real files: records are created, loaded, saved and updated through
 * the store's functions, while the tests also write, damage, replace or delete session.json
 * directly. The fixture supplies the data folder and the log; put() and put_text() plant records,
 * and listed_ids() and log_events() read back what a listing showed and reported. Many cases turn
 * on three promises: overlapping updates lose nothing, a listing reflects the disk as it is now,
 * and a bad record is skipped and logged instead of failing the whole list. Steps within a test
 * build on the files left by earlier steps, so their order matters.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "engine/store/engine.h"
#include "engine/store/sessions.h"
#include "support/engine_fixture.h"

namespace velatone::engine {
namespace {

using testing::read_text;
using testing::write_text;

// Keeps the order in which Json iterates, so comparing the result pins the order of the keys as
// well as their presence. The expected lists follow insertion order, not the alphabet.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Adds to the engine fixture the means to plant records by hand and to read a listing back as bare
// ids or folder names.
class SessionsTest : public testing::EngineTest {
 protected:
  // A record file written by hand, as an older version or a user might.
  void put_text(const std::string& folder, const std::string& text) { write_text(data() / folder / "session.json", text); }
  // Uses the same text form that save() is expected to write, so a planted record looks like a
  // stored one.
  void put(const std::string& folder, const Json& record) { put_text(folder, json_file_text(record)); }
  // Leaves out group, part and offset, so that tests can see how a listing treats a record without
  // them. The id is free to differ from the folder the record is put in.
  Json record(const std::string& id, const std::string& created) {
    return Json{{"id", id}, {"title", "t " + id}, {"created", created}, {"duration", 1.5}, {"status", "done"}};
  }
  // The order of the listing is kept, so a comparison with a vector checks the sorting too.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (auto& s : list_sessions()) out.push_back(s["id"]);
    return out;
  }
  // Folder names in the order the folder listing yields them.
  std::vector<std::string> listing_order() {
    std::vector<std::string> out;
    DIR* d = opendir(data().c_str());
    // The condition drops just "." and "..". Other names with a leading dot stay, since ".hidden"
    // is a valid session folder.
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != ".."))
        out.push_back(e->d_name);
    closedir(d);
    return out;
  }
};

TEST_F(SessionsTest, IdsMustBeOnePlainFolderName) {
  // The explicit length 5 keeps the NUL byte inside the string; without it the literal would end
  // after "ab" and test nothing.
  const std::string bad[] = {"", ".", "..", "a/b", "../x", "a\\b", std::string("ab\0cd", 5), "/"};
  // A malformed id is answered like a missing session, so callers have one kind of refusal to
  // handle. The check has to come before the path is used, in reading and writing alike.
  for (const auto& sid : bad) {
    EXPECT_FALSE(valid_session_id(sid)) << sid;
    EXPECT_THROW(session_dir(sid), SessionNotFound) << sid;
    EXPECT_THROW(load(sid), SessionNotFound) << sid;
    EXPECT_THROW(save(sid, Json::object()), SessionNotFound) << sid;
  }
  // This is where save("..") would have written if the id had been joined to the data folder
  // unchecked.
  EXPECT_FALSE(std::filesystem::exists(data().parent_path() / "session.json"));
  // Dots do not condemn a name as such: a leading dot or two dots in the middle still name one
  // plain folder.
  for (const std::string good : {"0123456789", ".hidden", "a..b", "x y"}) {
    EXPECT_TRUE(valid_session_id(good)) << good;
    EXPECT_EQ(session_dir(good), data() / good);
  }
}

TEST_F(SessionsTest, NewSessionWithoutArgumentsHasTenKeys) {
  Json s = new_session();
  EXPECT_EQ(keys(s), (std::vector<std::string>{"id", "title", "created", "duration", "status", "speakers", "segments",
                                               "error", "glossary", "attendees"}));
  // Ten lower-case hexadecimal digits. The removal of leftover folders relies on this form too: it
  // leaves ABCDEF0123 alone.
  EXPECT_TRUE(std::regex_match(s["id"].get<std::string>(), std::regex("[0-9a-f]{10}")));
  EXPECT_TRUE(std::regex_match(s["created"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));
  EXPECT_TRUE(std::regex_match(s["title"].get<std::string>(),
                               std::regex(R"(Recording [A-Z][a-z]{2} \d\d, (0[1-9]|1[0-2]):\d\d (AM|PM))")));
  // The type is checked apart from the value, since a comparison with 0 can also hold for 0.0.
  EXPECT_TRUE(s["duration"].is_number_integer());
  EXPECT_EQ(s["duration"], 0);
  EXPECT_EQ(s["status"], "processing");
  EXPECT_EQ(s["speakers"], Json::object());
  EXPECT_EQ(s["segments"], Json::array());
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_EQ(s["glossary"], Json::array());
  // The returned record is already on file when new_session() returns, with nothing added or
  // changed by the reading.
  EXPECT_EQ(load(s["id"]), s);
  EXPECT_NE(new_session()["id"], s["id"]);
}

TEST_F(SessionsTest, TitleAndCreatedFromTheGivenTime) {
  // 14:07 turns into 02:07 PM in the title but stays 14:07:09 in created. The last two values, 999
  // and 4, show up in neither text.
  LocalTime t{2026, 3, 5, 14, 7, 9, 999, 4};
  Json s = new_session(std::nullopt, t);
  EXPECT_EQ(s["title"], "Recording Mar 05, 02:07 PM");
  EXPECT_EQ(s["created"], "2026-03-05T14:07:09");
  // An empty title counts as none given and gets the default one.
  EXPECT_EQ(new_session("", t)["title"], "Recording Mar 05, 02:07 PM");
  EXPECT_EQ(new_session("Board meeting", t)["title"], "Board meeting");
}

TEST_F(SessionsTest, DefaultTitleUsesTwelveHourClock) {
  // The edges are hour 0, shown as 12 AM, and hour 12, shown as 12 PM. Later hours lose twelve, so
  // 14 becomes 02, and day, hour and minute are padded to two digits.
  struct Case {
    int month, day, hour, minute;
    const char* want;
  } cases[] = {
      {1, 1, 0, 0, "Recording Jan 01, 12:00 AM"},   {12, 31, 12, 0, "Recording Dec 31, 12:00 PM"},
      {3, 5, 14, 7, "Recording Mar 05, 02:07 PM"},  {9, 10, 11, 59, "Recording Sep 10, 11:59 AM"},
      {6, 15, 23, 59, "Recording Jun 15, 11:59 PM"}, {5, 9, 1, 5, "Recording May 09, 01:05 AM"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(default_title(LocalTime{2026, c.month, c.day, c.hour, c.minute, 0, 0, 0}), c.want);
}

TEST_F(SessionsTest, TermListsComeFromSettingsUnlessGiven) {
  // Commas and semicolons both separate terms, and blanks and line ends around a term go. Of two
  // spellings that differ only in case the first is kept, so three entries become Kubernetes and
  // Helm.
  save_settings({{"next_glossary", "Kubernetes; kubernetes,  Helm \n"}, {"next_attendees", "Ana, Bo"}});
  Json plain = new_session();
  EXPECT_EQ(plain["glossary"], Json({"Kubernetes", "Helm"}));
  EXPECT_EQ(plain["attendees"], Json({"Ana", "Bo"}));

  // An empty list given here is still a given list: glossary stays empty although the settings
  // hold two terms.
  Json extra = {{"group", "g1"}, {"part", 2}, {"offset", 3600.0}, {"glossary", Json::array()}, {"attendees", {"Cy"}}};
  Json part = new_session("p", std::nullopt, extra);
  // A key that a new record already has keeps its place when extra overrides it, so glossary and
  // attendees stay ninth and tenth. New keys follow in the order given.
  EXPECT_EQ(keys(part), (std::vector<std::string>{"id", "title", "created", "duration", "status", "speakers",
                                                  "segments", "error", "glossary", "attendees", "group", "part",
                                                  "offset"}));
  EXPECT_EQ(part["glossary"], Json::array());
  EXPECT_EQ(part["attendees"], Json({"Cy"}));
  EXPECT_EQ(part["offset"], 3600.0);

  Json replaced = new_session("r", std::nullopt, {{"status", "done"}, {"note", 1}});
  // status is still the fifth key after its value was replaced, and the added note goes last.
  EXPECT_EQ(keys(replaced)[4], "status");
  EXPECT_EQ(replaced["status"], "done");
  EXPECT_EQ(keys(replaced).back(), "note");
}

TEST_F(SessionsTest, LoadTellsMissingFromBroken) {
  EXPECT_THROW(load("0123456789"), SessionNotFound);
  // A folder without its record counts as missing, just like no folder at all.
  std::filesystem::create_directory(data() / "0123456789");
  EXPECT_THROW(load("0123456789"), SessionNotFound);
  // A record that is there but holds no record is unreadable, not missing.
  const std::string broken[] = {"{\"id\": ", "{\"id\": \"caf\xE9\"}", "", "[1, 2]", "null", "\"x\"", "3"};
  // The texts cover JSON that breaks off, a lone byte E9 that is not UTF-8, an empty file, and
  // valid JSON whose top level is not an object.
  for (const std::string& text : broken) {
    put_text("0123456789", text);
    EXPECT_THROW(load("0123456789"), SessionUnreadable) << text;
    // The step would accept any record, so the throw has to come from the reading. The damaged
    // text must stay byte for byte, or whatever could be recovered from it would be lost.
    EXPECT_THROW(update("0123456789", [](Json&) { return true; }), SessionUnreadable) << text;
    EXPECT_EQ(read_text(data() / "0123456789" / "session.json"), text);
  }
  // A file that cannot be read is a file-system error.
  std::filesystem::remove(data() / "0123456789" / "session.json");
  // A folder in the record's place cannot be read as a file even by root, whereas removing read
  // permission would not stop root.
  std::filesystem::create_directory(data() / "0123456789" / "session.json");
  EXPECT_THROW(load("0123456789"), std::system_error);
}

TEST_F(SessionsTest, SaveWritesAtomicallyAndNeverRecreatesTheFolder) {
  Json s = new_session();
  std::string sid = s["id"];
  s["title"] = "caf\xC3\xA9";
  save(sid, s);
  EXPECT_EQ(read_text(data() / sid / "session.json"), json_file_text(s));
  // Once the save is done, its temporary file must be gone from beside the record.
  EXPECT_FALSE(testing::temporary_beside(data() / sid / "session.json"));

  // A save that arrives after the session was deleted has to fail. Creating the folder anew would
  // bring the deleted session back into the list.
  std::filesystem::remove_all(data() / sid);
  EXPECT_THROW(save(sid, s), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(data() / sid));
}

TEST_F(SessionsTest, RecordsWithNonFiniteNumbersStayListedAndReadable) {
  Json made = new_session();
  const std::string sid = made["id"];
  // Standard JSON has no form for NaN or infinity, so the store must write one that its own reader
  // takes back. Otherwise a single such number would make the whole record unreadable.
  made["duration"] = std::nan("");
  made["segments"] = Json::array({Json{{"start", -std::numeric_limits<double>::infinity()}, {"text", "x"}}});
  save(sid, made);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{sid});
  EXPECT_TRUE(std::isnan(list_sessions()[0]["duration"].get<double>()));
  // Compared as text because NaN is unequal to itself, which would make two identical records
  // differ.
  EXPECT_EQ(json_file_text(load(sid)), json_file_text(made));
  EXPECT_TRUE(log_events("session_unreadable").empty());
}

TEST_F(SessionsTest, UpdateChangesOnlyWhatItsStepSets) {
  Json made = new_session(std::string("Old"));
  const std::string sid = made["id"];
  // Concurrent updates of different keys never undo each other.
  std::vector<std::thread> threads;
  // Each thread sets its own key, k0 to k7, to 0 up to 19. An update writes the whole record back,
  // so unless reading and writing happen under one lock, a thread could restore an older value of
  // another's key. A final 19 in all eight shows that no last write was undone.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&sid, i] {
      for (int n = 0; n < 20; ++n)
        update(sid, [i, n](Json& r) {
          r["k" + std::to_string(i)] = n;
          return true;
        });
    });
  for (auto& t : threads) t.join();
  Json now = load(sid);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(now["k" + std::to_string(i)], 19) << i;
  EXPECT_EQ(now["title"], "Old");

  // false leaves the file as it was; a throw writes nothing.
  const std::string before = read_text(session_dir(sid) / "session.json");
  // The returned record is the one the step worked on, so it shows the new title although false
  // kept it from being written.
  Json seen = update(sid, [](Json& r) {
    r["title"] = "Not saved";
    return false;
  });
  EXPECT_EQ(seen["title"], "Not saved");
  // The step's exception reaches the caller unchanged in type, and the half-made change to the
  // record is dropped.
  EXPECT_THROW(update(sid,
                      [](Json& r) -> bool {
                        r["title"] = "Half";
                        throw std::runtime_error("stop");
                      }),
               std::runtime_error);
  EXPECT_EQ(read_text(session_dir(sid) / "session.json"), before);
  // An accepting step does not create a missing session, and a malformed id is refused here as in
  // load().
  EXPECT_THROW(update("0000000000", [](Json&) { return true; }), SessionNotFound);
  EXPECT_THROW(update("../x", [](Json&) { return true; }), SessionNotFound);
}

// The job process writes records too: updates from two processes at once
// never undo each other.
TEST_F(SessionsTest, UpdatesFromTwoProcessesNeverUndoEachOther) {
  const std::string sid = new_session(std::string("Shared"))["id"];
  // The value is read and raised within one step, so every lost update leaves the final count
  // below 200. A key not yet present counts as 0.
  auto count = [&sid](const char* key) {
    for (int n = 0; n < 200; ++n)
      update(sid, [key](Json& r) {
        r[key] = r.value(key, 0) + 1;
        return true;
      });
  };
  // After fork() each process has its own copy of ordinary memory, so a mutex kept there would not
  // hold the other one back. The exclusion has to work across processes.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 0;
    // An exception must not leave this block in the child, or it would climb into a second copy of
    // the test runner.
    try {
      count("child");
    } catch (...) {
      status = 1;
    }
    // Ends the child at once, without running exit handlers or flushing output buffers copied from
    // the parent. The exit status is all that it reports.
    _exit(status);
  }
  count("parent");
  int status = 0;
  // The counts are final only when the child has ended, so the record is loaded after this wait.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Json now = load(sid);
  EXPECT_EQ(now["child"], 200);
  EXPECT_EQ(now["parent"], 200);
}

TEST_F(SessionsTest, RevisionFollowsTheFileWhoeverWritesIt) {
  Json made = new_session(std::string("Rev"));
  const std::string sid = made["id"];
  const fs::path file = session_dir(sid) / "session.json";
  const std::string first = load_revised(sid).revision;
  // The revision can be worked out from the file's text alone, with no counter kept in the record
  // or in memory.
  EXPECT_EQ(first, revision_of(read_text(file)));
  EXPECT_EQ(first.front(), '"');  // an entity tag as HTTP quotes it
  EXPECT_EQ(first.back(), '"');

  // Every writer changes it: save(), update(), and a file replaced from outside.
  Json r = load(sid);
  r["status"] = "done";
  save(sid, r);
  const std::string saved = load_revised(sid).revision;
  EXPECT_NE(saved, first);
  RevisedRecord updated = update_revised(sid, [](Json& rec, const std::string&) {
    rec["title"] = "Renamed";
    return true;
  });
  EXPECT_NE(updated.revision, saved);
  EXPECT_EQ(updated.revision, load_revised(sid).revision) << "the revision returned is the one written";
  // A trailing blank leaves the record equal but the bytes different, so the revision has to
  // follow the text and not the parsed values.
  write_text(file, read_text(file) + " ");
  EXPECT_NE(load_revised(sid).revision, updated.revision);

  // Equal bytes, equal revision; a one-byte change anywhere, another one.
  const std::string text = read_text(file);
  EXPECT_EQ(revision_of(text), revision_of(std::string(text)));
  // Flips the lowest bit of the first, the middle and the last byte. The text is not parsed here,
  // so it need not remain valid JSON.
  for (size_t at : {size_t{0}, text.size() / 2, text.size() - 1}) {
    std::string other = text;
    other[at] ^= 1;
    EXPECT_NE(revision_of(other), revision_of(text)) << at;
  }

  // The change sees the revision on disk now; refusing (a throw) writes nothing.
  const std::string now = load_revised(sid).revision;
  std::string seen;
  // The step is handed the revision of the file it is about to change. A caller can compare it
  // there with the one it last saw and throw if they differ, with no other update slipping in
  // between.
  EXPECT_THROW(update_revised(sid,
                              [&](Json& rec, const std::string& revision) -> bool {
                                seen = revision;
                                rec["title"] = "Refused";
                                throw std::runtime_error("stale");
                              }),
               std::runtime_error);
  EXPECT_EQ(seen, now);
  EXPECT_EQ(load_revised(sid).revision, now);
  // Nothing is written on false, so the revision returned is still that of the file as it was.
  EXPECT_EQ(update_revised(sid, [](Json&, const std::string&) { return false; }).revision, now);
}

TEST_F(SessionsTest, ListSummarisesNewestFirst) {
  put("aaaa", record("aaaa", "2026-01-01T09:00:00"));
  Json with_part = record("bbbb", "2026-01-02T09:00:00");
  with_part["group"] = "g";
  with_part["part"] = 2;
  with_part["offset"] = 60.0;
  with_part["segments"] = Json::array({{{"start", 0.0}, {"end", 1.0}, {"speaker", "S0"}, {"text", "hi"}}});
  put("bbbb", with_part);
  // The folder name and the id differ on purpose. At 10:00 this record is newer than aaaa at 09:00
  // the same day, so it comes second.
  put("cccc", record("other-id", "2026-01-01T10:00:00"));
  // Folders without a session.json must be passed over quietly, with neither a row nor a log line.
  std::filesystem::create_directories(data() / "logs");
  std::filesystem::create_directories(data() / "recordings");

  Json list = list_sessions();
  ASSERT_EQ(list.size(), 3u);
  // The segments put into the record are absent here: a summary leaves the transcript out.
  EXPECT_EQ(keys(list[0]),
            (std::vector<std::string>{"id", "title", "created", "duration", "status", "group", "part", "offset"}));
  EXPECT_EQ(list[0], Json({{"id", "bbbb"}, {"title", "t bbbb"}, {"created", "2026-01-02T09:00:00"},
                           {"duration", 1.5}, {"status", "done"}, {"group", "g"}, {"part", 2}, {"offset", 60.0}}));
  EXPECT_EQ(list[1]["id"], "other-id");  // the record's own id, not the folder's name
  // aaaa belongs to no group, and its three values read as null instead of some default such as 0.
  EXPECT_TRUE(list[2]["group"].is_null());
  EXPECT_TRUE(list[2]["part"].is_null());
  EXPECT_TRUE(list[2]["offset"].is_null());
  EXPECT_TRUE(log_events("session_unreadable").empty());
}

TEST_F(SessionsTest, EqualTimesKeepFolderListingOrder) {
  // Six records share one time, so sorting by time must not reshuffle them. newest is written last
  // and still has to come first.
  for (const char* id : {"k1", "k2", "k3", "k4", "k5", "k6"}) put(id, record(id, "2026-01-01T09:00:00"));
  put("newest", record("newest", "2026-02-01T09:00:00"));
  std::vector<std::string> want = {"newest"};
  for (auto& name : listing_order())
    if (name != "newest" && name != "logs") want.push_back(name);
  EXPECT_EQ(listed_ids(), want);
}

TEST_F(SessionsTest, UnreadableRecordsAreSkippedAndLoggedAtEveryListing) {
  put("good", record("good", "2026-01-01T09:00:00"));
  put_text("badjson", "{\"id\": \"x\",");
  put_text("badutf8", "{\"id\": \"caf\xE9\"}");
  put_text("notobject", "[1, 2]");
  // A leading dot does not hide a session from the listing. Its time is an hour before that of
  // good, so it comes second.
  put(".hidden", record("hidden", "2026-01-01T08:00:00"));
  std::filesystem::create_directories(data() / "isdir" / "session.json");

  // The log adds up over the rounds: four bad records give 4 entries after the first listing and 8
  // after the second. A listing that kept quiet about failures it had already met would stay at 4.
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"good", "hidden"}));
    std::multiset<std::string> sids;
    for (auto& e : log_events("session_unreadable")) {
      sids.insert(e["sid"]);
      EXPECT_EQ(e["lvl"], "error");
      // Here session.json is a folder, which fails as a file-system error, so the prefix is not
      // expected.
      if (e["sid"] != "isdir") {
        EXPECT_TRUE(e["error"].get<std::string>().starts_with("SessionUnreadable: ")) << e;
      }
    }
    for (const char* name : {"badjson", "badutf8", "notobject", "isdir"})
      EXPECT_EQ(sids.count(name), static_cast<size_t>(round)) << name;
    EXPECT_EQ(sids.size(), 4u * round);
  }
}

// A damaged record's log line says where the text breaks off and how, but
// quotes none of the transcript.
TEST_F(SessionsTest, DamagedRecordsAreLoggedWithoutTheirText) {
  Json r = record("cut", "2026-01-01T09:00:00");
  r["segments"] = Json::array({Json{{"start", 0.0}, {"text", "The password is hunter2 for the vault"}}});
  std::string text = json_file_text(r);
  // Cuts the file just after the seven letters of hunter2, inside a string that is never closed. A
  // parser message that quotes what it read last would carry these words into the log.
  put_text("cut", text.substr(0, text.find("hunter2") + 7));
  // A parser that calls itself once per level could run out of stack on 100000 levels, so a depth
  // limit has to refuse the text first.
  put_text("deep", std::string(100000, '[') + std::string(100000, ']'));

  EXPECT_TRUE(listed_ids().empty());
  // The raw log is searched, not single fields, so that the words would be found wherever they had
  // slipped in.
  std::string log = read_text(data() / "logs" / "engine.log");
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("password"), std::string::npos) << log;
  auto lines = log_events("session_unreadable");
  ASSERT_EQ(lines.size(), 2u);
  for (const Json& line : lines) {
    const std::string error = line["error"];
    if (line["sid"] == "cut") EXPECT_NE(error.find("missing closing quote"), std::string::npos) << error;
    else EXPECT_NE(error.find("nesting deeper than"), std::string::npos) << error;
    EXPECT_NE(error.find("at line "), std::string::npos) << error;
  }
  // The exception's own text must not quote the record either, since a caller may log or show it.
  for (const char* sid : {"cut", "deep"}) {
    try {
      load(sid);
      ADD_FAILURE() << sid;
    } catch (const SessionUnreadable& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
}

// Session folders named like ids in the data folder.
std::set<std::string> id_folders(const std::filesystem::path& data) {
  // Ten characters is the length of an id. That is enough here, as the caller only compares the
  // set before with the set after.
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(data))
    if (e.path().filename().string().size() == 10) out.insert(e.path().filename().string());
  return out;
}

TEST_F(SessionsTest, AFailedCreationLeavesNoFolder) {
  // A lone byte E9 is not UTF-8, so the record has no JSON text. Comparing the folders holds
  // whether creation fails before making one or removes it afterwards.
  const std::set<std::string> before = id_folders(data());
  EXPECT_THROW(new_session(std::nullopt, std::nullopt, Json{{"group", "caf\xE9"}}), std::invalid_argument);
  EXPECT_THROW(new_session("caf\xE9"), std::invalid_argument);
  EXPECT_EQ(id_folders(data()), before);
}

// At start, folders that a cut-off creation or deletion left without their
// record go; everything else stays.
TEST_F(SessionsTest, LeftoverFoldersAreRemovedAtStart) {
  std::filesystem::create_directories(data() / "0123456789");                      // creation cut off
  write_text(data() / "abcdef0123" / "audio.wav", "RIFF");                         // deletion cut off
  write_text(data() / "ABCDEF0123" / "notes.txt", "not a session id");             // not our name
  // This name also has ten characters and its folder has no record, so the length of a name alone
  // must not decide what is removed.
  write_text(data() / "recordings" / "part-1.wav", "RIFF");                         // the host's
  write_text(data() / "fedcba9876", "a file, not a folder");
  std::string kept = new_session("kept")["id"];
  std::string cut = new_session("cut copy")["id"];
  // The session still has its record, so it stays, and so does the unfinished copy in it.
  write_text(session_dir(cut) / "audio.wav.tmp", "RIFF part");                     // copy cut off
  remove_leftover_folders();
  for (const char* gone : {"0123456789", "abcdef0123"}) EXPECT_FALSE(std::filesystem::exists(data() / gone)) << gone;
  for (const std::string& stays : {std::string("ABCDEF0123/notes.txt"), std::string("recordings/part-1.wav"),
                                   std::string("fedcba9876"), kept + "/session.json", cut + "/audio.wav.tmp"})
    EXPECT_TRUE(std::filesystem::exists(data() / stays)) << stays;
  // A multiset, so that a folder logged twice would show up as a difference.
  std::multiset<std::string> removed;
  for (const Json& e : log_events("session_leftover_removed")) removed.insert(e["sid"]);
  EXPECT_EQ(removed, (std::multiset<std::string>{"0123456789", "abcdef0123"}));
}

TEST_F(SessionsTest, RecordWithoutCreatedIsListedLast) {
  // Having no created must not drop the record or fail the listing; it sorts after the one that
  // has a time.
  put("a", Json{{"id", "a"}, {"status", "done"}});
  put("b", record("b", "2026-01-01T09:00:00"));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "a"}));
}

// The listing remembers what it read; every kind of change must show.
TEST_F(SessionsTest, ListingSeesEveryChange) {
  Json s = new_session("first");
  std::string sid = s["id"];
  // Lists afresh at each call. A session that is not listed gives "(missing)", so its
  // disappearance can be compared like a title.
  auto title = [&] {
    for (auto& x : list_sessions())
      if (x["id"] == sid) return x["title"].get<std::string>();
    return std::string("(missing)");
  };
  auto file = data() / sid / "session.json";
  EXPECT_EQ(title(), "first");

  s["title"] = "other";  // same length, written through save
  save(sid, s);
  EXPECT_EQ(title(), "other");

  s["title"] = "third";  // in place, same size, time stamps put back
  // With size and modification time as before, the change time remains as a sign of the write: the
  // system moves it on, and utimensat() cannot set it.
  struct stat before {};
  stat(file.c_str(), &before);
  {
    // Opening for reading and writing does not truncate, so the same file is overwritten byte for
    // byte. This needs a text of equal length, as third and other give. The block closes the
    // stream before the times are put back, since a later flush would alter them.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f << json_file_text(s);
  }
  timespec times[2] = {before.st_atim, before.st_mtim};
  utimensat(AT_FDCWD, file.c_str(), times, 0);
  EXPECT_EQ(title(), "third");

  put_text(sid, "{broken");
  EXPECT_EQ(title(), "(missing)");
  // The failed reading must not be remembered once the file is whole again.
  put(sid, s);
  EXPECT_EQ(title(), "third");
  std::filesystem::remove_all(data() / sid);
  EXPECT_EQ(title(), "(missing)");
}

// The list's figures change with every change a listing would show, and
// only then; they name the sessions being transcribed.
TEST_F(SessionsTest, ListFiguresChangeWithEveryListedChange) {
  Json s = new_session("first");
  std::string sid = s["id"];
  auto file = data() / sid / "session.json";
  // Run in this order on one session: each change starts from what the previous one left, and the
  // removal comes last because the writes need the folder.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a save", [&] { s["title"] = "other"; save(sid, s); }},
      {"a write in place of the same size, time put back", [&] {
         struct stat before {};
         stat(file.c_str(), &before);
         s["title"] = "third";
         {
           std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
           f << json_file_text(s);
         }
         timespec times[2] = {before.st_atim, before.st_mtim};
         utimensat(AT_FDCWD, file.c_str(), times, 0);
       }},
      {"a new session", [&] { new_session("second"); }},
      {"a removed session", [&] { std::filesystem::remove_all(data() / sid); }},
  };
  ListFigures last = list_figures();
  EXPECT_EQ(last.processing, std::vector<std::string>{sid});  // new sessions wait for their job
  for (const auto& [name, change] : changes) {
    change();
    ListFigures now = list_figures();
    EXPECT_NE(now.revision, last.revision) << name;
    // Without a change in between, a second call must give the same revision; otherwise a client
    // that polls it would reload the list for nothing.
    EXPECT_EQ(list_figures().revision, now.revision) << name << ": unchanged since";
    last = now;
  }
  // The first session has been removed, which leaves the second, still waiting for its job.
  EXPECT_EQ(last.processing.size(), 1u);
}

// Writes of equal size that follow each other within one tick of the file
// clock, each followed by a listing, through save and in place.
TEST_F(SessionsTest, ListingSeesRapidWritesOfEqualSize) {
  Json s = new_session("t000");
  std::string sid = s["id"];
  auto file = data() / sid / "session.json";
  // Odd rounds go through save(), even ones overwrite in place. The titles t001 to t200 all have
  // four characters, so the size gives no hint of a change.
  for (int i = 1; i <= 200; ++i) {
    char title[8];
    std::snprintf(title, sizeof title, "t%03d", i);
    s["title"] = title;
    if (i % 2) {
      save(sid, s);
    } else {
      std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
      f << json_file_text(s);
    }
    // Two writes within one tick can carry the same time stamp, so a remembered entry cannot be
    // trusted on size and time alone while its file is this fresh.
    Json list = list_sessions();
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0]["title"], title) << "write " << i;
  }
}

// Records already settled when first listed: each change of the same size
// with the modification time put back must still show, whether made in
// place or by renaming a new file over the record.
TEST_F(SessionsTest, ListingSeesChangesToLongUnchangedFiles) {
  Json in_place = new_session("aaaa");
  Json renamed = new_session("cccc");
  // Lets both files grow more than two seconds old, so that their time stamps lie clearly before
  // the first listing.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto titles = [&] {
    std::map<std::string, std::string> out;
    for (auto& x : list_sessions()) out[x["id"]] = x["title"];
    return std::make_pair(out[in_place["id"]], out[renamed["id"]]);
  };
  EXPECT_EQ(titles(), std::make_pair(std::string("aaaa"), std::string("cccc")));
  // The second listing may answer from memory what the first one read. The changes below must get
  // past that memory.
  EXPECT_EQ(titles(), std::make_pair(std::string("aaaa"), std::string("cccc")));

  auto file = [&](const Json& s) { return data() / s["id"].get<std::string>() / "session.json"; };
  auto put_back_time = [](const std::filesystem::path& f, const struct stat& before) {
    timespec times[2] = {before.st_atim, before.st_mtim};
    utimensat(AT_FDCWD, f.c_str(), times, 0);
  };
  struct stat before {};
  stat(file(in_place).c_str(), &before);
  in_place["title"] = "bbbb";
  {
    std::fstream f(file(in_place), std::ios::in | std::ios::out | std::ios::binary);
    f << json_file_text(in_place);
  }
  put_back_time(file(in_place), before);

  stat(file(renamed).c_str(), &before);
  renamed["title"] = "dddd";
  const auto replacement = file(renamed).string() + ".new";
  // The new file gets the old modification time before the rename, so from its first moment under
  // the final name it matches the old one in size and time. It is a different file, though, with
  // its own inode.
  write_text(replacement, json_file_text(renamed));
  put_back_time(replacement, before);
  std::filesystem::rename(replacement, file(renamed));

  EXPECT_EQ(titles(), std::make_pair(std::string("bbbb"), std::string("dddd")));
}

}  // namespace
}  // namespace velatone::engine
