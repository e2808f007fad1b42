// Settings, terms, legal documents, version, system check and the page.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "app/routes.h"
#include "engine/store/engine.h"
#include "engine/store/environment.h"
#include "engine/store/sessions.h"
#include "support/failing_writes.h"
#include "service_fixture.h"

namespace velatone::app {
namespace {

using testing::write_text;

// Drives the service's settings, terms, legal and page routes over HTTP and checks each result
// from outside: the reply itself, the settings the engine reads back, and the events in the
// activity log. Requests within one test share the same store and log, so later expectations build
// on earlier requests and the order of steps matters. The terms version is written out in the
// expected values, so a new version of the terms means changing them here. One helper insists on a
// successful JSON reply, while the other hands back the raw result so that refusals can be checked
// too.
class SettingsRoutes : public testing::ServiceTest {
 protected:
  // The content type is compared whole, so a reply that added a charset parameter would fail here.
  Json get(const std::string& path) {
    auto r = client().Get(path);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << path;
    return Json::parse(r->body);
  }
  httplib::Result put_settings(const std::string& body, const std::string& type = "application/json") {
    return client().Put("/api/settings", body, type);
  }
};

TEST_F(SettingsRoutes, TermsAcceptAndHideReminder) {
  EXPECT_EQ(get("/api/terms"), Json({{"version", "2026-10.6"}, {"accepted", false}, {"reminder", true}}));
  ASSERT_EQ(client().Post("/api/terms/accept")->body, R"({"ok":true})");
  EXPECT_EQ(get("/api/terms"), Json({{"version", "2026-10.6"}, {"accepted", true}, {"reminder", true}}));
  Json settings = engine::get_settings();
  EXPECT_EQ(settings["accepted_terms_version"], "2026-10.6");
  // Ten characters of date, the "T" at index 10 and eight of time make 19, which leaves no room
  // for fractions of a second or a zone.
  EXPECT_EQ(settings["accepted_at"].get<std::string>().size(), 19u);  // 2026-03-05T14:07:09
  EXPECT_EQ(settings["accepted_at"].get<std::string>()[10], 'T');
  ASSERT_EQ(client().Post("/api/terms/hide-reminder")->body, R"({"ok":true})");
  EXPECT_EQ(get("/api/terms"), Json({{"version", "2026-10.6"}, {"accepted", true}, {"reminder", false}}));
  EXPECT_EQ(engine::get_settings()["consent_reminder_hidden_for"], "2026-10.6");
  // A second acceptance logs again; hiding logs nothing.
  client().Post("/api/terms/accept");
  auto lines = log_events("terms_accepted");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["version"], "2026-10.6");
}

TEST_F(SettingsRoutes, OlderAcceptanceCountsAsNotAccepted) {
  // Both keys hold a value, but an older version's. The reply below therefore shows that each is
  // compared with the current version, not merely tested for being set.
  engine::save_settings(Json{{"accepted_terms_version", "2025-01.1"}, {"consent_reminder_hidden_for", "2025-01.1"}});
  EXPECT_EQ(get("/api/terms"), Json({{"version", "2026-10.6"}, {"accepted", false}, {"reminder", true}}));
}

TEST_F(SettingsRoutes, TermsRoutesWriteOnlyTheirOwnKeys) {
  // Two unrelated settings are stored first, so a terms route that replaced the settings instead
  // of merging into them would lose them.
  engine::save_settings(Json{{"language", "es"}, {"vocabulary", "Acme"}});
  client().Post("/api/terms/accept");
  client().Post("/api/terms/hide-reminder");
  Json s = engine::get_settings();
  EXPECT_EQ(s["language"], "es");
  EXPECT_EQ(s["vocabulary"], "Acme");
}

TEST_F(SettingsRoutes, PutSettingsSavesLogsAndReplies) {
  struct Case {
    std::string body;
    // An empty object means the event is still logged, but with no changed fields.
    Json logged;  // fields of "settings_changed"
  };
  // The rows run in order on one store, so a row's expected fields depend on those before it: the
  // fourth sets the language to "es", which is why the fifth reports no change. Free text such as
  // the glossary is logged only as "(changed)", while language and sensitivity are logged by
  // value. The terms keys and the unknown key are dropped without an error.
  const std::vector<Case> cases = {
      {"{}", Json::object()},
      {"null", Json::object()},
      {"[]", Json::object()},
      {R"({"language": "es", "accepted_terms_version": "9", "accepted_at": "x", "consent_reminder_hidden_for": "9"})",
       Json{{"language", "es"}}},
      {R"({"language": "es"})", Json::object()},  // unchanged: nothing logged
      {R"({"next_glossary": "Acme, Widget", "sensitivity": "more"})",
       Json{{"sensitivity", "more"}, {"next_glossary", "(changed)"}}},
      {R"({"next_glossary": "Acme, Widget"})", Json::object()},
      {R"({"vocabulary": "x", "next_attendees": "Ann", "no_such_setting": 1})",
       Json{{"vocabulary", "(changed)"}, {"next_attendees", "(changed)"}}},
  };
  size_t logged = 0;
  for (const Case& c : cases) {
    auto r = put_settings(c.body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << c.body;
    Json reply = Json::parse(r->body);
    EXPECT_EQ(reply.size(), 13u) << c.body;
    EXPECT_FALSE(reply.contains("no_such_setting"));
    EXPECT_EQ(reply, engine::get_settings()) << c.body;
    EXPECT_EQ(reply["accepted_terms_version"], "") << c.body;
    auto lines = log_events("settings_changed");
    // Every accepted save adds exactly one event, even one that changes nothing: after the third
    // row there are three events, all without fields.
    ASSERT_EQ(lines.size(), ++logged) << c.body;
    Json fields = lines.back();
    // Drops the keys every log line carries, so that the comparison is exact and an unexpected
    // extra field fails.
    for (const char* k : {"t", "lvl", "src", "ev"}) fields.erase(k);
    EXPECT_EQ(fields, c.logged) << c.body;
  }
  // The last row did not name the glossary, so its survival shows that a save merges into what is
  // stored.
  EXPECT_EQ(engine::get_settings()["next_glossary"], "Acme, Widget");
}

// For a language the engine does not know, the reply repeats what was sent while the next read
// gives "en". The equality of reply and stored settings checked in the test above thus holds for
// known values only.
TEST_F(SettingsRoutes, PutSettingsLanguageReadsBackAsTheEngineKnowsIt) {
  auto r = put_settings(R"({"language": "fr"})");
  EXPECT_EQ(Json::parse(r->body)["language"], "fr");
  EXPECT_EQ(get("/api/settings")["language"], "en");
}

TEST_F(SettingsRoutes, PutSettingsRefusals) {
  struct Case {
    std::string body, type;
    int status;
  };
  // A wrong media type gives 415 even with a good body, text that does not parse gives 400, and
  // JSON that parses but is no object gives 500. Null and the empty array are the exceptions,
  // accepted in the test above. The row with -Infinity puts a valid language first, so a partial
  // save would show.
  const std::vector<Case> cases = {
      {R"({"language": "es"})", "text/plain", 415},
      {"", "application/json", 400},
      {"{not json", "application/json", 400},
      {"{NaN: 1}", "application/json", 400},
      {R"({"language": "fr", -Infinity: 1})", "application/json", 400},
      {"\"text\"", "application/json", 500},
      {"[1]", "application/json", 500},
      {"true", "application/json", 500},
      {"3", "application/json", 500},
  };
  for (const Case& c : cases) {
    auto r = put_settings(c.body, c.type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
  }
  // Must come before the accepted requests below, since even an empty object logs an event.
  EXPECT_FALSE(std::filesystem::exists(data() / "settings.json"));
  EXPECT_TRUE(log_events("settings_changed").empty());
  // A JSON media type with parameters or a +json suffix is JSON.
  EXPECT_EQ(put_settings("{}", "application/json; charset=utf-8")->status, 200);
  EXPECT_EQ(put_settings("{}", "application/merge-patch+json")->status, 200);
}

// A full disk is named in the reply, with the folder that needs room, for
// a settings save and a session's save alike; what was there stays.
TEST_F(SettingsRoutes, AFullDiskIsNamed) {
  const std::string sid = engine::new_session(std::string("Kept"))["id"];
  const std::string full = "There is not enough free space in " + engine::env().data.string() + ".";
  struct Case {
    const char* name;
    const char* file;
    int error;
    // Held as a function so that the request is sent inside the loop, once the failure is in
    // place, and not while the table is built.
    std::function<httplib::Result()> request;
    std::string message;
  } cases[] = {
      {"settings", "settings.json.tmp", ENOSPC, [&] { return put_settings(R"({"language": "es"})"); }, full},
      {"session", "session.json.tmp", ENOSPC,
       [&] { return client().Put("/api/sessions/" + sid, R"({"title": "New"})", "application/json"); }, full},
      {"quota", "session.json.tmp", EDQUOT,
       [&] { return client().Put("/api/sessions/" + sid, R"({"title": "New"})", "application/json"); }, full},
      {"another failure", "session.json.tmp", EIO,
       [&] { return client().Put("/api/sessions/" + sid, R"({"title": "New"})", "application/json"); },
       SOMETHING_WENT_WRONG},
  };
  for (const Case& c : cases) {
    // Made anew for each row, before its request, with that row's file name and error number.
    testing::FailingWrites failing(c.file, c.error);
    auto r = c.request();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 500) << c.name;
    EXPECT_EQ(Json::parse(r->body), Json({{"error", c.message}})) << c.name;
  }
  EXPECT_EQ(engine::load(sid)["title"], "Kept");
  EXPECT_EQ(get("/api/settings")["language"], "en");
}

TEST_F(SettingsRoutes, GetSettingsVersionAndSystem) {
  Json settings = get("/api/settings");
  EXPECT_EQ(settings, engine::get_settings());
  EXPECT_EQ(settings.size(), 13u);
  EXPECT_EQ(get("/api/version"), Json({{"version", engine::env().version}}));
  Json system = get("/api/system");
  std::vector<std::string> keys;
  for (auto it = system.begin(); it != system.end(); ++it) keys.push_back(it.key());
  // The expected list is not alphabetical, so this fixes the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"chip", "ram_gb", "free_gb", "record_hours_free", "ram_min_gb",
                                            "ram_recommended_gb", "level"}));
  EXPECT_EQ(system["chip"], "Test CPU");
}

TEST_F(SettingsRoutes, LegalDocuments) {
  write_text(root() / "legal" / "EULA.md", "# Terms\n");
  write_text(root() / "legal" / "PRIVACY.md", "# Privacy\n");
  // This file exists, yet its request below must give 404: being in the folder is not enough to be
  // served.
  write_text(root() / "legal" / "index.html", "<p>");
  auto r = client().Get("/legal/EULA.md");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "# Terms\n");
  // Tests for a prefix only, leaving parameters such as a charset open.
  EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/markdown", 0), 0u);
  for (const char* path : {"/legal/eula.md", "/legal/index.html", "/legal/ACKNOWLEDGEMENTS.md", "/legal/..",
                           "/legal/%2e%2e", "/legal/EULA.md%00"}) {
    auto miss = client().Get(path);
    ASSERT_TRUE(miss);
    EXPECT_EQ(miss->status, 404) << path;
    EXPECT_EQ(miss->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
  }
  EXPECT_TRUE(log_events("request_failed").empty());
}

TEST_F(SettingsRoutes, EditorPage) {
  // Asked before the page exists; the same address must serve it once the file is written, so the
  // miss may not be remembered.
  EXPECT_EQ(client().Get("/")->status, 404);
  write_text(root() / "static" / "index.html", "<!doctype html><title>Velatone</title>");
  auto r = client().Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->body, "<!doctype html><title>Velatone</title>");
  // Only a page of its own origin may frame it.
  EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'self'");
  EXPECT_EQ(r->get_header_value("X-Frame-Options"), "SAMEORIGIN");
}

}  // namespace
}  // namespace velatone::app
