// The processor check, the user defaults, the menu table and the folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "core/cpu_check.h"
#include "core/menu.h"
#include "core/paths.h"
#include "core/user_defaults.h"
#include "support/temp_dir.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The feature query is handed in as a callback, so the rows can describe processors other than the
// one the test runs on. Each x86_64 row with two features leaves out a different one of the three.
// The i686 row has all three and is still refused.
TEST(CpuCheck, RecogniserBuildNeedsItsInstructions) {
  struct Case {
    const char* machine;
    std::set<std::string> features;
    bool want;
  };
  const std::vector<Case> cases = {
      {"x86_64", {"avx2", "fma", "f16c"}, true},
      {"x86_64", {"avx2", "fma"}, false},
      {"x86_64", {"fma", "f16c"}, false},
      {"x86_64", {"avx2", "f16c"}, false},
      {"x86_64", {}, false},
      {"aarch64", {}, true},
      {"arm64", {}, true},
      {"i686", {"avx2", "fma", "f16c"}, false},
      {"riscv64", {}, false},
  };
  for (const Case& c : cases) {
    auto has = [&](const char* f) { return c.features.count(f) > 0; };
    EXPECT_EQ(cpu_can_run_recogniser(c.machine, has), c.want) << c.machine << " " << c.features.size();
  }
}

TEST(UserDefaults, FrameRoundTripAndBadValues) {
  TempDir dir;
  UserDefaults d(dir.path() / "cfg" / "Velatone" / "defaults.ini");
  EXPECT_FALSE(d.frame("main"));
  // With the mask lifted, the modes checked below come from the defaults code itself: under a mask
  // of 077 a file created as 0666 would also end up as 0600. The mask belongs to the whole
  // process, so it is put back at once.
  const mode_t old_mask = umask(0);
  d.set_frame("main", {10, 20, 1240, 820});
  umask(old_mask);
  EXPECT_EQ(fs::status(dir.path() / "cfg" / "Velatone" / "defaults.ini").permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir.path() / "cfg" / "Velatone").permissions(), fs::perms(0700));
  d.set_bool("screenAsked", true);
  EXPECT_EQ(d.frame("main"), (WindowFrame{10, 20, 1240, 820}));
  EXPECT_EQ(d.get_bool("screenAsked"), true);
  // An optional that held false would still count as true here, so this passes only when no value
  // is stored at all.
  EXPECT_FALSE(d.get_bool("screenWorked"));

  for (const char* bad : {"1 2 3", "1 2 3 4 5", "a b c d", "0 0 0 10", "0 0 10 -1"}) {
    write_text(dir.path() / "bad.ini", std::string("[frames]\nmain=") + bad + "\n");
    EXPECT_FALSE(UserDefaults(dir.path() / "bad.ini").frame("main")) << bad;
  }
  write_text(dir.path() / "broken.ini", "\x01 not a key file [");
  EXPECT_FALSE(UserDefaults(dir.path() / "broken.ini").frame("main"));
}

TEST(UserDefaults, SavedFrameIsRestoredOnlyOnAMonitor) {
  const std::vector<WindowFrame> one{{0, 0, 1920, 1080}};
  // The second monitor covers x 1920 to 3199 and y -200 to 823, so a window at y -150 can lie on
  // it while being above the first one.
  const std::vector<WindowFrame> two{{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}};
  struct Case {
    const char* name;
    WindowFrame frame;
    std::vector<WindowFrame> monitors;
    bool restored;
  };
  // The two rows at the right edge mark the limit: at x 1800, 1920 - 1800 = 120 columns are still
  // on the monitor and the frame is restored; at 1821 only 99 are, and it is not. At y -30, 790 of
  // 820 rows are visible and the frame is still refused, so the overlap as a whole does not
  // decide.
  const std::vector<Case> cases = {
      {"inside", {100, 80, 1240, 820}, one, true},
      {"larger than the monitor", {0, 0, 3000, 2000}, one, true},
      {"mostly off to the right, top band reachable", {1800, 100, 1240, 820}, one, true},
      {"only 99 pixels on the monitor", {1821, 100, 1240, 820}, one, false},
      {"right of every monitor", {4000, 100, 1240, 820}, one, false},
      {"below the monitor", {100, 1100, 1240, 820}, one, false},
      {"top band above the monitor", {100, -30, 1240, 820}, one, false},
      {"negative, far away", {-5000, -5000, 1240, 820}, one, false},
      {"on a second monitor that was unplugged", {2100, 0, 1240, 820}, one, false},
      {"on the second monitor", {2100, 0, 1240, 820}, two, true},
      {"second monitor's area above the first", {2100, -150, 1000, 700}, two, true},
      {"no monitors", {100, 80, 1240, 820}, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(frame_on_monitors(c.frame, c.monitors), c.restored) << c.name;
}

TEST(Menu, ShortcutsUseControl) {
  EXPECT_EQ(accelerator("q"), "<Control>q");
  EXPECT_EQ(accelerator("Z"), "<Control><Shift>z");
  EXPECT_EQ(accelerator("?"), "<Control>question");
  EXPECT_EQ(accelerator(""), "");
  std::set<std::string> keys;
  // Items without a key are left out, since several may have none; insert() reports false in
  // second for a key already in the set.
  for (const MenuItem& item : menu_items())
    if (!item.key.empty()) EXPECT_TRUE(keys.insert(item.key).second) << "shortcut used twice: " << item.key;
}

TEST(Folders, FromTheEnvironment) {
  EXPECT_EQ(user_data_folder("/x/data", "/home/a"), fs::path("/x/data"));
  // A relative value is treated like an unset one, so the result does not depend on the folder the
  // program was started in.
  EXPECT_EQ(user_data_folder("relative", "/home/a"), fs::path("/home/a/.local/share"));
  EXPECT_EQ(user_data_folder(nullptr, "/home/a"), fs::path("/home/a/.local/share"));
  HostFolders f = host_folders("/u");
  EXPECT_EQ(f.data, fs::path("/u/Velatone"));
  EXPECT_EQ(f.logs, fs::path("/u/Velatone/logs"));
  EXPECT_EQ(f.former, fs::path("/u/Tallowmere"));
}

// The config and cache folders may be the user's links too (as dotfile
// managers make them): they are used where they lead, and the user
// defaults are saved there.
TEST(Folders, TheConfigAndCacheFoldersMayBeTheUsersLinks) {
  TempDir dir;
  // The temporary folder may itself be reached through a link; without canonical() the resolved
  // paths expected below could differ from it in spelling.
  const fs::path home = fs::canonical(dir.path());
  fs::create_directories(home / "dotfiles" / "Velatone");
  fs::create_directories(home / "config");
  fs::create_directory_symlink(home / "dotfiles" / "Velatone", home / "config" / "Velatone");
  fs::create_directories(home / "big-disk");
  fs::create_directory_symlink(home / "big-disk", home / "cache");
  HostFolders wanted = host_folders(home / "share");
  wanted.config = home / "config" / "Velatone";
  // Only cache exists, as a link; velatone/models below it does not. The check has to resolve the
  // part that exists and append the rest.
  wanted.cache = home / "cache" / "velatone" / "models";
  CheckedFolders checked = check_host_folders(wanted);
  EXPECT_TRUE(checked.refused.empty()) << checked.why;
  EXPECT_EQ(checked.folders.config, home / "dotfiles" / "Velatone");
  EXPECT_EQ(checked.folders.cache, home / "big-disk" / "velatone" / "models");
  UserDefaults defaults(checked.folders.config / kDefaultsFile);
  defaults.set_frame("main", {10, 20, 900, 700});
  // Written through the resolved folder and read back through the link: both paths must lead to
  // the same file.
  EXPECT_EQ(UserDefaults(wanted.config / kDefaultsFile).frame("main"), (WindowFrame{10, 20, 900, 700}));
  EXPECT_TRUE(fs::is_symlink(wanted.config));
  EXPECT_FALSE(fs::exists(home / "big-disk" / "velatone"));  // only looked at

  // A cache others can change stops no launch: the engine refuses it when
  // it would use it.
  fs::permissions(home / "big-disk", fs::perms(0777));
  checked = check_host_folders(wanted);
  EXPECT_TRUE(checked.refused.empty()) << checked.why;
  EXPECT_EQ(checked.folders.cache, home / "big-disk" / "velatone" / "models");

  // A refused config folder keeps nothing and reads nothing.
  UserDefaults none("");
  none.set_bool("screenAsked", true);
  EXPECT_EQ(none.get_bool("screenAsked"), std::nullopt);
}

TEST(Folders, TheDevelopmentBackendIsNamedByTheInformationFile) {
  TempDir dir;
  struct Case {
    const char* text;  // nullptr: no file
    fs::path expected;
  } cases[] = {
      {"[Velatone]\nProjectDir=/src/build/backend-bin\n", "/src/build/backend-bin"},
      {"[Velatone]\nProjectDir=/with space/bin\nOther=1\n", "/with space/bin"},
      {"[Velatone]\nProjectDir=\n", ""},
      {"[Velatone]\nOther=1\n", ""},
      {"[Elsewhere]\nProjectDir=/x\n", ""},
      {"not a key file", ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    fs::path file = dir.path() / kInfoFile;
    // The cases share one file name, so the file of the case before must go, or the row without a
    // file would read it. Removing a file that is not there is no error.
    fs::remove(file);
    if (c.text) write_text(file, c.text);
    EXPECT_EQ(project_dir(file), c.expected) << (c.text ? c.text : "no file");
  }
}

TEST(Folders, FormerDataFolderMovesOnce) {
  {
    TempDir dir;
    HostFolders f = host_folders(dir.path());
    write_text(f.former / "abc" / "session.json", "{}");
    EXPECT_TRUE(migrate_data_folder(f.former, f.data));
    EXPECT_EQ(read_text(f.data / "abc" / "session.json"), "{}");
    EXPECT_FALSE(fs::exists(f.former));
  }
  {
    TempDir dir;
    HostFolders f = host_folders(dir.path());
    write_text(f.former / "old", "1");
    write_text(f.data / "new", "2");
    // With both folders present nothing is merged or overwritten: the call returns false and each
    // keeps its own file.
    EXPECT_FALSE(migrate_data_folder(f.former, f.data));
    EXPECT_EQ(read_text(f.former / "old"), "1");
    EXPECT_EQ(read_text(f.data / "new"), "2");
  }
  {
    TempDir dir;
    HostFolders f = host_folders(dir.path());
    EXPECT_FALSE(migrate_data_folder(f.former, f.data));
    // With nothing to move, no empty data folder may be left behind either.
    EXPECT_FALSE(fs::exists(f.data));
  }
}

}  // namespace
}  // namespace velatone::host
