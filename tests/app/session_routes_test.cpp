// The session routes over loopback: list, read, edit, delete, re-transcribe,
// audio with ranges and validators, exports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>

#include "app/routes.h"
#include "engine/store/engine.h"
#include "engine/store/jobs.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "service_fixture.h"
#include "support/wait.h"

namespace velatone::app {
namespace {

using namespace std::chrono_literals;
using testing::RawReply;
using testing::write_text;

// Drives the session routes over a loopback connection and checks each outcome against the engine
// itself. A test stores records with make_session, sends requests through client() or raw(), then
// compares the replies with what engine::load, the file's bytes or the event log show. The job
// callback is replaced by one that notes its options and saves nothing, so a session queued by a
// route keeps the state the route gave it. A job's progress is kept apart from the record, so
// tests set or drop it by hand where they need a job in view.
class SessionRoutes : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Jobs only note their options; sessions stay as the routes leave them.
    engine::set_process_job([this](const std::string& sid, const Json& options) {
      // The callback may run on another thread than the test's, so it adds to the list under the
      // same lock that jobs() reads it with.
      std::lock_guard lock(m_);
      jobs_.push_back({sid, options});
    });
  }
  // A session in status `status` with two transcript lines.
  std::string make_session(const std::string& title, const std::string& status = "done") {
    Json r = engine::new_session(title);
    std::string sid = r["id"];
    r["status"] = status;
    r["duration"] = 12.5;
    r["speakers"] = Json{{"S0", "Speaker 1"}};
    // Both lines name S0, the one key of the speakers map, so a renamed speaker applies to the
    // whole transcript.
    r["segments"] = Json::parse(R"([{"start": 0.0, "end": 2.0, "speaker": "S0", "text": "Hello."},
                                    {"start": 2.5, "end": 4.0, "speaker": "S0", "text": "Bye."}])");
    engine::save(sid, r);
    return sid;
  }
  // Returns the jobs noted so far, once no listed session has progress any more. It looks up to
  // 500 times with 5 ms between, about 2.5 s, then returns what is there. A test that reports
  // progress by hand and does not drop it makes this wait run to its end.
  std::vector<std::pair<std::string, Json>> jobs() {
    for (int i = 0; i < 500; ++i) {
      bool busy = false;
      // Waiting on progress rather than on the number of noted jobs also serves tests that expect
      // no job at all: the wait ends at once and the list is empty.
      for (const Json& s : engine::list_sessions())
        if (!engine::get_progress(s["id"]).is_null()) busy = true;
      if (!busy) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(m_);
    // The copy is made while the lock is still held, so the caller can read it freely while later
    // jobs are noted.
    return jobs_;
  }
  // Returns the parsed body of a 200 and a null Json for any other status. A wrong status is noted
  // as a failure but does not stop the test, so a caller that reads on sees null.
  Json get_json(const std::string& path, int status = 200) {
    auto r = client().Get(path);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, status) << path;
    return r->status == 200 ? Json::parse(r->body) : Json();
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, Json>> jobs_;
};

// A listed item carries progress by its state: a finished session has no such key, a processing
// one without a job has the key with null, and one with a job has the job's record.
TEST_F(SessionRoutes, ListAndProgress) {
  EXPECT_EQ(get_json("/api/sessions"), Json::array());
  std::string done = make_session("Done");
  std::string orphan = make_session("Processing without a job", "processing");
  std::string waiting = make_session("Waiting", "processing");
  // This gives the session a progress record without queueing a job, so its stage stays as set for
  // the checks below.
  engine::detail::report(waiting, {.stage = "Waiting"});
  Json list = get_json("/api/sessions");
  ASSERT_EQ(list.size(), 3u);
  for (const Json& item : list) {
    if (item["id"] == done) {
      EXPECT_FALSE(item.contains("progress"));
    } else if (item["id"] == orphan) {
      // The key must be there and be null. Checking only for null would not tell this case from
      // the finished session's missing key.
      EXPECT_TRUE(item.contains("progress"));
      EXPECT_TRUE(item["progress"].is_null());
    } else {
      EXPECT_EQ(item["progress"]["stage"], "Waiting");
    }
  }
  EXPECT_EQ(get_json("/api/sessions/" + waiting + "/progress")["stage"], "Waiting");
  // Unlike the other session routes, the progress route has no 404 for an id it does not know: it
  // answers 200 with null, also for ids that are no plain name.
  for (const char* sid : {"0123456789", "..", "%00", "nope"}) {
    auto r = client().Get(std::string("/api/sessions/") + sid + "/progress");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << sid;
    EXPECT_EQ(r->body, "null") << sid;
  }
  // No job runs here that would end this progress, so the test drops what it reported.
  engine::detail::drop_progress(waiting);
}

TEST_F(SessionRoutes, UnknownSessionsAre404OnEveryRoute) {
  // A folder beside the data folder must never be reached through ".." or an encoded slash.
  write_text(data().parent_path() / "session.json", "{}");
  // The encoded ids matter as much as the plain ones: "%2e%2e" decodes to ".." and "a%2Fb" to
  // "a/b", so a check made on the undecoded text alone would let them through to the file system.
  for (const std::string sid : {"0123456789", ".", "..", "%2e%2e", "a%2Fb", "%00"}) {
    const std::string base = "/api/sessions/" + sid;
    EXPECT_EQ(raw("GET", base).status, 404) << sid;
    EXPECT_EQ(raw("GET", base + "/audio").status, 404) << sid;
    EXPECT_EQ(raw("GET", base + "/export/txt").status, 404) << sid;
    EXPECT_EQ(raw("DELETE", base).status, 404) << sid;
    EXPECT_EQ(raw("POST", base + "/retranscribe").status, 404) << sid;
    // Refused before the body is looked at.
    EXPECT_EQ(raw("PUT", base, "Content-Type: text/plain\r\n", "not json").status, 404) << sid;
  }
  // An unknown session is an ordinary answer, so none of these requests may appear in the log as a
  // failure.
  EXPECT_TRUE(log_events("request_failed").empty());
  // The file lies outside the data folder, so the test removes it itself. The form taking an error
  // code does not throw if the removal fails.
  std::error_code ec;
  std::filesystem::remove(data().parent_path() / "session.json", ec);
}

// A session whose folder exists but whose record cannot be parsed is a failure, not an unknown
// session. Deleting it is refused too and leaves the folder in place, and each of the two requests
// logs one failure.
TEST_F(SessionRoutes, UnreadableRecordIs500) {
  std::string sid = make_session("Broken");
  write_text(engine::session_dir(sid) / "session.json", "{not json");
  EXPECT_EQ(raw("GET", "/api/sessions/" + sid).status, 500);
  EXPECT_EQ(raw("DELETE", "/api/sessions/" + sid).status, 500);
  EXPECT_TRUE(std::filesystem::exists(engine::session_dir(sid)));
  EXPECT_EQ(log_events("request_failed").size(), 2u);
}

TEST_F(SessionRoutes, GetReturnsTheStoredRecord) {
  std::string sid = make_session("Kept");
  EXPECT_EQ(get_json("/api/sessions/" + sid), engine::load(sid));
}

TEST_F(SessionRoutes, PutChangesOnlyTheNamedKeys) {
  std::string sid = make_session("Before");
  Json before = engine::load(sid);
  auto put = [&](const std::string& body, const std::string& type = "application/json") {
    return client().Put("/api/sessions/" + sid, body, type);
  };
  ASSERT_EQ(put(R"({"title": "After", "unknown": 1})")->body, R"({"ok":true})");
  Json after = engine::load(sid);
  // The expected record is the earlier one with only its title changed, so a stored "unknown" key
  // or any other altered value makes the comparison fail.
  before["title"] = "After";
  EXPECT_EQ(after, before);

  // Glossary text is split at semicolons, commas and line breaks, and blanks around a term are
  // cut. "acme" repeats "Acme" but for its case and is dropped, which leaves three terms. A null
  // attendees value is stored as an empty list.
  put(R"({"glossary": "Acme; acme , Widget\nGizmo", "attendees": null, "summary": {"text": "S"}})");
  after = engine::load(sid);
  EXPECT_EQ(after["glossary"], Json::array({"Acme", "Widget", "Gizmo"}));
  EXPECT_EQ(after["attendees"], Json::array());
  EXPECT_EQ(after["summary"], Json({{"text", "S"}}));
  EXPECT_EQ(after.items().begin().key(), "id");  // keys keep their places, new ones come last
  EXPECT_EQ((--after.end()).key(), "summary");

  // These bodies are valid JSON but no usable edit. The last one pairs a good title with a bad
  // glossary, so the title check at the end of the test shows that an edit is saved whole or not
  // at all.
  for (const char* bad : {"[]", "null", "\"x\"", R"({"title": "No", "glossary": 5})"}) {
    auto r = put(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << bad;
  }
  // Text that does not parse is the client's error, 400, and another content type is 415. Both
  // differ from the 500 for JSON that parses but cannot be applied.
  EXPECT_EQ(put("{", "application/json")->status, 400);
  EXPECT_EQ(put("{}", "text/plain")->status, 415);
  EXPECT_EQ(engine::load(sid)["title"], "After");
}

// A line time no export can show is refused with the whole edit: the
// exports keep working.
TEST_F(SessionRoutes, PutRefusesLineTimesTheExportsCannotShow) {
  std::string sid = make_session("Before");
  const Json before = engine::load(sid);
  // A number past the double range is no JSON the strict reading takes
  // (the client-error reply); a finite one past the bound is the route's
  // failure reply.
  const std::vector<std::pair<const char*, int>> cases = {
      {R"("start": 1e400, "end": 2)", 400}, {R"("start": 1, "end": -1e400)", 400}, {R"("start": 1e16, "end": 2)", 500}};
  // A double ends near 1.8e308, so 1e400 fails while the body is read and gives 400. 1e16 is an
  // ordinary double that passes the parser and is refused only by the route's own bound, with 500.
  // Each body also carries a new title, so an unchanged record proves that nothing of the edit was
  // kept.
  for (const auto& [times, status] : cases) {
    const std::string body = std::string(R"({"title": "After", "segments": [{)") + times +
                             R"(, "speaker": "S0", "text": "Hi"}]})";
    auto r = client().Put("/api/sessions/" + sid, body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << body;
    EXPECT_EQ(engine::load(sid), before) << body;
  }
  // 1e6 is within the bound, and a line may end at the moment it starts. The export afterwards
  // shows that what the edit accepts can also be written out.
  auto r = client().Put("/api/sessions/" + sid,
                        R"({"segments": [{"start": 1e6, "end": 1e6, "speaker": "S0", "text": "Hi"}]})",
                        "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(client().Get("/api/sessions/" + sid + "/export/txt")->status, 200);
}

TEST_F(SessionRoutes, PutKeepsWhatAJobSavedMeanwhile) {
  // The job's final save lands between the page's load and its edit: the
  // edit changes the title only.
  std::string sid = make_session("Part", "processing");
  Json job_result = engine::load(sid);
  job_result["status"] = "done";
  job_result["segments"] = Json::array();
  engine::save(sid, job_result);
  client().Put("/api/sessions/" + sid, R"({"title": "Renamed"})", "application/json");
  // Status "done" proves that the edit was applied to the record as stored at that time and did
  // not write back the "processing" state the page had loaded.
  Json r = engine::load(sid);
  EXPECT_EQ(r["status"], "done");
  EXPECT_EQ(r["title"], "Renamed");
}

TEST_F(SessionRoutes, RecordIsServedWithItsRevision) {
  std::string sid = make_session("Tagged");
  const std::string path = "/api/sessions/" + sid;
  RawReply first = raw("GET", path);
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header("ETag");
  // The header is the engine's revision as it stands, quotes included, so the same text can be
  // sent back in If-None-Match or If-Match.
  EXPECT_EQ(tag, engine::load_revised(sid).revision);
  EXPECT_EQ(Json::parse(first.body), engine::load(sid)) << "the body is the record as stored, nothing added";

  // Asked with the revision it has, the page gets 304 and no body; with another, the record.
  RawReply same = raw("GET", path, "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.header("ETag"), tag);
  EXPECT_EQ(raw("GET", path, "If-None-Match: \"other\"\r\n").status, 200);

  // A job's save changes it, and so does an edit, whose reply names the new one.
  Json r = engine::load(sid);
  r["status"] = "error";
  engine::save(sid, r);
  const std::string after_job = raw("GET", path).header("ETag");
  EXPECT_NE(after_job, tag);
  const std::string body = R"({"title": "Next"})";
  RawReply edit = raw("PUT", path, "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                      body);
  ASSERT_EQ(edit.status, 200);
  EXPECT_NE(edit.header("ETag"), after_job);
  // The edit's reply names the revision a read would give now, so a page can make its next edit on
  // it without loading the record again.
  EXPECT_EQ(edit.header("ETag"), raw("GET", path).header("ETag"));
}

TEST_F(SessionRoutes, PutWithIfMatchIsSavedOnlyOntoThatRevision) {
  struct Case {
    std::string name;
    std::string if_match;  // "$" stands for the current revision, "-" for no header
    int status;
  };
  const std::vector<Case> cases = {
      {"no If-Match: saved whatever changed meanwhile", "-", 200},
      {"the current revision", "$", 200},
      {"any revision", "*", 200},
      {"a list holding the current one", "\"0000000000000000-1\", $", 200},
      {"a list with empty items", " , $ ,", 200},
      {"an older revision", "\"0000000000000000-1\"", 412},
      {"the current one as a weak tag", "W/$", 412},
      // Refused as no revision at all, never taken as "save whatever". (An
      // empty value never reaches the routes: the HTTP framework drops the
      // header line, and the page never sends one.)
      {"only blanks and commas", " , ", 400},
      {"the current one unquoted", "#", 400},
      {"an unclosed tag", "\"0000000000000000-1", 400},
      {"a tag and a word", "$, latest", 400},
  };
  for (const Case& c : cases) {
    std::string sid = make_session("Before");
    // Changed elsewhere after the page read it.
    engine::update(sid, [](Json& r) {
      // This change moves the revision on and leaves a mark in a key the edit does not name. The
      // mark must still be there after each edit that is saved.
      r["segments"][1]["text"] = "Changed elsewhere.";
      return true;
    });
    const std::string current = engine::load_revised(sid).revision;
    std::string header = c.if_match;
    // Only the first "$" is replaced, so a case can hold at most one. It becomes the whole tag
    // with its quotes.
    if (auto at = header.find('$'); at != std::string::npos) header.replace(at, 1, current);
    // Taking size - 2 characters from position 1 cuts the first and last one, the quotes, so this
    // case sends the right revision in the wrong form.
    if (auto at = header.find('#'); at != std::string::npos) header.replace(at, 1, current.substr(1, current.size() - 2));
    // Comparing the file's bytes rather than the parsed record also shows a save that wrote the
    // same values again in another form.
    const std::string bytes_before = testing::read_text(engine::session_dir(sid) / "session.json");
    const std::string body = R"({"title": "After"})";
    RawReply r = raw("PUT", "/api/sessions/" + sid,
                     (header == "-" ? "" : "If-Match: " + header + "\r\n") +
                         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
                     body);
    EXPECT_EQ(r.status, c.status) << c.name;
    const std::string bytes_after = testing::read_text(engine::session_dir(sid) / "session.json");
    // If-Match compares tags strongly, so a weak tag matches nothing, even when its text is the
    // current revision. It ends in 412 like an older one, and the reply's ETag tells the page what
    // to read next.
    if (c.status == 412) {
      EXPECT_EQ(bytes_after, bytes_before) << c.name << ": nothing saved";
      EXPECT_EQ(r.header("ETag"), current) << c.name << ": the reply names the revision to read";
    } else if (c.status == 400) {
      EXPECT_EQ(bytes_after, bytes_before) << c.name << ": nothing saved";
      EXPECT_EQ(Json::parse(r.body)["error"], "The edit names no revision it was made on; it was not saved.") << c.name;
    } else {
      Json rec = engine::load(sid);
      EXPECT_EQ(rec["title"], "After") << c.name;
      EXPECT_EQ(rec["segments"][1]["text"], "Changed elsewhere.") << c.name << ": only the named key changed";
      EXPECT_EQ(r.header("ETag"), engine::load_revised(sid).revision) << c.name;
    }
  }
  EXPECT_TRUE(log_events("request_failed").empty()) << "a refusal is no failure";
}

// From the moment a session is queued until its job saves the result, an
// edit of what the result replaces is refused with nothing saved; other
// edits are saved.
TEST_F(SessionRoutes, EditsOfWhatAJobReplacesAreRefusedWhileItRuns) {
  const std::string lines = R"("segments": [{"start": 0.0, "end": 2.0, "speaker": "S0", "text": "Mine."}])";
  struct Case {
    std::string body;
    int status;
  };
  // An edit is refused as soon as it names segments or speakers, even with null or next to a title
  // that could be saved alone. Title, glossary and summary are not what the job replaces, so they
  // go through.
  const std::vector<Case> cases = {
      {"{" + lines + "}", 409},
      {R"({"speakers": {"S0": "Ana"}})", 409},
      {R"({"title": "Mine", )" + lines + "}", 409},
      {R"({"speakers": null})", 409},
      {R"({"title": "Mine"})", 200},
      {R"({"glossary": "Acme", "summary": {"text": "S"}})", 200},
  };
  std::string sid = make_session("Queued");
  // The job set by the fixture saves no result, so the session stays as the route queued it and
  // all the cases below meet it in that state.
  ASSERT_EQ(client().Post("/api/sessions/" + sid + "/retranscribe", "{}", "application/json")->status, 200);
  auto put = [&](const std::string& body, const std::string& if_match) {
    return raw("PUT", "/api/sessions/" + sid,
               "If-Match: " + if_match + "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n",
               body);
  };
  for (const Case& c : cases) {
    const std::string before = testing::read_text(engine::session_dir(sid) / "session.json");
    // The revision is read anew for each case because the saved edits move it on. With a current
    // one sent, a refusal can only come from the running transcription and not from a stale tag.
    RawReply r = put(c.body, engine::load_revised(sid).revision);  // a current If-Match
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 409) {
      EXPECT_EQ(Json::parse(r.body)["error"], "The session is being transcribed; your change was not saved") << c.body;
      EXPECT_EQ(testing::read_text(engine::session_dir(sid) / "session.json"), before) << c.body << ": nothing saved";
    }
  }
  // The job's result is saved: the same edits are saved again.
  engine::update(sid, [](Json& r) {
    // This plays the part of the job's final save. The status alone ends the refusal, as the loop
    // below sends the same bodies again and expects each to be saved.
    r["status"] = "done";
    return true;
  });
  for (const Case& c : cases) EXPECT_EQ(put(c.body, engine::load_revised(sid).revision).status, 200) << c.body;
  EXPECT_EQ(engine::load(sid)["segments"][0]["text"], "Mine.");
  EXPECT_TRUE(log_events("request_failed").empty()) << "a refusal is no failure";
}

// While a session's transcript waits for free space, a re-transcription is
// refused as an edit of a session being transcribed is, with the hold's
// text: nothing is saved, nothing queued, and the hold stays. An edit of
// what the waiting transcript replaces says it waits for space; other edits
// are saved.
TEST_F(SessionRoutes, WhileItsTranscriptWaitsForSpace) {
  const std::string sid = make_session("Held", "processing");
  const std::filesystem::path record = engine::session_dir(sid) / "session.json";
  // The finished result, with an empty transcript, is set aside and not written to the record. The
  // record therefore still has its two lines, which the size check at the end relies on.
  engine::wait_for_space(sid, Json::object(), {{"status", "done"}, {"segments", Json::array()}});
  const std::string before = testing::read_text(record);
  // One body asks for nothing and the other names a new glossary. The unchanged bytes below show
  // that the refusal comes before any option is stored.
  for (const char* body : {"", R"({"num_speakers": 2, "glossary": "Acme"})"}) {
    auto r = client().Post("/api/sessions/" + sid + "/retranscribe", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << body;
    EXPECT_EQ(Json::parse(r->body), Json({{"error", engine::no_room_message()}})) << body;
  }
  EXPECT_EQ(testing::read_text(record), before);
  EXPECT_TRUE(log_events("retranscribe").empty());
  EXPECT_EQ(engine::held_for_space(sid), engine::no_room_message());
  EXPECT_EQ(engine::get_progress(sid)["held"], engine::no_room_message());

  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      {R"({"segments": []})", 409},
      {R"({"speakers": {"S0": "Ana"}})", 409},
      {R"({"title": "Mine"})", 200},
  };
  for (const Case& c : cases) {
    auto r = client().Put("/api/sessions/" + sid, c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    if (c.status == 409)
      EXPECT_EQ(Json::parse(r->body)["error"],
                "The session's transcript is waiting for free space to be saved; your change was not saved")
          << c.body;
  }
  EXPECT_EQ(engine::load(sid)["title"], "Mine");
  // Two lines are left, so neither the refused edit with an empty list nor the held result reached
  // the record.
  EXPECT_EQ(engine::load(sid)["segments"].size(), 2u);
  EXPECT_TRUE(log_events("request_failed").empty()) << "a refusal is no failure";
}

// A 304 comes from the revision kept with the file's figures; any change of
// the file, by the engine or behind its back, in place or replaced, with the
// same size and even its old modification time put back, shows.
TEST_F(SessionRoutes, KeptRevisionFollowsEveryChangeOfTheFile) {
  std::string sid = make_session("Kept");
  const std::string path = "/api/sessions/" + sid;
  const std::filesystem::path file = engine::session_dir(sid) / "session.json";
  auto age = [&] {  // written long ago: the kept revision is trusted
    // The two entries are the access time and the modification time. Both get the same fixed
    // value, so each call to age() leaves the same modification time behind.
    timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  };
  // Gives the file's text with one word exchanged and writes nothing. The size stays the same only
  // because the words used are equally long: "Hello.", "Howdy." and "Hiya!." have six characters
  // each.
  auto same_size = [&](const std::string& from, const std::string& to) {
    std::string text = testing::read_text(file);
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  age();
  std::string tag = raw("GET", path).header("ETag");
  ASSERT_EQ(raw("GET", path, "If-None-Match: " + tag + "\r\n").status, 304);
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"replaced, same size", [&] { write_text(file, same_size("Hello.", "Howdy.")); }},
      {"in place, same size, old time", [&] {
         // Opening for reading and writing does not empty the file or replace it. That keeps it
         // the same file and lets same_size still read the old text within this statement, at
         // whose end the stream is closed and its text written out.
         std::ofstream(file, std::ios::in | std::ios::out) << same_size("Howdy.", "Hiya!.");
         // This must follow the write, which sets a new modification time. With the old time back
         // and the size equal, neither of those two figures gives the change away.
         age();
       }},
      {"saved by the engine", [&] {
         engine::update(sid, [](Json& r) {
           r["title"] = "Kepx";
           return true;
         });
       }},
  };
  // The order is fixed: each change starts from the text the one before left, and is asked about
  // with the tag that was current until then.
  for (const auto& [name, change] : changes) {
    change();
    RawReply r = raw("GET", path, "If-None-Match: " + tag + "\r\n");
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(Json::parse(r.body), engine::load(sid)) << name;
    EXPECT_NE(r.header("ETag"), tag) << name;
    EXPECT_EQ(r.header("ETag"), engine::revision_of(testing::read_text(file))) << name;
    tag = r.header("ETag");
    // The new revision must be found unchanged when asked for again, so the next change is tested
    // against a tag that has just given a 304.
    EXPECT_EQ(raw("GET", path, "If-None-Match: " + tag + "\r\n").status, 304) << name;
  }
  ASSERT_EQ(client().Delete(path)->status, 200);
  EXPECT_EQ(raw("GET", path, "If-None-Match: " + tag + "\r\n").status, 404);
}

TEST_F(SessionRoutes, ListIsServedWithItsRevision) {
  std::string sid = make_session("Listed");
  std::string waiting = make_session("Waiting", "processing");
  engine::detail::report(waiting, {.stage = "Waiting"});
  RawReply first = raw("GET", "/api/sessions");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.header("ETag");
  EXPECT_TRUE(tag.starts_with("W/\"")) << tag;  // replies under it differ in their jobs' running time
  EXPECT_EQ(raw("GET", "/api/sessions").header("ETag"), tag);  // the same list names the same revision
  RawReply same = raw("GET", "/api/sessions", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  // A title, a job's progress and a new session each change it.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a title", [&] { client().Put("/api/sessions/" + sid, R"({"title": "Renamed"})", "application/json"); }},
      {"a job's progress", [&] { engine::detail::report(waiting, {.stage = "Transcribing"}); }},
      {"a new session", [&] { make_session("New"); }},
  };
  // Each change is compared with the revision just before it. Comparing all of them with the first
  // tag would not notice a later change that went unseen.
  std::string last = tag;
  for (const auto& [name, change] : changes) {
    change();
    RawReply r = raw("GET", "/api/sessions", "If-None-Match: " + last + "\r\n");
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_NE(r.header("ETag"), last) << name;
    last = r.header("ETag");
  }
  engine::detail::drop_progress(waiting);
}

// While jobs wait and run, the list's revision follows what the list shows
// of them, not their running time: a page that asks again a few seconds
// later, with nothing shown changed, gets 304; a change of stage, whole
// per cent, queue place, minutes left, a failure or a hold names a new one.
TEST_F(SessionRoutes, ListRevisionFollowsWhatItShowsOfJobs) {
  const std::string running = make_session("Running", "processing");
  const std::string waiting = make_session("Waiting", "processing");
  engine::detail::report(waiting, {.stage = "Waiting"});
  engine::detail::report(running, {.stage = "Transcribing", .pct = 12.3, .eta = 600.0, .log = "Transcribing 1 min"});
  // Asks for the list and returns the status with the reply's ETag. An empty argument sends no
  // If-None-Match, which fetches the current tag whatever was known before.
  auto tag = [&](const std::string& known) {
    RawReply r = raw("GET", "/api/sessions", known.empty() ? "" : "If-None-Match: " + known + "\r\n");
    return std::make_pair(r.status, r.header("ETag"));
  };
  auto running_for = [&] { return engine::get_progress(running)["elapsed"].get<long long>(); };
  // Records just written are named by their content until their files'
  // figures settle (two seconds), and by those figures from then on.
  ASSERT_TRUE(testing::wait_until([&] { return running_for() >= 3; }, 30s));
  // The tag is taken only now, with at least three seconds run, so that the two-second settling of
  // the files cannot change it between this request and the next.
  std::string last = tag("").second;
  const long long before = running_for();
  ASSERT_TRUE(testing::wait_until([&] { return running_for() >= before + 2; }, 30s));
  EXPECT_EQ(tag(last).first, 304) << "the running time alone changed";

  using engine::Report;
  // Each report sets one field and leaves the others as they were, so the cases build on each
  // other. The per cent is rounded: 12.3 and 12.4 both show as 12, while 12.6 shows as 13. For the
  // time left, 600 s and 599 s are both about 10 min, 480 s is 8 min, and 59 s and 20 s are both
  // under a minute.
  struct Case {
    const char* name;
    std::string sid;
    Report report;
    bool shown;
  } cases[] = {
      {"a log line", running, {.log = "Listening for 2 names and 0 terms"}, false},
      {"a tenth of a per cent", running, {.pct = 12.4}, false},
      {"a second less to go, still about 10 min", running, {.eta = 599.0}, false},
      {"the whole per cent", running, {.pct = 12.6}, true},
      {"the minutes left", running, {.eta = 480.0}, true},
      {"under a minute left", running, {.eta = 59.0}, true},
      {"fewer seconds, still under a minute", running, {.eta = 20.0}, false},
      {"the stage", running, {.stage = "Checking who said each line"}, true},
      {"the queue's stage", waiting, {.stage = "Transcribing"}, true},
  };
  for (const Case& c : cases) {
    engine::detail::report(c.sid, c.report);
    const auto [status, now] = tag(last);
    EXPECT_EQ(status, c.shown ? 200 : 304) << c.name;
    if (c.shown) EXPECT_NE(now, last) << c.name;
    // The known tag moves on only when a new list was sent, as it would in a page. A 304 leaves
    // it, so the next case is still measured from the last list shown.
    if (status == 200) last = now;
  }
  engine::detail::fail_progress(running, "The transcription stopped");
  EXPECT_EQ(tag(last).first, 200) << "a failure";
  // The tag is fetched anew after each step, so the hold and the dropped record below are each
  // compared with the state directly before them.
  last = tag("").second;
  engine::detail::hold_progress(waiting, "No room", "No room to save");
  EXPECT_EQ(tag(last).first, 200) << "a hold";
  last = tag("").second;
  engine::detail::drop_progress(running);
  EXPECT_EQ(tag(last).first, 200) << "a job record gone";
  // The reply itself still carries each job's whole record.
  for (const Json& item : Json::parse(raw("GET", "/api/sessions").body))
    if (item["id"] == waiting) EXPECT_TRUE(item["progress"].contains("elapsed")) << item.dump();
  engine::detail::drop_progress(waiting);
}

// Each listing looks at every record once: an unreadable one is logged
// once per request, whether the list is sent or found unchanged.
TEST_F(SessionRoutes, EachListingLogsAnUnreadableRecordOnce) {
  make_session("Readable");
  std::string broken = make_session("Broken");
  write_text(engine::session_dir(broken) / "session.json", "{not json");
  RawReply first = raw("GET", "/api/sessions");
  ASSERT_EQ(first.status, 200);
  // The broken session is left out of the list and does not fail the request.
  EXPECT_EQ(Json::parse(first.body).size(), 1u);
  EXPECT_EQ(log_events("session_unreadable").size(), 1u);
  const std::string tag = first.header("ETag");
  // To know that the list is unchanged the server still has to look at the records, so a 304 logs
  // the broken one again. The count goes up by one with each of the three requests.
  EXPECT_EQ(raw("GET", "/api/sessions", "If-None-Match: " + tag + "\r\n").status, 304);
  EXPECT_EQ(log_events("session_unreadable").size(), 2u);
  EXPECT_EQ(raw("GET", "/api/sessions", "If-None-Match: \"zz\"\r\n").status, 200);
  auto events = log_events("session_unreadable");
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e["sid"], broken);
}

// A reply names one revision however the request's stale one was handled.
TEST_F(SessionRoutes, AStaleRevisionGetsOneETag) {
  std::string sid = make_session("Tagged");
  // The list and a single record are both covered, as the list's tag is weak and the record's is
  // strong. The stale values include a list that mixes both kinds.
  for (const std::string path : {std::string("/api/sessions"), "/api/sessions/" + sid}) {
    const std::string fresh = raw("GET", path).header("ETag");
    for (const char* stale : {"\"zz\"", "W/\"zz\", \"yy\""}) {
      RawReply r = raw("GET", path, std::string("If-None-Match: ") + stale + "\r\n");
      EXPECT_EQ(r.status, 200) << path << " " << stale;
      // The headers are counted because looking one up by name would not show a second one.
      // Setting the tag both when the stale revision is compared and when the reply is written
      // would give two.
      EXPECT_EQ(r.headers.count("ETag"), 1u) << path << " " << stale;
      EXPECT_EQ(r.headers.count("Cache-Control"), 1u) << path << " " << stale;
      EXPECT_EQ(r.header("ETag"), fresh) << path << " " << stale;
    }
  }
}

TEST_F(SessionRoutes, SpeakerNamesGoToTheRecordingsOtherParts) {
  std::string first = make_session("First"), second = make_session("Second"), alone = make_session("Alone");
  // Two sessions become parts 1 and 2 of one group, while the third gets no group. The part number
  // is copied into the lambda under its own name.
  for (auto [sid, part] : {std::pair{first, 1}, std::pair{second, 2}})
    engine::update(sid, [part = part](Json& r) {
      r["group"] = "g";
      r["part"] = part;
      r["offset"] = 0.0;
      return true;
    });
  // An edit that names no speakers must leave the other part alone, so the second session still
  // has its first name here.
  client().Put("/api/sessions/" + first, R"({"title": "Still the first"})", "application/json");
  EXPECT_EQ(engine::load(second)["speakers"]["S0"], "Speaker 1");
  client().Put("/api/sessions/" + first, R"({"speakers": {"S0": "Ana"}})", "application/json");
  EXPECT_EQ(engine::load(second)["speakers"]["S0"], "Ana");
  // This session uses the same key S0 but belongs to no group, so its new name must not reach the
  // grouped parts, which keep "Ana".
  client().Put("/api/sessions/" + alone, R"({"speakers": {"S0": "Bo"}})", "application/json");
  EXPECT_EQ(engine::load(second)["speakers"]["S0"], "Ana");
}

// Only the first delete finds a session. The second gets 404 and adds no line to the log, so
// exactly one deletion is recorded.
TEST_F(SessionRoutes, DeleteTwice) {
  std::string sid = make_session("Gone");
  EXPECT_EQ(client().Delete("/api/sessions/" + sid)->body, R"({"ok":true})");
  EXPECT_FALSE(std::filesystem::exists(engine::session_dir(sid)));
  EXPECT_EQ(client().Delete("/api/sessions/" + sid)->status, 404);
  auto lines = log_events("session_deleted");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["sid"], sid);
}

TEST_F(SessionRoutes, Retranscribe) {
  struct Case {
    std::string body;
    Json glossary;      // stored afterwards
    Json num_speakers;  // passed to the job
    Json sensitivity;
  };
  // An empty body, text that is no JSON and an empty list all count as no options. "vocabulary"
  // stands in for the glossary only when that is empty. A count may be a number or text with
  // blanks around it: 2.9 is cut to 2, " 4 " becomes 4, and 0 is passed on as null.
  const std::vector<Case> cases = {
      {"", Json::array({"Old"}), nullptr, nullptr},
      {"not json", Json::array({"Old"}), nullptr, nullptr},
      {"[]", Json::array({"Old"}), nullptr, nullptr},
      {R"({"vocabulary": "Acme", "glossary": ""})", Json::array({"Acme"}), nullptr, nullptr},
      {R"({"vocabulary": "Acme", "glossary": "Widget"})", Json::array({"Widget"}), nullptr, nullptr},
      {R"({"num_speakers": "3", "sensitivity": "more"})", Json::array({"Old"}), 3, "more"},
      {R"({"num_speakers": 2.9})", Json::array({"Old"}), 2, nullptr},
      {R"({"num_speakers": 0})", Json::array({"Old"}), nullptr, nullptr},
      {R"({"num_speakers": " 4 "})", Json::array({"Old"}), 4, nullptr},
  };
  for (const Case& c : cases) {
    std::string sid = make_session("Again");
    // Starting from a failed session shows that queueing it again clears the old error as well as
    // setting the status.
    engine::update(sid, [](Json& r) {
      r["glossary"] = Json::array({"Old"});
      r["status"] = "error";
      r["error"] = "It failed.";
      return true;
    });
    auto r = client().Post("/api/sessions/" + sid + "/retranscribe", c.body, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << c.body;
    Json rec = engine::load(sid);
    EXPECT_EQ(rec["status"], "processing") << c.body;
    EXPECT_TRUE(rec["error"].is_null()) << c.body;
    EXPECT_EQ(rec["glossary"], c.glossary) << c.body;
    // jobs() waits for the queue to empty in each round, so the last entry belongs to the session
    // just posted.
    auto queued = jobs();
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.back().first, sid);
    EXPECT_EQ(queued.back().second["num_speakers"], c.num_speakers) << c.body;
    EXPECT_EQ(queued.back().second["sensitivity"], c.sensitivity) << c.body;
  }
  EXPECT_EQ(log_events("retranscribe").size(), cases.size());
}

TEST_F(SessionRoutes, RetranscribeRefusesABadCountWithNothingSaved) {
  // The limits of the lenient reading of counts: a fraction is cut when it is a number but refused
  // as the text "2.5". 5000 and 1e300 are too large, and lists or words are no count. The
  // attendees value and the bare string fail in the same way.
  for (const char* body : {R"({"num_speakers": "three"})", R"({"num_speakers": "2.5"})", R"({"num_speakers": 5000})",
                           R"({"num_speakers": 1e300})", R"({"num_speakers": [2]})", R"({"attendees": 7})", "\"x\""}) {
    std::string sid = make_session("Kept");
    Json before = engine::load(sid);
    auto r = client().Post("/api/sessions/" + sid + "/retranscribe", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << body;
    EXPECT_EQ(engine::load(sid), before) << body;
  }
  // The refusal comes before the queue as well as before the save, so over all these bodies no job
  // was noted and no event logged.
  EXPECT_TRUE(jobs().empty());
  EXPECT_TRUE(log_events("retranscribe").empty());
}

// Adds a session with a 1000-byte audio file whose content is known, so each reply can be compared
// with the exact slice it should hold.
class AudioRoute : public SessionRoutes {
 protected:
  void SetUp() override {
    SessionRoutes::SetUp();
    sid = make_session("Audio");
    // The pattern repeats only every 251 bytes, so a slice that starts slightly off differs from
    // the expected one. Offset 990, for example, holds 990 - 3 * 251 = 237.
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 251);
    write_text(engine::session_dir(sid) / "audio.wav", bytes);
    path = "/api/sessions/" + sid + "/audio";
  }
  std::string sid, bytes, path;
};

TEST_F(AudioRoute, Ranges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    size_t first, length;
  };
  // The last byte is 999. An end past it is cut back, so 500-5000 gives 500 bytes, and "-10" means
  // the last ten, from 990. Several ranges at once are answered with the whole file. A start at
  // 1000 or later, or a suffix of zero bytes, selects nothing and gives 416 with the file's size.
  const std::vector<Case> cases = {
      {"", 200, "", 0, 1000},
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=0-1,5-9", 200, "", 0, 1000},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5000-", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
  };
  for (const Case& c : cases) {
    RawReply r = raw("GET", path, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r.header("Content-Type"), "audio/wav") << c.range;
      EXPECT_EQ(r.body, bytes.substr(c.first, c.length)) << c.range;
    }
  }
}

TEST_F(AudioRoute, ValidatorsAndHead) {
  RawReply whole = raw("GET", path);
  const std::string etag = whole.header("ETag"), modified = whole.header("Last-Modified");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(raw("GET", path, "If-None-Match: " + etag + "\r\n").status, 304);
  EXPECT_EQ(raw("GET", path, "If-None-Match: \"other\"\r\n").status, 200);
  EXPECT_EQ(raw("GET", path, "If-Modified-Since: " + modified + "\r\n").status, 304);
  // The file was written after this date, so it counts as modified and is sent whole.
  EXPECT_EQ(raw("GET", path, "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n").status, 200);
  // A Range with a stale If-Range gets the whole file.
  EXPECT_EQ(raw("GET", path, "Range: bytes=0-9\r\nIf-Range: \"stale\"\r\n").status, 200);
  EXPECT_EQ(raw("GET", path, "Range: bytes=0-9\r\nIf-Range: " + etag + "\r\n").status, 206);
  // HEAD is sent over a connection of its own, as its reply announces a length but has no body to
  // read. The length and tag must be those a GET would give.
  testing::Connection c(port());
  c.send("HEAD " + path + " HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  RawReply head = c.reply(0, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "1000");
  EXPECT_EQ(head.header("ETag"), etag);
}

// The session itself exists, so its missing audio file is a failure that is logged, not a 404.
TEST_F(AudioRoute, MissingAudioIs500) {
  std::filesystem::remove(engine::session_dir(sid) / "audio.wav");
  EXPECT_EQ(raw("GET", path).status, 500);
  EXPECT_EQ(log_events("request_failed").size(), 1u);
}

TEST_F(SessionRoutes, ExportNamesAndTypes) {
  struct Case {
    std::string title, fmt, disposition, type;
  };
  // Characters unfit for a file name each become "_", so CR and LF give two, and a blank title
  // falls back to "transcript". A title outside ASCII is sent twice: as a plain form, where "½"
  // becomes "12" and "²" becomes "2", and percent-encoded as UTF-8 in filename*.
  const std::vector<Case> cases = {
      {"Q3: plan/budget", "txt", "attachment; filename=\"Q3_ plan_budget.txt\"", "text/plain; charset=utf-8"},
      {"   ", "txt", "attachment; filename=\"transcript.txt\"", "text/plain; charset=utf-8"},
      {"Board meeting", "professional", "attachment; filename=\"Board meeting - professional transcript.pdf\"",
       "application/pdf"},
      {"Line\r\nBreak\"Quote", "pdf", "attachment; filename=\"Line__Break_Quote.pdf\"", "application/pdf"},
      {"Café ½ ²", "txt", "attachment; filename=\"Cafe 12 2.txt\"; filename*=UTF-8''Caf%C3%A9%20%C2%BD%20%C2%B2.txt",
       "text/plain; charset=utf-8"},
      {"Plan", "docx", "attachment; filename=\"Plan.docx\"",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
  };
  for (const Case& c : cases) {
    std::string sid = make_session(c.title);
    RawReply r = raw("GET", "/api/sessions/" + sid + "/export/" + c.fmt);
    EXPECT_EQ(r.status, 200) << c.title;
    EXPECT_EQ(r.header("Content-Disposition"), c.disposition) << c.title;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.title;
    EXPECT_FALSE(r.body.empty());
  }
  std::string sid = make_session("Plan");
  // Format names are matched exactly, so "PDF" is as unknown as "html".
  EXPECT_EQ(raw("GET", "/api/sessions/" + sid + "/export/PDF").status, 404);
  EXPECT_EQ(raw("GET", "/api/sessions/" + sid + "/export/html").status, 404);
  auto lines = log_events("export");
  // The two refused formats add no line, so the log holds one export for each case above.
  ASSERT_EQ(lines.size(), cases.size());
  EXPECT_EQ(lines[0]["fmt"], "txt");
  // A record whose title is no text cannot be named: 500.
  engine::update(sid, [](Json& r) {
    r["title"] = 7;
    return true;
  });
  EXPECT_EQ(raw("GET", "/api/sessions/" + sid + "/export/txt").status, 500);
}

// A browser offers compressed encodings; every reply still goes out as it
// is, byte for byte what a client that offers none receives.
TEST_F(SessionRoutes, RepliesAreNeverCompressed) {
  const std::string sid = make_session("Plan");
  const std::string offer = "Accept-Encoding: gzip, deflate, br, zstd\r\n";
  for (const std::string& path : std::vector<std::string>{"/api/sessions", "/api/sessions/" + sid,
                                                          "/api/sessions/" + sid + "/export/txt", "/api/version",
                                                          "/no/such/path"}) {
    // The same request is made without and with the offer, so the two bodies can be compared
    // directly, for error replies as well.
    RawReply plain = raw("GET", path);
    RawReply offered = raw("GET", path, offer);
    EXPECT_EQ(offered.status, plain.status) << path;
    EXPECT_EQ(offered.header("Content-Encoding"), "") << path;
    EXPECT_EQ(offered.body, plain.body) << path;
    // Without this, two empty bodies would pass as equal.
    EXPECT_FALSE(offered.body.empty()) << path;
  }
  // Refused before the guard ran (a Range the library cannot parse).
  RawReply early = raw("GET", "/api/version", offer + "Range: bytes=9-2\r\n");
  EXPECT_EQ(early.header("Content-Encoding"), "");
}

}  // namespace
}  // namespace velatone::app
