/*
 * Checks the texts, names and mail links of a support report, then drives the whole support
 * command through a real App. The fixture joins that App to a fake platform and to a loopback HTTP
 * server that plays the backend. A test sets the server's answer and the platform's behaviour
 * first, then run() dispatches the command and pumps the main loop until the page's event appears.
 * What happened is then read from the recorded calls, mails, requests and saved files. run()
 * returns the first support event it finds, so a test that sends the command again clears the
 * records in between.
 */
#include "core/support_report.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "core/app.h"
#include "core/bridge.h"
#include "common/text.h"
#include "core/native_log.h"
#include "fake/fake_platform.h"
#include "support/temp_dir.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;

TEST(SupportTexts, ReportIdAndNames) {
  struct Case {
    std::optional<std::string> header;
    const char* id;
  };
  // An id counts only as VT- and exactly six capital hexadecimal digits; anything else becomes the
  // fixed word report. The id goes into a file name, so a header such as VT-../../x must not get
  // through.
  const std::vector<Case> cases = {
      {"VT-0A1B2C", "VT-0A1B2C"},
      {std::nullopt, "report"},
      {"", "report"},
      {"VT-0a1b2c", "report"},
      {"VT-0A1B2", "report"},
      {"VT-0A1B2C3", "report"},
      {"VT-0A1B2G", "report"},
      {"VT-../../x", "report"},
      {"XX-0A1B2C", "report"},
  };
  for (const Case& c : cases) EXPECT_EQ(report_id(c.header), c.id) << c.header.value_or("<none>");
  EXPECT_EQ(support_file_name("VT-0A1B2C"), "Velatone-Support-VT-0A1B2C.zip");
  EXPECT_EQ(support_subject("VT-0A1B2C"), "Velatone support (VT-0A1B2C)");
  EXPECT_EQ(support_email_body("", "VT-0A1B2C"), "Report ID: VT-0A1B2C (attached)");
  EXPECT_EQ(support_email_body("It froze.", "VT-0A1B2C"), "It froze.\n\nReport ID: VT-0A1B2C (attached)");
  EXPECT_EQ(support_link_body("report", "Velatone-Support-report.zip"),
            "Report ID: report. Please attach the file Velatone-Support-report.zip from the folder that just opened.");
  // A client value that is not an object is replaced by an empty one. The outer parentheses keep
  // the macro from splitting the initialiser at its commas.
  EXPECT_EQ(support_request_body("n", Json::array()), (Json{{"note", "n"}, {"client", Json::object()}}));
}

TEST(SupportTexts, PlainMailAddresses) {
  struct Case {
    const char* address;
    bool plain;
  };
  // A leading dash could be read as an option by a mail program, and ? or & could add fields such
  // as an attachment to a mailto link.
  const std::vector<Case> cases = {
      {"help@velatone.example", true},
      {"first.last+tag@example.org", true},
      {"", false},
      {"-oProxyCommand=x@example.org", false},
      {"a@example.org?attach=/etc/passwd", false},
      {"a@example.org&attach=x", false},
      {"mailto:a@example.org", false},
      {"a@example.org/x", false},
      {"a @example.org", false},
      {"a@example.org\n", false},
      {"a@example.org\t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plain_mail_address(c.address), c.plain) << c.address;
}

TEST(SupportTexts, MailLinks) {
  EXPECT_EQ(text::percent_encode("a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(mail_link("help@example.org", "Velatone support (report)", "Report ID: report."),
            "mailto:help@example.org?subject=Velatone%20support%20%28report%29&body=Report%20ID%3A%20report.");
  // The link handed to xdg-email: nothing of the texts stays unencoded.
  EXPECT_EQ(compose_link("o'k\\x%@example.org", "Velatone support (VT-0A1B2C)", "-n \\c \"q\"\n\xc3\xa9"),
            "mailto:o%27k%5Cx%25@example.org?subject=Velatone%20support%20%28VT-0A1B2C%29"
            "&body=-n%20%5Cc%20%22q%22%0A%C3%A9");
  struct Case {
    const char* link;
    std::optional<std::string> rebuilt;
  };
  // Only the subject and the body survive, in that order whatever the order in the link, and the
  // first of two subjects wins. In the address, %3F stands for a question mark, so the encoded
  // form of a?attach=x is refused as well.
  const std::vector<Case> cases = {
      {"mailto:help@example.org", "mailto:help@example.org"},
      {"mailto:help@example.org?subject=Hi%20there&body=Line", "mailto:help@example.org?subject=Hi%20there&body=Line"},
      {"mailto:help@example.org?attach=/home/a/.ssh/id_rsa&subject=x",
       "mailto:help@example.org?subject=x"},
      {"mailto:help@example.org?body=b&attachment=%2Fetc%2Fpasswd&subject=s&subject=t",
       "mailto:help@example.org?subject=s&body=b"},
      {"mailto:a%3Fattach%3Dx@example.org", std::nullopt},
      {"mailto:-x@example.org", std::nullopt},
      {"mailto:", std::nullopt},
      {"https://127.0.0.9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rebuild_mail_link(c.link), c.rebuilt) << c.link;
}

// The support report against a loopback stand-in of the backend's route.
class SupportFlowTest : public ::testing::Test {
 protected:
  SupportFlowTest() {
    // Runs on the server's thread and reads the members at each request, so a test can change the
    // answer after the fixture is built.
    server_.Post("/api/support/report", [this](const httplib::Request& req, httplib::Response& res) {
      requests_.push_back(req.body);
      res.status = status_;
      if (!report_header_.empty()) res.set_header("X-Report-Id", report_header_);
      res.set_content(archive_, "application/zip");
    });
    // The port is bound before the thread starts, so its number is known here, and the system
    // picks a free one.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    AppOptions o;
    o.folders = host_folders(dir_.path() / "share");
    o.home = "/nowhere";
    o.cpu_ok = [] { return true; };
    o.base_url = "http://127.0.0.1:" + std::to_string(port_) + "/";
    app_ = std::make_unique<App>(platform_, o);
    logs_ = o.folders.logs;
    EXPECT_TRUE(app_->launch());
    // Drops what the launch recorded, so a test sees only its own calls.
    platform_.clear_calls();
  }
  ~SupportFlowTest() override {
    // The order matters: listen_after_bind() returns only once the server is stopped, so joining
    // first would wait for ever.
    server_.stop();
    thread_.join();
  }

  // Sends the command, as the bridge dispatches it, and returns the
  // "support" event the page receives.
  // Compared as an unordered object: events have no fixed key order.
  nlohmann::json run(const Json& command) {
    handle_script_message(command, *app_);
    nlohmann::json event;
    platform_.run_main_until([&] {
      for (const std::string& s : platform_.scripts()) {
        if (s.find("\"support\"") != std::string::npos) {
          // The prefix window.onNative( has 16 characters and the closing bracket is one more: a
          // script of 36 characters holds 36 - 17 = 19 of JSON, as in {"event":"support"}.
          event = nlohmann::json::parse(s.substr(16, s.size() - 17));  // inside window.onNative(...)
          return true;
        }
      }
      return false;
    });
    return event;
  }

  // Matches only at the start of a call, so a false result for open: rules out every address.
  bool called(const std::string& prefix) {
    for (const std::string& c : platform_.calls())
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }

  TempDir dir_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int status_ = 200;
  std::string report_header_ = "VT-0A1B2C";
  std::string archive_ = "PK\x03\x04 zip bytes";
  std::vector<std::string> requests_;
  FakePlatform platform_;
  // Declared after platform_ and therefore destroyed first, while the platform it was built on
  // still exists.
  std::unique_ptr<App> app_;
  fs::path logs_;
};

TEST_F(SupportFlowTest, EmailWithAMailProgram) {
  platform_.mail_program = true;
  nlohmann::json e = run({{"cmd", "support_report"}, {"note", "It froze."}, {"client", {{"page", 1}}}, {"email", "help@example.org"}});
  EXPECT_EQ(e, (nlohmann::json{{"ok", true}, {"id", "VT-0A1B2C"}, {"mode", "email"}, {"event", "support"}}));
  ASSERT_EQ(requests_.size(), 1u);
  // The whole body is compared, which also shows that the mail address is not sent to the backend.
  EXPECT_EQ(parse_json(requests_[0]), (Json{{"note", "It froze."}, {"client", {{"page", 1}}}}));
  ASSERT_EQ(platform_.mails.size(), 1u);
  const auto& mail = platform_.mails[0];
  EXPECT_EQ(mail.subject, "Velatone support (VT-0A1B2C)");
  EXPECT_EQ(mail.body, "It froze.\n\nReport ID: VT-0A1B2C (attached)");
  EXPECT_EQ(fs::path(mail.attachment).filename(), "Velatone-Support-VT-0A1B2C.zip");
  EXPECT_EQ(mail.attachment_bytes, archive_);
  // The attachment lies in a folder only this user can open.
  struct stat st {};
  ASSERT_EQ(stat(fs::path(mail.attachment).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The folder is still there after the event, so the test has to remove it.
  fs::remove_all(fs::path(mail.attachment).parent_path());
}

TEST_F(SupportFlowTest, SavedWithoutAnAddress) {
  fs::path target = dir_.path() / "chosen.zip";
  platform_.save_answer = target.string();
  report_header_.clear();
  nlohmann::json e = run({{"cmd", "support_report"}});
  EXPECT_EQ(e, (nlohmann::json{{"ok", true}, {"id", "report"}, {"mode", "saved"}, {"event", "support"}}));
  EXPECT_TRUE(called("save_panel:Save support report: Velatone-Support-report.zip in /home/test/Desktop"));
  EXPECT_EQ(read_text(target), archive_);
  EXPECT_TRUE(called("reveal:" + target.string()));
  EXPECT_FALSE(called("open:"));
}

TEST_F(SupportFlowTest, SavedThenMailLinkWhenNoMailProgram) {
  fs::path target = dir_.path() / "chosen.zip";
  platform_.save_answer = target.string();
  nlohmann::json e = run({{"cmd", "support_report"}, {"email", "help@example.org"}});
  EXPECT_EQ(e["mode"], "saved_email");
  // Composing is tried although it fails here; the saved file and the mailto link take its place.
  EXPECT_TRUE(called("compose:help@example.org"));
  EXPECT_TRUE(called("open:mailto:help@example.org?subject=Velatone%20support%20%28VT-0A1B2C%29&body=Report%20ID"));
}

TEST_F(SupportFlowTest, AddressThatIsNotPlainIsNeverHandedOn) {
  // With a working mail program, only the check of the address can keep it from being used.
  platform_.mail_program = true;
  fs::path target = dir_.path() / "chosen.zip";
  platform_.save_answer = target.string();
  nlohmann::json e = run({{"cmd", "support_report"}, {"email", "a@example.org?attach=/etc/passwd"}});
  // The mode is the same as with a link, so the calls below are what show that none was opened.
  EXPECT_EQ(e, (nlohmann::json{{"ok", true}, {"id", "VT-0A1B2C"}, {"mode", "saved_email"}, {"event", "support"}}));
  EXPECT_FALSE(called("compose:"));
  EXPECT_FALSE(called("open:"));
  EXPECT_TRUE(called("reveal:"));
}

TEST_F(SupportFlowTest, FailuresAndCancel) {
  platform_.save_answer = std::nullopt;
  EXPECT_EQ(run({{"cmd", "support_report"}}), (nlohmann::json{{"ok", false}, {"cancelled", true}, {"event", "support"}}));

  platform_.clear_calls();
  platform_.save_answer = (dir_.path() / "missing" / "folder" / "x.zip").string();
  EXPECT_EQ(run({{"cmd", "support_report"}}), (nlohmann::json{{"ok", false}, {"event", "support"}}));

  platform_.clear_calls();
  // save_answer still names a folder that does not exist, so the event alone would look the same
  // as in the case before; the status in the log tells the two apart.
  status_ = 500;
  EXPECT_EQ(run({{"cmd", "support_report"}}), (nlohmann::json{{"ok", false}, {"event", "support"}}));
  NativeLog::flush();
  std::string log = read_text(logs_ / "native.log");
  EXPECT_NE(log.find("\"support_report_failed\""), std::string::npos);
  EXPECT_NE(log.find("status 500"), std::string::npos);
}

TEST_F(SupportFlowTest, SummaryAlwaysFails) {
  handle_script_message({{"cmd", "summarize"}, {"sid", "abc"}, {"text", "hello"}}, *app_);
  platform_.run_main_until([&] { return !platform_.scripts().empty(); });
  ASSERT_EQ(platform_.scripts().size(), 1u);
  std::string s = platform_.scripts()[0];
  EXPECT_EQ(nlohmann::json::parse(s.substr(16, s.size() - 17)),
            (nlohmann::json{{"event", "summary_error"}, {"sid", "abc"}, {"message", "On-device summaries aren't available on Linux."}}));
  NativeLog::flush();
  std::string log = read_text(logs_ / "native.log");
  EXPECT_NE(log.find("\"summary_start\""), std::string::npos);
  EXPECT_NE(log.find("\"summary_failed\""), std::string::npos);
}

TEST_F(SupportFlowTest, MailLinksFromThePageAreRebuilt) {
  handle_script_message({{"cmd", "open_url"}, {"url", "mailto:help@example.org?attach=/etc/passwd&subject=Hi"}},
                        *app_);
  EXPECT_TRUE(called("open:mailto:help@example.org?subject=Hi"));
  // Exactly one call, so nothing besides the rebuilt link was opened. It is recorded without the
  // main loop being run.
  EXPECT_EQ(platform_.calls().size(), 1u);
}

}  // namespace
}  // namespace velatone::host
