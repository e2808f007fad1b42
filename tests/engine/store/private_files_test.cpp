// What the engine keeps is readable by the user who runs it alone,
// whatever the umask, and is never read or written through a planted link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "common/folders.h"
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
  // Starts the engine and its log again on `folder`.
  void restart_on(const fs::path& folder) {
    diagnostics::reset();
    shutdown();
    setenv("TALLOWMERE_DATA", folder.c_str(), 1);
    setup();
    diagnostics::setup();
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

// The data folder may be the user's own link to a folder elsewhere: the
// engine starts on it, and settings, parts and the rest land where it leads.
TEST_F(PrivateFilesTest, TheDataFolderMayBeTheUsersLink) {
  const fs::path disk = fs::canonical(data()) / "disk";
  fs::create_directories(disk / "Velatone");
  fs::create_directory_symlink(disk / "Velatone", data() / "Velatone");
  restart_on(data() / "Velatone");
  EXPECT_EQ(env().data, disk / "Velatone");
  save_settings(Json{{"next_attendees", "Ann, Bo"}});
  EXPECT_EQ(read_text(disk / "Velatone" / "settings.json").find("Ann, Bo") != std::string::npos, true);
  note_jobs();
  Body body("RIFF part");
  const std::string sid = import_recording(body, {.group = "g", .part = 1, .started = 1.8e9});
  EXPECT_EQ(read_text(disk / "Velatone" / sid / "audio.wav"), "RIFF part");
  EXPECT_TRUE(fs::is_symlink(data() / "Velatone"));  // the user's link stays
  EXPECT_EQ(mode_of(disk / "Velatone"), 0700u);
}

// Only what the engine makes in the data folder is tightened, once at start:
// the user's own files beside the sessions keep their modes, and a mode the
// user gives the folder later stays.
TEST_F(PrivateFilesTest, TheUsersOwnFilesBesideTheSessionsAreLeftAlone) {
  const fs::path shared = data() / "shared";
  write_text(shared / "public.txt", "for everyone");
  write_text(shared / "public_html" / "index.html", "<p>hi</p>");
  write_text(shared / "0123456789" / "session.json", "{}");
  fs::permissions(shared / "public.txt", fs::perms(0644));
  for (const fs::path& p : {shared, shared / "public_html", shared / "0123456789"}) fs::permissions(p, fs::perms(0755));
  restart_on(shared);
  EXPECT_EQ(mode_of(shared), 0700u);
  EXPECT_EQ(mode_of(shared / "0123456789"), 0700u);
  EXPECT_EQ(mode_of(shared / "public.txt"), 0644u);
  EXPECT_EQ(mode_of(shared / "public_html"), 0755u);

  fs::permissions(shared, fs::perms(0750));
  system_check();
  note_jobs();
  new_session(std::string("Later"));
  EXPECT_EQ(mode_of(shared), 0750u);
  EXPECT_EQ(mode_of(shared / "public.txt"), 0644u);
}

// A data folder that another user owns or can change, or that lies in such
// a folder, is refused at start, and nothing is written into it.
TEST_F(PrivateFilesTest, AnotherUsersOrAnOpenFolderIsRefused) {
  const bool root = !testing::other_user_unavailable();
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const fs::path& above)> prepare;
    const char* why;
  } cases[] = {
      {"open to all", false, [](const fs::path& a) { fs::permissions(a, fs::perms(0777)); },
       "can be changed by other users"},
      {"another user's", true, [](const fs::path& a) { ASSERT_EQ(chown(a.c_str(), 65534, 65534), 0); },
       "belongs to another user"},
      {"another user's, open to all, with their log in it", true,
       [](const fs::path& a) {
         write_text(a / "Velatone" / "logs" / "engine.log", "");
         fs::permissions(a / "Velatone" / "logs" / "engine.log", fs::perms(0666));
         for (const fs::path& p : {a, a / "Velatone", a / "Velatone" / "logs"}) {
           ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
           fs::permissions(p, fs::perms(0777));
         }
       },
       "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    const fs::path above = data() / c.name;
    fs::create_directories(above);
    c.prepare(above);
    const std::vector<std::string> before = testing::names_below(above);
    diagnostics::reset();
    shutdown();
    setenv("TALLOWMERE_DATA", (above / "Velatone").c_str(), 1);
    try {
      setup();
      ADD_FAILURE() << "used";
    } catch (const UnsafeFolder& e) {
      const fs::path fault = fs::exists(above / "Velatone") && c.needs_root ? above / "Velatone" : above;
      EXPECT_EQ(std::string(e.what()), fault.string() + " " + c.why);
      EXPECT_EQ(e.folder(), above / "Velatone");
    }
    EXPECT_EQ(testing::names_below(above), before);
  }
  if (!root) GTEST_SKIP() << "the cases of another user's folders: " << *testing::other_user_unavailable();
}

// What writes cut off by an earlier end left behind goes at the next start;
// the user's files that look alike stay.
TEST_F(PrivateFilesTest, LeftoverTemporariesGoAtStart) {
  start_engine();
  note_jobs();
  const std::string sid = new_session(std::string("Kept")).at("id").get<std::string>();
  const std::vector<fs::path> gone = {data() / "settings.json.tmp", data() / "settings.json.tmp-AbC123",
                                      session_dir(sid) / "session.json.tmp", session_dir(sid) / "job-started.tmp",
                                      session_dir(sid) / "audio.wav.tmp-x1Y2z3",
                                      session_dir(sid) / "session.json.tmp-000000", session_dir(sid) / "job-started"};
  const std::vector<fs::path> kept = {data() / "notes.tmp", data() / "settings.json.tmp-toolong",
                                      data() / "mine" / "session.json.tmp", session_dir(sid) / "session.json"};
  for (const fs::path& p : gone) write_text(p, "x");
  for (const fs::path& p : kept)
    if (!fs::exists(p)) write_text(p, "x");
  remove_leftover_temporaries();
  for (const fs::path& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(load(sid)["title"], "Kept");
}

}  // namespace
}  // namespace velatone::engine
