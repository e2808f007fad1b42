// Recording, uploads, imports and the sample over loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "app/routes.h"
#include "engine/store/audio_input.h"
#include "engine/store/engine.h"
#include "engine/store/recorder.h"
#include "engine/store/environment.h"
#include "engine/store/sessions.h"
#include "service_fixture.h"
#include "support/failing_writes.h"
#include "support/wait.h"

namespace velatone::app {
namespace {

using testing::Connection;
using testing::RawReply;
using testing::read_text;
using testing::write_text;

// A 16 kHz mono 16-bit WAV of a tone.
std::string tone_wav(double seconds) {
  const uint32_t frames = static_cast<uint32_t>(seconds * 16000);
  std::string out = "RIFF0000WAVEfmt ";
  auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out += "data";
  u32(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.1))));
  uint32_t riff = static_cast<uint32_t>(out.size() - 8);
  std::memcpy(out.data() + 4, &riff, 4);
  return out;
}

class SilentStream : public engine::InputStream {
 public:
  void start() override {}
  void stop() override {}
  void close() override {}
};
class SilentAudio : public engine::AudioInput {
 public:
  std::vector<engine::AudioDevice> devices() override { return {{"Microphone", 1}}; }
  std::unique_ptr<engine::InputStream> open(std::optional<int>, int, engine::BlockSink) override {
    return std::make_unique<SilentStream>();
  }
};

class IntakeRoutes : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    note_jobs();
    engine::recorder().use_audio(&audio_);
  }
  void TearDown() override {
    if (engine::recorder().active()) engine::recorder().stop();
    ServiceTest::TearDown();
  }
  std::string upload(const std::string& query, const std::string& body) {
    auto r = client().Post("/api/upload-recording" + query, body, "audio/wav");
    EXPECT_TRUE(r);
    EXPECT_EQ(r->status, 200) << query << " " << (r ? r->body : "");
    return Json::parse(r->body)["id"];
  }
  httplib::Result import(const std::string& name, const std::string& bytes, const std::string& field = "file") {
    httplib::MultipartFormDataItems items = {{field, bytes, name, "application/octet-stream"}};
    return client().Post("/api/import", items);
  }

 private:
  SilentAudio audio_;
};

TEST_F(IntakeRoutes, RecordStartStopAndStatus) {
  auto status = [&] { return Json::parse(client().Get("/api/record")->body); };
  EXPECT_EQ(status(), Json({{"recording", false}, {"seconds", 0}}));
  auto refused = client().Post("/api/record/start");
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(Json::parse(refused->body), Json({{"error", "Please accept the terms first."}}));
  EXPECT_FALSE(engine::recorder().active());
  client().Post("/api/terms/accept");
  EXPECT_EQ(client().Post("/api/record/start")->body, R"({"ok":true})");
  EXPECT_EQ(client().Post("/api/record/start")->body, R"({"ok":true})");  // already running: unchanged
  Json running = status();
  EXPECT_EQ(running["recording"], true);
  EXPECT_GE(running["seconds"].get<long long>(), 0);
  std::string sid = Json::parse(client().Post("/api/record/stop")->body)["id"];
  EXPECT_TRUE(std::filesystem::exists(engine::session_dir(sid) / "audio.wav"));
  EXPECT_EQ(status()["recording"], false);
  // A stop while idle still stores a session.
  std::string again = Json::parse(client().Post("/api/record/stop")->body)["id"];
  EXPECT_NE(again, sid);
}

TEST_F(IntakeRoutes, UploadStoresTheBodyAsSent) {
  std::string body = tone_wav(0.5);
  std::string sid = upload("", body);
  EXPECT_EQ(read_text(engine::session_dir(sid) / "audio.wav"), body);
  Json rec = engine::load(sid);
  EXPECT_FALSE(rec.contains("group"));
  EXPECT_EQ(rec["title"].get<std::string>().find(" · "), std::string::npos);
  // Another upload without a group is another session.
  EXPECT_NE(upload("", body), sid);
}

// A part that finds no room is refused with 507 and the text that names the
// folder, so that the host says so and keeps it; nothing of it stays, and
// once there is room the same part is stored. Any other failure stays a 500.
TEST_F(IntakeRoutes, AnUploadOnAFullDiskIsRefusedForWantOfRoom) {
  const std::string full = "There is not enough free space in " + engine::env().data.string() + ".";
  struct Case {
    const char* name;
    int error;
    int status;
    std::string message;
  } cases[] = {
      {"disk full", ENOSPC, 507, full},
      {"quota reached", EDQUOT, 507, full},
      {"another failure", EIO, 500, SOMETHING_WENT_WRONG},
  };
  const std::string body = tone_wav(0.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      testing::FailingWrites failing("audio.wav.tmp", c.error);
      auto r = client().Post("/api/upload-recording?group=g&part=1&final=0", body, "audio/wav");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(Json::parse(r->body), Json({{"error", c.message}}));
    }
    EXPECT_TRUE(engine::list_sessions().empty());
  }
  const std::string sid = upload("?group=g&part=1&final=0", body);
  EXPECT_EQ(read_text(engine::session_dir(sid) / "audio.wav"), body);
  EXPECT_EQ(engine::list_sessions().size(), 1u);
}

TEST_F(IntakeRoutes, UploadQueryFields) {
  // Sent as written: "+" is a space, "%2B" a plus sign.
  RawReply sent = raw("POST", "/api/upload-recording?group=g+1&part=%2B2&offset=3600&started=1700000000&final=0&recovered=1&part=5",
                      "", "x");
  ASSERT_EQ(sent.status, 200);
  std::string sid = Json::parse(sent.body)["id"];
  Json rec = engine::load(sid);
  EXPECT_EQ(rec["group"], "g 1");
  EXPECT_EQ(rec["part"], 2);  // "+2"; the first value counts
  EXPECT_EQ(rec["offset"], 3600.0);
  const std::string title = rec["title"];
  EXPECT_NE(title.find(" · part 2 (from 1:00:00) · recovered"), std::string::npos) << title;
  // Values that do not parse give the defaults; an offset past the calendar is not given.
  std::string other = upload("?group=g2&part=2.5&offset=1e300&started=nan", "x");
  Json o = engine::load(other);
  EXPECT_EQ(o["part"], 1);
  EXPECT_EQ(o["offset"], 0.0);
}

TEST_F(IntakeRoutes, DuplicatePartAnswersTheStoredIdAndDrainsItsBody) {
  std::string first = upload("?group=g&part=1&final=0", "first body");
  Connection c(port());
  std::string body(3 << 20, 'd');
  c.send("POST /api/upload-recording?group=g&part=1&final=0 HTTP/1.1\r\nHost: " + host() +
         "\r\nContent-Type: audio/wav\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  RawReply r = c.reply();
  EXPECT_EQ(Json::parse(r.body)["id"], first);
  EXPECT_EQ(read_text(engine::session_dir(first) / "audio.wav"), "first body");
  // The connection is still good: the body was read to its end.
  c.send("GET /api/record HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  EXPECT_EQ(c.reply().status, 200);
  EXPECT_EQ(engine::list_sessions().size(), 1u);
}

TEST_F(IntakeRoutes, ClientGoneMidBodyLeavesNothingAndTheResendIsStored) {
  {
    Connection c(port());
    c.send("POST /api/upload-recording?group=g&part=3 HTTP/1.1\r\nHost: " + host() +
           "\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'a'));
  }  // closed before the body's end
  // The cut-off part is not taken for stored: the re-send makes the session.
  std::string body = tone_wav(0.25);
  std::string sid;
  // The service notices the cut-off body on its own thread: send again until it has.
  testing::wait_until([&] {
    sid = upload("?group=g&part=3", body);
    return read_text(engine::session_dir(sid) / "audio.wav") == body;
  });
  EXPECT_EQ(read_text(engine::session_dir(sid) / "audio.wav"), body);
  EXPECT_EQ(engine::list_sessions().size(), 1u);
}

TEST_F(IntakeRoutes, DuplicateDuringACopyWaitsForIt) {
  // The first upload of a part is still arriving when the second comes.
  Connection slow(port());
  const std::string head = "POST /api/upload-recording?group=g&part=7 HTTP/1.1\r\nHost: " + host() +
                           "\r\nContent-Length: 200000\r\n\r\n";
  slow.send(head + std::string(100000, 's'));
  while (engine::list_sessions().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string second_id;
  std::thread second([&] { second_id = upload("?group=g&part=7", std::string(50000, 't')); });
  slow.send(std::string(100000, 's'));
  std::string first_id = Json::parse(slow.reply().body)["id"];
  second.join();
  EXPECT_EQ(second_id, first_id);
  EXPECT_EQ(read_text(engine::session_dir(first_id) / "audio.wav"), std::string(200000, 's'));
  EXPECT_EQ(engine::list_sessions().size(), 1u);
}

class ImportRoutes : public IntakeRoutes {
 protected:
  void SetUp() override {
    IntakeRoutes::SetUp();
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    IntakeRoutes::TearDown();
  }
  bool temp_is_empty() const { return std::filesystem::is_empty(tmp_.path()); }

 private:
  testing::TempDir tmp_;
};

TEST_F(ImportRoutes, ImportsUnderTheFileStem) {
  // A name that is not UTF-8 keeps its stray bytes as U+FFFD; a long
  // extension is cut on the saved copy.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Team call.wav", "Team call"},
      {"R\xE9union \xFF.wav", "R\xEF\xBF\xBDunion \xEF\xBF\xBD"},
      {"t." + std::string(251, 'w'), "t"},
  };
  for (const auto& [name, title] : cases) {
    auto r = import(name, tone_wav(0.5));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    std::string sid = Json::parse(r->body)["id"];
    EXPECT_EQ(engine::load(sid)["title"], title);
    EXPECT_TRUE(temp_is_empty());
  }
}

TEST_F(ImportRoutes, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string name, bytes, field;
    int status;
    bool json;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "this is no audio", "file", 400, true},
      {"..", tone_wav(0.1), "file", 400, true},
      {"", tone_wav(0.1), "file", 400, true},
      {std::string(300, 'n') + ".wav", tone_wav(0.1), "file", 400, true},
      {"a.wav", tone_wav(0.1), "upload", 400, false},  // no "file" field
  };
  for (const Case& c : cases) {
    auto r = import(c.name, c.bytes, c.field);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.json) {
      EXPECT_EQ(Json::parse(r->body), Json({{"error", "Could not read that audio file"}})) << c.name;
    }
  }
  EXPECT_EQ(client().Post("/api/import", "file=x", "application/x-www-form-urlencoded")->status, 400);
  EXPECT_TRUE(engine::list_sessions().empty());
  EXPECT_TRUE(temp_is_empty());
}

// An import onto a full disk says so, naming the folder that needs room,
// instead of calling the file unreadable, and leaves nothing behind.
TEST_F(ImportRoutes, AFullDiskIsNamed) {
  const std::filesystem::path bin = data() / "fake-bin";
  std::filesystem::create_directories(bin);
  write_text(bin / "ffmpeg", "#!/bin/sh\necho 'Error writing trailer: No space left on device' >&2\nexit 1\n");
  std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.string());
  auto r = import("Team call.wav", tone_wav(0.5));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(Json::parse(r->body), Json({{"error", "There is not enough free space in " + engine::env().data.string() + "."}}));
  EXPECT_TRUE(engine::list_sessions().empty());
  EXPECT_TRUE(temp_is_empty());
}

// The converter's error output goes into the log: it must not name the
// file, whose name is the session's title.
TEST_F(ImportRoutes, ConverterMessagesNameNoTitle) {
  auto r = import("Board secrets Q3.M4A", "this is no audio");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  auto failed = log_events("import_convert_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["ext"], ".m4a");
  EXPECT_FALSE(failed[0]["stderr"].get<std::string>().empty());
  std::string log = read_text(data() / "logs" / "engine.log");
  EXPECT_EQ(log.find("secrets"), std::string::npos) << log;
  EXPECT_TRUE(temp_is_empty());
}

// The converter inherits none of the service's sockets (the listening one,
// the import's own connection, another client's kept-alive one): a backend
// that ends while it converts leaves no client waiting on the converter.
TEST_F(ImportRoutes, TheConverterInheritsNoConnection) {
  const std::filesystem::path bin = data() / "fake-bin";
  std::filesystem::create_directories(bin);
  write_text(bin / "ffmpeg", "#!/bin/sh\n/bin/ls -l /proc/$$/fd > \"$0.fds\"\nfor last; do :; done\n/bin/cp \"$3\" \"$last\"\n");
  std::filesystem::permissions(bin / "ffmpeg", std::filesystem::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.string());

  Connection other(port());
  const std::string version = "GET /api/version HTTP/1.1\r\nHost: " + host() + "\r\n\r\n";
  other.send(version);
  RawReply first = other.reply();
  ASSERT_EQ(first.status, 200);
  ASSERT_FALSE(first.closed);

  auto r = import("Team call.wav", tone_wav(0.5));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string listing = read_text(bin / "ffmpeg.fds");
  EXPECT_NE(listing.find(" 2 -> "), std::string::npos) << listing;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
  other.send(version);
  EXPECT_EQ(other.reply().status, 200);
}

TEST_F(IntakeRoutes, Sample) {
  EXPECT_EQ(Json::parse(client().Get("/api/sample")->body), Json({{"available", false}}));
  auto none = client().Post("/api/sample");
  EXPECT_EQ(none->status, 404);
  EXPECT_EQ(Json::parse(none->body), Json({{"error", "This build has no sample."}}));
  // Only the second candidate exists.
  write_text(root() / "macapp" / "sample" / "sample.m4a", tone_wav(0.5));
  EXPECT_EQ(Json::parse(client().Get("/api/sample")->body), Json({{"available", true}}));
  auto r = client().Post("/api/sample");
  ASSERT_EQ(r->status, 200) << r->body;
  std::string sid = Json::parse(r->body)["id"];
  EXPECT_EQ(engine::load(sid)["title"], "Sample: project check-in");
  std::string again = Json::parse(client().Post("/api/sample")->body)["id"];
  EXPECT_NE(again, sid);
}

}  // namespace
}  // namespace velatone::app
