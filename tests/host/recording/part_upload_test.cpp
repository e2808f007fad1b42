/*
 * Follows a finished part from its file name to the backend's reply: reading the name, building
 * the upload address, sending the file, and the uploader that retries, reports and deletes. A
 * local HTTP server stands in for the engine and answers as the test says, while hooks collect the
 * log lines, page events and retry waits. Replies and hooks run on other threads, so the tests
 * call wait_idle() before they look at shared results, or use locks and atomics. The rule checked
 * throughout is that a file goes away after a stored reply and stays after a failure.
 */
#include "recording/part_upload.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/engine_gate.h"
#include "recording/rec_error.h"
#include "recording_support.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velatone::host {
namespace {

TEST(PartNamesRead, OnlyPartFilesAreParts) {
  struct Case {
    const char* name;
    std::optional<Part> want;
  };
  // Repeated underscores count as one, so g__p3__o-5.wav is group g, part 3, offset -5. A single
  // plus sign is taken but a plus followed by a minus is not. An underscore inside the group makes
  // too many pieces, the extension is case-sensitive, and a number too large for 64 bits rejects
  // the name.
  const Case cases[] = {
      {"g_p1_o0.wav", Part{"/r/g_p1_o0.wav", "g", 1, 0, false}},
      {"1700000000-21i3v9_p2_o960000.wav", Part{"/r/1700000000-21i3v9_p2_o960000.wav", "1700000000-21i3v9", 2, 960000, false}},
      {"g__p3__o-5.wav", Part{"/r/g__p3__o-5.wav", "g", 3, -5, false}},
      {"g_p+4_o0.wav", Part{"/r/g_p+4_o0.wav", "g", 4, 0, false}},
      {"g_p+-4_o0.wav", std::nullopt},
      {"g_p1_o+-0.wav", std::nullopt},
      {"x_p1.wav", std::nullopt},
      {"a_b_p1_o0.wav", std::nullopt},
      {"g_p1_o0.WAV", std::nullopt},
      {"g_p_o0.wav", std::nullopt},
      {"g_q1_o0.wav", std::nullopt},
      {"g_p1x_o0.wav", std::nullopt},
      {"g_p1_o99999999999999999999.wav", std::nullopt},
      {"g_p1_o0.wav.part", std::nullopt},
      {"notes.txt", std::nullopt},
  };
  // The name does not say whether a part was the last, so a parsed part is not final.
  for (const auto& c : cases) EXPECT_EQ(parse_part(fs::path("/r") / c.name), c.want) << c.name;
}

TEST(PartNamesRead, StartTimeFromTheGroup) {
  struct Case {
    const char* group;
    double want;
  };
  // The time is the first non-empty piece between dashes, which is why a leading dash does not
  // make it negative. The piece has to be a number as a whole: 12.5 is taken, 12x gives 0.
  for (Case c : {Case{"1700000000-21i3v9", 1700000000.0}, Case{"-1700000000-x", 1700000000.0}, Case{"abc-1", 0.0},
                 Case{"", 0.0}, Case{"12.5-x", 12.5}, Case{"12x-3", 0.0},
                 Case{"+1700000000-x", 1700000000.0}, Case{"+-5-x", 0.0}, Case{"++5-x", 0.0}})
    EXPECT_EQ(part_started(Part{"", c.group, 1, 0, false}), c.want) << c.group;
}

TEST(UploadAddress, QueryFieldsInOrderAndEscaped) {
  // Offsets are samples in the part and seconds in the address: 1,920,000 / 16,000 is 120.0. The
  // base already ends in a slash.
  EXPECT_EQ(upload_url("http://127.0.0.1:5173/", Part{"", "1700000000-21i3v9", 3, 1920000, false}, false),
            "http://127.0.0.1:5173/api/upload-recording?group=1700000000-21i3v9&part=3&offset=120.0"
            "&started=1700000000.0&final=0&recovered=0");
  // 8000 samples are 0.5 seconds. The group has no number in front, so the start time is 0.0, and
  // its reserved characters are escaped so they cannot split the query.
  EXPECT_EQ(upload_url("http://127.0.0.1:9/", Part{"", "a b&c=d", 1, 8000, true}, true),
            "http://127.0.0.1:9/api/upload-recording?group=a%20b%26c%3Dd&part=1&offset=0.5&started=0.0&final=1&recovered=1");
}

// A stand-in backend on a loopback port: answers uploads as the test says.
struct StandIn {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  // Guards the request list, which the server's threads fill.
  std::mutex mutex;
  std::vector<httplib::Request> requests;
  // Has to be set before the first request arrives.
  std::function<void(const httplib::Request&, httplib::Response&)> answer;

  StandIn() {
    server.Post("/api/upload-recording", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        requests.push_back(req);
      }
      // Called without the lock, so an answer that holds its reply back does not block count() or
      // other requests.
      answer(req, res);
    });
    // The system picks the port, and binding happens before the thread starts, so base() is valid
    // as soon as the constructor returns.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() does nothing before the server runs: wait for it.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StandIn() {
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return requests.size();
  }
};

// A closed loopback port: nothing answers there.
std::string closed_base() {
  // Port 0 lets the system choose a free port; its number is read back before the socket is
  // closed, so a connection to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
}

fs::path write_part(const fs::path& folder, const std::string& name, const std::string& bytes) {
  velatone::testing::write_text(folder / name, bytes);
  return folder / name;
}

TEST(SendPartFile, RepliesAndTheirErrors) {
  velatone::testing::TempDir dir;
  std::string bytes(100000, '\0');
  // The pattern runs through all 256 byte values, zero bytes included, so a body cut at a zero or
  // changed as text would not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  auto file = write_part(dir.path(), "g_p1_o0.wav", bytes);
  StandIn backend;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string id;         // when it succeeds
    std::string error;      // full description when it fails
  };
  const Case cases[] = {
      {"stored", 200, R"({"id": "0123456789"})", "0123456789", ""},
      {"server error", 500, R"({"error": "x"})", "", "RecError (rec 3): The transcription engine rejected the upload."},
      {"not JSON", 200, "<html>", "", "parse_error"},
      {"id not text", 200, R"({"id": 12})", "", "RecError (rec 3)"},
      {"no id", 200, R"({"ok": true})", "", "RecError (rec 3)"},
      {"not an object", 200, R"(["id"])", "", "RecError (rec 3)"},
      // The engine's disk has no room: its own text says so, not a rejection.
      {"disk full", 507, R"({"error": "There is not enough free space in /home/u/.local/share/Velatone."})", "",
       "RecError (rec 3): There is not enough free space in /home/u/.local/share/Velatone."},
      {"disk full without a text", 507, "<html>", "", "RecError (rec 3): The transcription engine's disk is full."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the case by reference, which holds because the send below returns before the next
    // case begins.
    backend.answer = [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    };
    std::string url = upload_url(backend.base(), Part{file, "g", 1, 0, false}, false);
    if (!c.id.empty()) {
      EXPECT_EQ(send_part_file(url, file, 600), c.id);
    } else {
      try {
        send_part_file(url, file, 600);
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        // Looks for the text anywhere in the description, so the shorter entries pin the kind of
        // error and not its whole wording.
        EXPECT_NE(full_description(e).find(c.error), std::string::npos) << full_description(e);
      }
    }
  }
  // The first request is the one from the first case; a single look at its body and headers is
  // enough, as the cases differ in the reply alone.
  const auto& req = backend.requests.at(0);
  EXPECT_EQ(req.body, bytes);
  EXPECT_EQ(req.get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(req.get_header_value("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(req.get_param_value("group"), "g");
  // The two failures have different types: an unreachable backend is a transport error, a file
  // that cannot be read is a system error.
  EXPECT_THROW(send_part_file(upload_url(closed_base(), Part{file, "g", 1, 0, false}, false), file, 600),
               TransportError);
  EXPECT_THROW(send_part_file(backend.base(), dir.path() / "gone.wav", 600), std::system_error);
}

// An uploader on a stand-in backend whose retry waits are recorded, not waited.
struct UploaderTest : ::testing::Test {
  velatone::testing::TempDir dir;
  StandIn backend;
  testing::Events events;
  // Guards the page events, the waits, and the list of statuses in answer_with().
  std::mutex mutex;
  std::vector<Json> page;
  std::vector<double> waits;
  std::function<void(double)> on_wait;
  // Declared after the backend and the lists its hooks write to, so it is destroyed before them.
  std::unique_ptr<PartUploader> uploader;
  UploaderHooks hooks;

  void SetUp() override {
    hooks.log = events.hooks().log;
    hooks.send_to_page = [this](const Json& e) {
      std::lock_guard lock(mutex);
      page.push_back(e);
    };
    // Returns at once, so the growing waits between tries cost no time but can still be compared.
    // The extra callback runs after the lock is released and may therefore use the same mutex.
    hooks.wait = [this](double s) {
      {
        std::lock_guard lock(mutex);
        waits.push_back(s);
      }
      if (on_wait) on_wait(s);
    };
    // The hooks stay in the fixture, so a test can change one and build a new uploader from them.
    uploader = std::make_unique<PartUploader>(backend.base(), dir.path(), hooks);
  }
  // Gives out one status per request and 200 once the list is empty: with {500, 500} the third
  // request succeeds. The list is shared because a std::function may be copied, and the copies
  // must use up the same one.
  void answer_with(std::vector<int> statuses) {
    auto left = std::make_shared<std::vector<int>>(statuses);
    backend.answer = [left, this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      res.status = left->empty() ? 200 : left->front();
      if (!left->empty()) left->erase(left->begin());
      // The id is taken from the part number in the request, so an event shows which part it
      // belongs to.
      res.set_content(res.status == 200 ? R"({"id": "id-)" + req.get_param_value("part") + "\"}" : "{}",
                      "application/json");
    };
  }
};

TEST_F(UploaderTest, AStoredPartIsDeletedAndReported) {
  answer_with({});
  auto file = write_part(dir.path(), "g_p1_o0.wav", "RIFF");
  uploader->upload(Part{file, "g", 1, 0, false}, false);
  // A final part, which is reported to the page as "saved" instead of "part".
  uploader->upload(Part{write_part(dir.path(), "g_p2_o960000.wav", "RIFF"), "g", 2, 960000, true}, false);
  uploader->wait_idle();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(testing::file_names(dir.path()).empty());
  // Uploads may finish in either order, so the events are compared as a set.
  std::set<std::string> got;
  for (const auto& e : page) got.insert(e.dump());
  EXPECT_EQ(got, (std::set<std::string>{R"({"event":"part","id":"id-1","part":1})",
                                        R"({"event":"saved","id":"id-2","part":2})"}));
  auto saved = events.log_named("part_saved");
  ASSERT_EQ(saved.size(), 2u);
  for (const auto& l : saved) {
    EXPECT_EQ(l.level, "info");
    EXPECT_EQ(l.fields.at("attempt"), 1);
    EXPECT_EQ(l.fields.at("recovered"), false);
  }
  EXPECT_TRUE(waits.empty());
}

TEST_F(UploaderTest, RetriedUntilTheBackendTakesIt) {
  answer_with({500, 500, 500});
  auto file = write_part(dir.path(), "g_p1_o0.wav", "RIFF");
  uploader->upload(Part{file, "g", 1, 0, false}, false);
  uploader->wait_idle();
  // The wait grows by ten seconds with each failure. Three failures give three waits, and the
  // fourth try succeeds.
  EXPECT_EQ(waits, (std::vector<double>{10, 20, 30}));
  auto saved = events.log_named("part_saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].fields, (Json{{"part", 1}, {"final", false}, {"attempt", 4}, {"recovered", false}}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(backend.count(), 4u);
}

// An engine that takes the part and never answers: the try ends at its time
// limit as a transport error and the part is sent again.
TEST_F(UploaderTest, ATryWithoutAReplyEndsAtItsTimeLimitAndIsRetried) {
  // Shared with the server's thread, which may still be leaving the held
  // reply when the test ends.
  struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    int tries = 0;
  };
  auto hold = std::make_shared<Hold>();
  backend.answer = [hold](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(hold->mutex);
    // Waiting gives the lock up, so the second try can enter and be answered while the first is
    // still held.
    if (++hold->tries == 1) hold->released.wait_for(lock, std::chrono::seconds(30), [&] { return hold->release; });
    res.set_content(R"({"id": "id-1"})", "application/json");
  };
  hooks.timeout_seconds = 1;
  // Built anew because the fixture's uploader was constructed before the time limit was changed.
  uploader = std::make_unique<PartUploader>(backend.base(), dir.path(), hooks);
  auto file = write_part(dir.path(), "g_p1_o0.wav", "RIFF");
  uploader->upload(Part{file, "g", 1, 0, false}, false);
  uploader->wait_idle();
  {
    std::lock_guard lock(hold->mutex);
    hold->release = true;
  }
  // Lets the held reply go now; otherwise joining the server's threads could take up to 30
  // seconds.
  hold->released.notify_all();
  EXPECT_EQ(waits, std::vector<double>{10});
  auto saved = events.log_named("part_saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].fields.at("attempt"), 2);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(UploaderTest, FiveFailuresKeepTheFile) {
  // One more failure than is used: the backend sees five requests, with four waits between them
  // and none after the last.
  answer_with({500, 500, 500, 500, 500, 500});
  auto file = write_part(dir.path(), "g_p7_o0.wav", "RIFF");
  uploader->upload(Part{file, "g", 7, 0, false}, false);
  uploader->wait_idle();
  EXPECT_EQ(waits, (std::vector<double>{10, 20, 30, 40}));
  EXPECT_EQ(backend.count(), 5u);
  EXPECT_TRUE(fs::exists(file));
  auto failed = events.log_named("upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_EQ(failed[0].fields,
            (Json{{"part", 7}, {"error", "RecError (rec 3): The transcription engine rejected the upload."}}));
  ASSERT_EQ(page.size(), 1u);
  // The page gets the bare error text and a promise of another try, while the log line above
  // carries the error's type and code.
  EXPECT_EQ(page[0], (Json{{"event", "error"},
                           {"message",
                            "Could not save part 7 of the recording: The transcription engine rejected the upload."
                            "\n\nIt is kept on disk and will be tried again within a minute, until it is saved."}}));
}

// A part that failed five times is not left for the next launch: it is
// tried again every retry_every, and at once when the uploader is asked to
// (writing works again, a recording stopped) or when another part is taken.
// Its failure is told once; its saving follows without another word.
TEST_F(UploaderTest, AFailedPartIsTriedAgainAsSoonAsItCanBe) {
  struct Case {
    const char* name;
    double retry_every;
    // The first two cases put the timed retry an hour away, so just the trigger can bring the
    // sixth try in time. The last does nothing and relies on a retry every 0.2 seconds.
    std::function<void()> trigger;
  } cases[] = {
      {"asked to", 3600, [this] { uploader->retry_waiting(); }},
      {"another part taken", 3600,
       [this] { uploader->upload(Part{write_part(dir.path(), "h_p2_o960000.wav", "RIFF"), "h", 2, 960000, true}, false); }},
      {"a while later", 0.2, [] {}},
  };
  // Read by the server's thread while an upload may be under way.
  std::atomic<int> status{507};
  backend.answer = [&](const httplib::Request& req, httplib::Response& res) {
    res.status = status;
    res.set_content(res.status == 200 ? R"({"id": "id-)" + req.get_param_value("part") + "\"}" : "{}",
                    "application/json");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old uploader ends before the lists are cleared, so none of its threads can still write
    // to them.
    uploader.reset();
    events.clear();
    page.clear();
    status = 507;
    hooks.retry_every = c.retry_every;
    uploader = std::make_unique<PartUploader>(backend.base(), dir.path(), hooks);
    auto file = write_part(dir.path(), "h_p1_o0.wav", "RIFF");
    uploader->upload(Part{file, "h", 1, 0, false}, false);
    // Counts as idle although the part is still waiting for a later try; otherwise this call would
    // not return while the backend refuses.
    uploader->wait_idle();  // five tries, and it waits
    ASSERT_TRUE(fs::exists(file));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_NE(page[0].at("message").get<std::string>().find(kEngineDiskFull), std::string::npos) << page[0];
    // The backend accepts from here on, set before the trigger so that the try it causes can
    // succeed.
    status = 200;
    c.trigger();
    ASSERT_TRUE(velatone::testing::wait_until([&] { return !fs::exists(file); })) << "the part was not sent again";
    // The file is gone, but the upload may still be writing its log line, so the lists are read
    // after this.
    uploader->wait_idle();
    EXPECT_TRUE(testing::file_names(dir.path()).empty());
    auto failed = events.log_named("upload_failed");
    EXPECT_EQ(failed.size(), 1u);
    bool saved = false;
    // The count goes on from the five failed tries instead of starting over. It can exceed 6 when
    // a timed retry still met the old status.
    for (const auto& l : events.log_named("part_saved"))
      if (l.fields.at("part") == 1) saved = l.fields.at("attempt").get<int>() >= 6;
    EXPECT_TRUE(saved);
    std::lock_guard lock(mutex);
    // Locked, and counted by kind, because the saving adds its own event next to the single error.
    EXPECT_EQ(std::count_if(page.begin(), page.end(), [](const Json& e) { return e.at("event") == "error"; }), 1);
  }
}

// Asked to try again while a try is under way: should that try fail, the
// next follows at once instead of after the wait.
TEST_F(UploaderTest, AskedDuringATryTheNextFollowsAtOnce) {
  // An hour, so the periodic retry plays no part in the result.
  hooks.retry_every = 3600;
  hooks.wait = {};  // real waits: 10 s after the first failure
  uploader = std::make_unique<PartUploader>(backend.base(), dir.path(), hooks);
  std::atomic<int> tries{0};
  backend.answer = [&](const httplib::Request&, httplib::Response& res) {
    if (++tries == 1) {
      // Runs on the server's thread while the uploader waits for this very reply, so the call must
      // return without waiting for the upload to end.
      uploader->retry_waiting();  // space came back while the engine wrote
      res.status = 507;
      res.set_content("{}", "application/json");
      return;
    }
    res.set_content(R"({"id": "x"})", "application/json");
  };
  auto file = write_part(dir.path(), "g_p1_o0.wav", "RIFF");
  uploader->upload(Part{file, "g", 1, 0, false}, false);
  uploader->wait_idle();
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(events.log_named("part_saved").size(), 1u);
  EXPECT_EQ(events.log_named("part_saved")[0].fields.at("attempt"), 2);
  EXPECT_EQ(tries.load(), 2);
}

TEST_F(UploaderTest, ReplyErrorsAreRetriedAndReportedWithTheirText) {
  // The status is a plain 200, so what fails here is reading the reply. That is retried five times
  // like a rejection.
  backend.answer = [](const httplib::Request&, httplib::Response& res) { res.set_content("not json", "text/plain"); };
  auto file = write_part(dir.path(), "g_p1_o0.wav", "RIFF");
  uploader->upload(Part{file, "g", 1, 0, false}, false);
  uploader->wait_idle();
  EXPECT_EQ(backend.count(), 5u);
  ASSERT_EQ(page.size(), 1u);
  std::string message = page[0].at("message");
  // A search that starts and must match at position 0 tests for a prefix; the rest of the parser's
  // message is left open.
  EXPECT_EQ(message.rfind("Could not save part 1 of the recording: [json.exception.parse_error", 0), 0u) << message;
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(UploaderTest, NoBackendIsATransportError) {
  // Hides the fixture's hooks and leaves the page hook unset, so the failure is looked for in the
  // log alone.
  UploaderHooks hooks;
  hooks.log = events.hooks().log;
  hooks.wait = [](double) {};
  PartUploader nowhere(closed_base(), dir.path(), hooks);
  auto file = write_part(dir.path(), "g_p1_o0.wav", "RIFF");
  nowhere.upload(Part{file, "g", 1, 0, false}, false);
  nowhere.wait_idle();
  auto failed = events.log_named("upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields.at("error").get<std::string>().rfind("TransportError: ", 0), 0u);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(UploaderTest, UploadsRunSideBySide) {
  // Part 1's reply is held back until part 2 has been stored.
  std::atomic<bool> second_done{false};
  backend.answer = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("part") == "1") {
      // Uploads sent one after another would leave this waiting until it times out, since part 2
      // would not start before the reply to part 1.
      EXPECT_TRUE(velatone::testing::wait_until([&] { return second_done.load(); })) << "part 2 was not sent while part 1 waited for its reply";
    } else {
      second_done = true;
    }
    res.set_content(R"({"id": "x"})", "application/json");
  };
  uploader->upload(Part{write_part(dir.path(), "g_p1_o0.wav", "A"), "g", 1, 0, false}, false);
  uploader->upload(Part{write_part(dir.path(), "g_p2_o1.wav", "B"), "g", 2, 1, false}, false);
  uploader->wait_idle();
  EXPECT_TRUE(testing::file_names(dir.path()).empty());
}

TEST_F(UploaderTest, StoredPartsAreSentAgainAsRecovered) {
  answer_with({});
  // Three parts left in the folder as by an earlier run, with a two-digit part number among them.
  for (const char* name : {"g_p1_o0.wav", "g_p2_o960000.wav", "g_p10_o8640000.wav"}) write_part(dir.path(), name, "RIFF");
  for (const char* name : {"x_p1.wav", "a_b_p1_o0.wav", "g_p1_o0.WAV", "notes.txt"}) write_part(dir.path(), name, "x");
  // The part a running recorder writes stays where it is.
  auto open = PartFile::create(dir.path() / "h_p1_o0.wav");
  // The part opened above is still held by its variable, so it counts as in use and is skipped. It
  // has to stay open until the uploads are done.
  uploader->retry_stored();
  uploader->wait_idle();
  // What stays is the open part and the names that do not parse as parts.
  EXPECT_EQ(testing::file_names(dir.path()),
            (std::vector<std::string>{"a_b_p1_o0.wav", "g_p1_o0.WAV", "h_p1_o0.wav", "notes.txt", "x_p1.wav"}));
  std::set<std::string> sent;
  for (const auto& req : backend.requests) {
    EXPECT_EQ(req.get_param_value("recovered"), "1");
    EXPECT_EQ(req.get_param_value("final"), "0");
    sent.insert(req.get_param_value("part") + "@" + req.get_param_value("offset"));
  }
  // Offsets in seconds: 960,000 samples are 60.0 and 8,640,000 are 540.0.
  EXPECT_EQ(sent, (std::set<std::string>{"1@0.0", "2@60.0", "10@540.0"}));
  // A recovered part is sent as not final, so the page does not hear "saved" for it.
  for (const auto& e : page) EXPECT_EQ(e.at("event"), "part");
  EXPECT_EQ(events.log_named("part_saved").at(0).fields.at("recovered"), true);
}

TEST_F(UploaderTest, AMissingFolderSendsNothing) {
  // Removed after the uploader was built, so the folder is missing when it is listed; this must
  // not throw.
  fs::remove_all(dir.path());
  uploader->retry_stored();
  uploader->wait_idle();
  EXPECT_EQ(backend.count(), 0u);
}

TEST_F(UploaderTest, EndingCutsWaitsShortWithoutFurtherTries) {
  answer_with({500, 500, 500, 500, 500});
  // A real wait this time.
  UploaderHooks hooks;
  // No wait hook is set, so the uploader waits in real time and its destructor has something to
  // cut short.
  hooks.log = events.hooks().log;
  auto file = write_part(dir.path(), "g_p1_o0.wav", "RIFF");
  {
    PartUploader real(backend.base(), dir.path(), hooks);
    real.upload(Part{file, "g", 1, 0, false}, false);
    // The first try has reached the backend before the scope ends, so the uploader is destroyed
    // after a failed try and not before it.
    ASSERT_TRUE(velatone::testing::wait_until([&] { return backend.count() >= 1; })) << "nothing was sent";
  }  // ends during the 10-second wait
  EXPECT_EQ(backend.count(), 1u);
  EXPECT_TRUE(fs::exists(file));
  // Being ended is not reported as a failed upload; the file is left for retry_stored() to find.
  EXPECT_TRUE(events.log_named("upload_failed").empty());
}

// A server of another local user on the upload address gets no byte of
// the part: the transfer stops once connected, and the file stays.
TEST(SendPartFile, NothingReachesAnotherUsersServer) {
  if (auto why = velatone::testing::other_user_unavailable()) GTEST_SKIP() << *why;
  // The listener would answer with a valid stored reply, so a client that did not look at who owns
  // the server would count this as success.
  velatone::testing::OtherUserListener other(0, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"id\": \"0123456789\"}");
  ASSERT_TRUE(other.listening());
  velatone::testing::TempDir dir;
  auto file = write_part(dir.path(), "g_p1_o0.wav", std::string(100000, 'w'));
  std::string base = "http://127.0.0.1:" + std::to_string(other.port()) + "/";
  EXPECT_THROW(send_part_file(upload_url(base, Part{file, "g", 1, 0, false}, false), file, 600), ForeignServer);
  EXPECT_TRUE(fs::exists(file));
  // It serves one connection at a time: once a later one's bytes are in,
  // all of the refused one's are too.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(other.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(fd, "END", 3), 3);
  ::close(fd);
  ASSERT_TRUE(velatone::testing::wait_until([&] { return other.received().find("END") != std::string::npos; }));
  // Equality, not a search: a single byte of the part or of its request headers would stand before
  // END.
  EXPECT_EQ(other.received(), "END");
}

// Parts go only to our own checked engine: while the gate is closed an
// upload sends nothing and keeps its file; a try that reaches a foreign
// server closes the gate, is logged and does not count; once our engine is
// back the part is sent as its first try.
TEST_F(UploaderTest, PartsWaitForOurEngineAndAForeignServerIsNoTry) {
  // The owner check is replaced by one that reports our child process, so gate.open() can succeed
  // with no engine running.
  EngineGate gate([](int) { return PortOwner::child; });
  std::atomic<int> lost{0}, polls{0}, sends{0};
  gate.on_lost([&](PortOwner holder) {
    EXPECT_EQ(holder, PortOwner::other);
    ++lost;
  });
  UploaderHooks hooks;
  hooks.log = events.hooks().log;
  hooks.wait = [](double) {};
  hooks.wait_for_engine = [&](const std::function<bool()>& stopping) {
    // The gate asks this callback again while it is closed, so the poll count shows that the
    // upload is waiting there. The comma counts first and then answers whether the uploader is
    // ending.
    return gate.wait([&] { return ++polls, stopping(); }, std::chrono::milliseconds(5));
  };
  hooks.engine_refused = [&] { gate.refused(); };
  hooks.send = [&](const Part&, bool) -> std::string {
    // The first send meets the foreign server, later ones succeed. The hook replaces the real
    // transfer, so the backend is not contacted.
    if (++sends == 1) throw ForeignServer("the server end of the connection belongs to another local user");
    return "id-1";
  };
  auto file = write_part(dir.path(), "g_p1_o0.wav", "RIFF");
  PartUploader parts(backend.base(), dir.path(), hooks);
  parts.upload(Part{file, "g", 1, 0, false}, false);
  // Several polls with no send show that the closed gate holds the upload back.
  ASSERT_TRUE(velatone::testing::wait_until([&] { return polls >= 3; }));
  EXPECT_EQ(sends.load(), 0);
  EXPECT_TRUE(fs::exists(file));

  gate.open(1);
  ASSERT_TRUE(velatone::testing::wait_until([&] { return lost == 1; }));
  EXPECT_FALSE(gate.is_open());
  EXPECT_TRUE(fs::exists(file));
  // Three polls beyond this count show that the part is back at the gate. Checking the sends at
  // once could miss a second send that was still to come.
  int before = polls;
  ASSERT_TRUE(velatone::testing::wait_until([&] { return polls >= before + 3; }));
  EXPECT_EQ(sends.load(), 1);

  gate.open(1);
  parts.wait_idle();
  EXPECT_EQ(sends.load(), 2);
  EXPECT_FALSE(fs::exists(file));
  auto saved = events.log_named("part_saved");
  ASSERT_EQ(saved.size(), 1u);
  // The refused send is left out of the count: two sends happened, and the saved part reports its
  // first attempt.
  EXPECT_EQ(saved[0].fields.at("attempt"), 1);
  auto refused = events.log_named("upload_refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, "warn");
  EXPECT_TRUE(events.log_named("upload_failed").empty());
}

// Ending while a part waits for the engine: no try, the file stays.
TEST_F(UploaderTest, EndingWhileWaitingForTheEngineKeepsThePart) {
  // This gate is not opened, so the part gets no further than waiting.
  EngineGate gate([](int) { return PortOwner::child; });
  std::atomic<int> polls{0};
  UploaderHooks hooks;
  hooks.log = events.hooks().log;
  hooks.wait_for_engine = [&](const std::function<bool()>& stopping) {
    return gate.wait([&] { return ++polls, stopping(); }, std::chrono::milliseconds(5));
  };
  auto file = write_part(dir.path(), "g_p1_o0.wav", "RIFF");
  {
    PartUploader parts(backend.base(), dir.path(), hooks);
    parts.retry_stored();
    // Once polling has begun, leaving the scope destroys the uploader during the wait. Its
    // stopping callback has to end gate.wait(), or the destructor would hang.
    ASSERT_TRUE(velatone::testing::wait_until([&] { return polls >= 1; }));
  }
  EXPECT_EQ(backend.count(), 0u);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(events.log_named("upload_failed").empty());
}

}  // namespace
}  // namespace velatone::host
