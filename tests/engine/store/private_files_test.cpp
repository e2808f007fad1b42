// What the engine keeps is readable by the user who runs it alone,
// whatever the umask, and is never read or written through a planted link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diagnostics/activity_log.h"
#include "engine/store/engine.h"
#include "engine/store/intake.h"
#include "engine/store/sessions.h"
#include "support/engine_fixture.h"
#include "support/other_user.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class Body : public ByteStream {
 public:
  explicit Body(std::string bytes) : bytes_(std::move(bytes)) {}
  size_t read(char* buffer, size_t max) override {
    size_t n = std::min(max, bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

class PrivateFilesTest : public testing::EngineTest {
 protected:
  void SetUp() override { old_mask_ = umask(022); }  // the usual umask: files 0644 unless we say otherwise
  void TearDown() override {
    EngineTest::TearDown();
    umask(old_mask_);
  }

 private:
  mode_t old_mask_ = 0;
};

// A data folder as an earlier version left it is closed at start; what is
// made afterwards is private from the start.
TEST_F(PrivateFilesTest, AnOpenDataFolderIsClosedAndWhatIsMadeIsPrivate) {
  write_text(data() / "settings.json", "{}");
  write_text(data() / "0123456789" / "session.json", "{}");
  write_text(data() / "logs" / "engine.log.1", "");
  for (const fs::path& p : {data(), data() / "0123456789", data() / "logs"}) fs::permissions(p, fs::perms(0755));
  for (const fs::path& p : {data() / "settings.json", data() / "0123456789" / "session.json"})
    fs::permissions(p, fs::perms(0644));
  start_engine();
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(data() / "0123456789"), 0700u);
  EXPECT_EQ(mode_of(data() / "logs"), 0700u);

  fs::remove(data() / "settings.json");
  save_settings(Json{{"next_attendees", "Ann, Bo"}});
  EXPECT_EQ(mode_of(data() / "settings.json"), 0600u);
  note_jobs();
  Body body("RIFF part");
  const std::string sid = import_recording(body, {.group = "g", .part = 1, .started = 1.8e9});
  EXPECT_EQ(mode_of(session_dir(sid)), 0700u);
  EXPECT_EQ(mode_of(session_dir(sid) / "session.json"), 0600u);
  EXPECT_EQ(mode_of(session_dir(sid) / "audio.wav"), 0600u);
  EXPECT_EQ(mode_of(data() / "logs" / "engine.log"), 0600u);
}

// A second account on the machine: the record, the settings and the log
// stay closed to it even where a folder above them was opened by hand.
TEST_F(PrivateFilesTest, AnotherUserReadsNoRecordSettingsOrLog) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  start_engine();
  note_jobs();
  const std::string sid = new_session(std::string("Board review")).at("id").get<std::string>();
  save_settings(Json{{"next_glossary", "Quarterly"}});
  diagnostics::log("check", Json::object());
  const std::vector<std::string> files = {(session_dir(sid) / "session.json").string(),
                                          (data() / "settings.json").string(),
                                          (data() / "logs" / "engine.log").string()};
  for (const fs::path& p : {data(), session_dir(sid), data() / "logs"}) {
    // Each level open but the last: the file alone must keep it out.
    int code = testing::as_other_user([&] {
      for (const std::string& f : files)
        if (open(f.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 1;
      return 0;
    });
    EXPECT_EQ(code, 0) << "with " << p << " open";
    fs::permissions(p, fs::perms(0755));
  }
  int code = testing::as_other_user([&] {
    for (const std::string& f : files)
      if (open(f.c_str(), O_RDONLY) >= 0 || errno != EACCES) return 1;
    return 0;
  });
  EXPECT_EQ(code, 0) << "with every folder open";
}

// A record replaced by a link to a file elsewhere is not read through it.
TEST_F(PrivateFilesTest, ARecordThatIsALinkIsNotRead) {
  start_engine();
  note_jobs();
  const std::string sid = new_session(std::string("Real")).at("id").get<std::string>();
  const fs::path record = session_dir(sid) / "session.json";
  const fs::path elsewhere = data() / "elsewhere.json";
  fs::rename(record, elsewhere);
  fs::create_symlink(elsewhere, record);
  EXPECT_ANY_THROW(load(sid));
  EXPECT_TRUE(list_sessions().empty());

  // Settings likewise: a link reads as no settings at all.
  save_settings(Json{{"language", "es"}});
  fs::rename(data() / "settings.json", data() / "elsewhere-settings.json");
  fs::create_symlink(data() / "elsewhere-settings.json", data() / "settings.json");
  EXPECT_EQ(get_settings()["language"], "en");
}

}  // namespace
}  // namespace velatone::engine
