#include "common/folders.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <system_error>

#include "support/other_user.h"
#include "support/temp_dir.h"

namespace velatone {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

constexpr uid_t NOBODY = 65534;

// The user's own links lead to the folder they name; what does not exist
// yet is kept as named below the real folder that does.
TEST(ResolveFolder, FollowsTheUsersLinksOnce) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "disk" / "Velatone");
  fs::create_directory_symlink(root / "disk" / "Velatone", root / "Velatone");
  fs::create_directory_symlink(root / "disk", root / "share");

  EXPECT_EQ(resolve_folder(root / "Velatone"), root / "disk" / "Velatone");
  EXPECT_EQ(resolve_folder(root / "share" / "Velatone" / "recordings"), root / "disk" / "Velatone" / "recordings");
  EXPECT_EQ(resolve_folder(root / "share" / "new" / "deeper"), root / "disk" / "new" / "deeper");
  EXPECT_EQ(resolve_folder(root / "Velatone" / ".." / "x"), root / "disk" / "x");  // ".." of the real folder
  EXPECT_FALSE(fs::exists(root / "disk" / "new"));  // nothing is made

  write_text(root / "file", "x");
  EXPECT_THROW(resolve_folder(root / "file" / "below"), std::system_error);
  EXPECT_THROW(resolve_folder(root / "missing" / ".." / "x"), std::system_error);
}

// Whether the group of `gid` is the private group of the user who runs the
// tests (their primary group, no members listed).
bool own_private_group(gid_t gid) {
  passwd* pw = getpwuid(geteuid());
  group* gr = getgrgid(gid);
  return pw && gr && pw->pw_gid == gid && (!gr->gr_mem || !gr->gr_mem[0]);
}

// A folder is used only when it and every folder above it belong to us or
// root and nobody else can change them; the message names the folder at
// fault nearest to the one wanted.
TEST(CheckedFolder, RefusesWhatOthersOwnOrCanChange) {
  const bool root = !testing::other_user_unavailable();
  struct Case {
    const char* name;
    bool needs_root;  // to give a folder away
    std::function<void(const fs::path& above, const fs::path& wanted)> prepare;
    const char* fault;  // "above", "wanted", or nullptr when the folder is used
    const char* why;
  } cases[] = {
      {"ours and closed", false, [](const fs::path&, const fs::path&) {}, nullptr, ""},
      {"open to read", false, [](const fs::path& a, const fs::path& w) {
         fs::permissions(a, fs::perms(0755));
         fs::permissions(w, fs::perms(0755));
       }, nullptr, ""},
      {"0777 on the path", false, [](const fs::path& a, const fs::path&) { fs::permissions(a, fs::perms(0777)); },
       "above", "can be changed by other users"},
      {"0777 itself", false, [](const fs::path&, const fs::path& w) { fs::permissions(w, fs::perms(0777)); },
       "wanted", "can be changed by other users"},
      {"0722 on the path", false, [](const fs::path& a, const fs::path&) { fs::permissions(a, fs::perms(0722)); },
       "above", "can be changed by other users"},
      {"sticky 1777 on the path, like /tmp", false,
       [](const fs::path& a, const fs::path&) { fs::permissions(a, fs::perms(01777)); }, nullptr, ""},
      {"another user's folder on the path", true,
       [](const fs::path& a, const fs::path&) { ASSERT_EQ(chown(a.c_str(), NOBODY, NOBODY), 0); }, "above",
       "belongs to another user"},
      {"another user's folder itself, closed", true,
       [](const fs::path&, const fs::path& w) { ASSERT_EQ(chown(w.c_str(), NOBODY, NOBODY), 0); }, "wanted",
       "belongs to another user"},
      {"another user's sticky folder", true,
       [](const fs::path& a, const fs::path&) {
         ASSERT_EQ(chown(a.c_str(), NOBODY, NOBODY), 0);
         fs::permissions(a, fs::perms(01777));
       }, "above", "belongs to another user"},
      {"writable by another group", true,
       [](const fs::path& a, const fs::path&) {
         ASSERT_EQ(chown(a.c_str(), -1, NOBODY), 0);
         fs::permissions(a, fs::perms(0775));
       }, "above", "can be changed by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;  // the cases below need root to give a folder away
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    const fs::path above = base / "shared", wanted = above / "Velatone";
    fs::create_directories(wanted);
    fs::permissions(above, fs::perms(0700));
    fs::permissions(wanted, fs::perms(0700));
    c.prepare(above, wanted);
    const fs::path at_fault = c.fault == nullptr ? fs::path() : std::string(c.fault) == "above" ? above : wanted;
    if (at_fault.empty()) {
      EXPECT_EQ(checked_folder(wanted), wanted);
      EXPECT_EQ(checked_folder(wanted / "not" / "made"), wanted / "not" / "made");
      continue;
    }
    try {
      checked_folder(wanted / "sessions");
      ADD_FAILURE() << "used";
    } catch (const UnsafeFolder& e) {
      EXPECT_EQ(std::string(e.what()), at_fault.string() + " " + c.why);
      EXPECT_EQ(e.folder(), wanted / "sessions");
      EXPECT_EQ(e.at(), at_fault);
      EXPECT_EQ(e.open_to_others(), std::string(c.why) == "can be changed by other users");
    }
    EXPECT_FALSE(fs::exists(wanted / "sessions"));
  }
  if (!root) GTEST_SKIP() << "the cases of another user's folders " << *testing::other_user_unavailable();
}

// A group-writable folder is safe only when its group is the owner's
// alone: nobody else has it as primary group and it lists nobody else.
TEST(CheckedFolder, APrivateGroupHasTheOwnerAsItsOneMember) {
  struct Case {
    const char* name;
    std::vector<uid_t> primary;
    std::vector<std::string> members;
    bool is_private;
  } cases[] = {
      {"the owner's primary group, nobody listed", {1000}, {}, true},
      {"the owner's primary group, the owner listed", {1000}, {"ann"}, true},
      {"listing the owner alone", {}, {"ann"}, true},
      {"another account's primary group too", {1000, 1001}, {}, false},
      {"another account's primary group only", {1001}, {}, false},
      {"another account's primary group, listing the owner", {1001}, {"ann"}, false},
      {"listing another member", {1000}, {"ann", "ben"}, false},
      {"listing someone else", {}, {"ben"}, false},
      {"nobody's group", {}, {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(detail::private_group(1000, "ann", c.primary, c.members), c.is_private) << c.name;
}

// A group of the user's own, as systems that give each user a group of
// their own make with the umask 002, changes nothing for anyone else.
TEST(CheckedFolder, AGroupOfTheUsersOwnMayWrite) {
  TempDir dir;
  const fs::path wanted = fs::canonical(dir.path()) / "Velatone";
  fs::create_directory(wanted);
  fs::permissions(wanted, fs::perms(0775));
  struct stat st {};
  ASSERT_EQ(stat(wanted.c_str(), &st), 0);
  if (!own_private_group(st.st_gid)) GTEST_SKIP() << "the folder's group is not the user's own private group";
  EXPECT_EQ(checked_folder(wanted), wanted);
}

// A link of the user's in the path to a folder another user owns leads
// there, and is refused there.
TEST(CheckedFolder, ALinkToAnotherUsersFolderIsRefusedWhereItLeads) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directory(base / "theirs");
  ASSERT_EQ(chown((base / "theirs").c_str(), NOBODY, NOBODY), 0);
  fs::create_directory_symlink(base / "theirs", base / "share");
  try {
    checked_folder(base / "share" / "Velatone");
    ADD_FAILURE() << "used";
  } catch (const UnsafeFolder& e) {
    EXPECT_EQ(std::string(e.what()), (base / "theirs").string() + " belongs to another user");
    EXPECT_EQ(e.folder(), base / "theirs" / "Velatone");
  }
}

TEST(Temporaries, OnlyOursOfTheNamedFilesGo) {
  TempDir dir;
  const std::vector<std::string> gone = {"settings.json.tmp", "settings.json.tmp-AbC123", "settings.json.part",
                                         "audio.wav.tmp-zzzzzz"};
  const std::vector<std::string> kept = {"settings.json",        "settings.json.tmp-AbC12",  "settings.json.tmp-AbC1234",
                                         "settings.json.tmp-Ab_123", "notes.tmp",          "other.json.tmp",
                                         "audio.wav",            "settings.json.tmp.bak"};
  for (const auto& name : gone) write_text(dir.path() / name, "x");
  for (const auto& name : kept) write_text(dir.path() / name, "x");
  // A link in a temporary's place goes; what it points to stays.
  write_text(dir.path() / "elsewhere", "keep");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "audio.wav.tmp");
  remove_temporaries(dir.path(), {"settings.json", "audio.wav"});
  for (const auto& name : gone) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
  EXPECT_FALSE(fs::is_symlink(dir.path() / "audio.wav.tmp"));
  EXPECT_EQ(testing::read_text(dir.path() / "elsewhere"), "keep");
  remove_temporaries(dir.path() / "missing", {"settings.json"});  // no folder: nothing to do
}

TEST(DataFolderEntries, OursByName) {
  for (const char* name : {"settings.json", "instance.lock", "backend.lock", "logs", "recordings", "web", "0123456789",
                           "abcdef0123"})
    EXPECT_TRUE(is_data_folder_entry(name)) << name;
  for (const char* name : {"public.txt", "public_html", "settings.json.bak", "ABCDEF0123", "0123456789a", "012345678",
                           "012345678g", ".web"})
    EXPECT_FALSE(is_data_folder_entry(name)) << name;
}

}  // namespace
}  // namespace velatone
