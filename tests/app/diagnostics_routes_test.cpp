// Page events reaching the activity log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/service.h"
#include "service_fixture.h"

namespace velatone::app {
namespace {

// Posts a page event and hands back what it added to the activity log, so that cases can compare
// whole lines. The count taken before and after proves that one request writes one line, which
// also means that nothing else may log in between.
class DiagRoute : public testing::ServiceTest {
 protected:
  // The one line the event wrote, without its time.
  Json post(const std::string& body, const std::string& type = "application/json") {
    size_t before = log_lines().size();
    auto r = client().Post("/api/diag/event", body, type);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << body;
    EXPECT_EQ(r->body, R"({"ok":true})");
    auto lines = log_lines();
    EXPECT_EQ(lines.size(), before + 1) << body;
    Json line = lines.back();
    // The time differs from run to run and would defeat an exact comparison.
    line.erase("t");
    return line;
  }
};

// A body that is empty, unparsable or null still logs a default event. Level and source fall back
// to info and ui unless the value is accepted as written: "warn" passes, "WARN" does not. Among
// the extra fields, numbers, booleans and null are kept, while lists and objects are dropped.
TEST_F(DiagRoute, Events) {
  struct Case {
    std::string body;
    Json line;
  };
  // Longer than the 60 characters that an event name may keep.
  const std::string ev100(100, 'e');
  const std::vector<Case> cases = {
      {"", Json{{"lvl", "info"}, {"src", "ui"}, {"ev", "event"}}},
      {"not json", Json{{"lvl", "info"}, {"src", "ui"}, {"ev", "event"}}},
      {"null", Json{{"lvl", "info"}, {"src", "ui"}, {"ev", "event"}}},
      {R"({"ev": ")" + ev100 + "\"}", Json{{"lvl", "info"}, {"src", "ui"}, {"ev", ev100.substr(0, 60)}}},
      {R"({"ev": 42})", Json{{"lvl", "info"}, {"src", "ui"}, {"ev", "42"}}},
      {R"({"ev": "mic", "level": "warn", "src": "native"})", Json{{"lvl", "warn"}, {"src", "native"}, {"ev", "mic"}}},
      {R"({"ev": "x", "level": "WARN", "src": "engine"})", Json{{"lvl", "info"}, {"src", "ui"}, {"ev", "x"}}},
      {R"({"ev": "x", "level": "debug"})", Json{{"lvl", "info"}, {"src", "ui"}, {"ev", "x"}}},
      {R"({"ev": "f", "fields": {"n": 1.5, "b": true, "z": null, "a": [1], "o": {}}})",
       Json{{"lvl", "info"}, {"src", "ui"}, {"ev", "f"}, {"n", 1.5}, {"b", true}, {"z", nullptr}}},
      // Fields that would pose as the line's own level or source are dropped.
      {R"({"ev": "f", "fields": {"level": "error", "src": "engine", "event": "boom", "k": 1}})",
       Json{{"lvl", "info"}, {"src", "ui"}, {"ev", "f"}, {"k", 1}}},
      // "lvl" and "ev" replace those keys of the line in place.
      {R"({"ev": "f", "fields": {"lvl": "zzz", "ev": "other"}})", Json{{"lvl", "zzz"}, {"src", "ui"}, {"ev", "other"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(post(c.body), c.line) << c.body;
}

// Field names are cut to 40 characters and text values to 2000, and the home folder at the start
// of a path becomes "~".
TEST_F(DiagRoute, LongValuesAreCutAndHomePathsScrubbed) {
  const std::string home = getenv("HOME") ? getenv("HOME") : "/root";
  Json body = {{"ev", "cut"},
               {"fields", {{std::string(50, 'k'), std::string(5000, 'v')}, {"path", home + "/Music/call.wav"}}}};
  Json line = post(body.dump());
  EXPECT_EQ(line[std::string(40, 'k')], std::string(2000, 'v'));
  EXPECT_EQ(line["path"], "~/Music/call.wav");
}

// Unlike unparsable text, JSON of the wrong shape is an error: the body must be an object, and so
// must its fields.
TEST_F(DiagRoute, Refusals) {
  auto status = [&](const std::string& body) {
    return client().Post("/api/diag/event", body, "application/json")->status;
  };
  EXPECT_EQ(status(R"({"fields": "text"})"), 500);
  EXPECT_EQ(status(R"({"fields": [1]})"), 500);
  EXPECT_EQ(status("[1]"), 500);
  EXPECT_EQ(status(R"("text")"), 500);
  // The wrapping adds ten characters to the filler, so the body is just over the cap.
  EXPECT_EQ(status("{\"ev\": \"" + std::string(DIAG_BODY_CAP, 'x') + "\"}"), 413);
  // Only the four bodies answered with 500 are logged as failures; the oversized one is not.
  EXPECT_EQ(log_events("request_failed").size(), 4u);
  // The first four bodies name no event, so had one been accepted it would appear under the
  // default name "event".
  EXPECT_EQ(log_events("event").size(), 0u);
}

}  // namespace
}  // namespace velatone::app

namespace velatone::app {
namespace {

class SupportRoute : public testing::ServiceTest {};

TEST_F(SupportRoute, ArchiveWithItsHeaders) {
  // A report needs no input: an empty body must give an archive just as a filled one does.
  for (const std::string body : {std::string(""), std::string(R"({"note": "It broke.", "client": {"app": "1.0"}})")}) {
    testing::RawReply r = raw("POST", "/api/support/report", "Content-Type: application/json\r\n", body);
    ASSERT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.header("Content-Type"), "application/zip");
    const std::string id = r.header("X-Report-Id");
    // "VT-" and six more characters.
    ASSERT_EQ(id.size(), 9u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(id.rfind("VT-", 0), 0u);
    const std::string disposition = r.header("Content-Disposition");
    EXPECT_EQ(disposition.rfind("attachment; filename=\"", 0), 0u) << disposition;
    // The file name must end in the same id as the header, so that a saved archive can be traced
    // to its report.
    EXPECT_NE(disposition.find(id + ".zip\""), std::string::npos) << disposition;
    // Zip archives begin with these two letters.
    EXPECT_EQ(r.body.substr(0, 2), "PK");
  }
  EXPECT_EQ(client().Post("/api/support/report", "[1]", "application/json")->status, 500);
  // Only the headers are sent, declaring one byte more than the cap. The refusal has to come from
  // the declared length, since no body ever follows.
  testing::Connection c(port());
  c.send("POST /api/support/report HTTP/1.1\r\nHost: " + host() +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(SUPPORT_BODY_CAP + 1) +
         "\r\n\r\n");
  EXPECT_EQ(c.reply().status, 413);
}

}  // namespace
}  // namespace velatone::app
