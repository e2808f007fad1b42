#include "common/files.h"
#include "common/folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "support/failing_writes.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace velatone {
namespace {

// A write that fails (a full disk, a file too large) leaves the target as it
// was and no temporary beside it.
TEST(ReplaceFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "session.json";
  replace_file(target, "old");
  for (int error : {ENOSPC, EFBIG, EIO}) {
    testing::FailingWrites full("session.json.tmp", error);
    try {
      replace_file(target, "new");
      ADD_FAILURE() << "no error for " << error;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), error);
    }
    EXPECT_EQ(testing::read_text(target), "old");
    EXPECT_FALSE(testing::temporary_beside(target)) << error;
  }
  replace_file(target, "new");
  EXPECT_EQ(testing::read_text(target), "new");
}

// An input file reads and seeks like std::ifstream, but no program started
// meanwhile inherits its descriptor.
TEST(InputFile, ReadsAndSeeksAndIsClosedOnExec) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "model.bin";
  testing::write_text(file, std::string("head\0tail", 9));
  InputFile in(file);
  ASSERT_TRUE(in);
  int flags = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec))
    if (fs::read_symlink(entry.path(), ec) == file) flags = fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
  EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << flags;
  in.seekg(0, std::ios::end);
  EXPECT_EQ(in.tellg(), 9);
  in.seekg(5);
  std::string tail(4, ' ');
  EXPECT_TRUE(in.read(tail.data(), 4));
  EXPECT_EQ(tail, "tail");
  EXPECT_FALSE(in.read(tail.data(), 1));
  EXPECT_FALSE(InputFile(dir.path() / "missing"));
}

// A folder is removed whole while another thread keeps making and removing a
// file inside it, as the transcription job does with its start mark.
TEST(RemoveTree, EntriesThatComeAndGoMeanwhileAreNoFailure) {
  testing::TempDir dir;
  for (int round = 0; round < 100; ++round) {
    const fs::path folder = dir.path() / ("s" + std::to_string(round));
    for (int i = 0; i < 40; ++i) testing::write_text(folder / ("f" + std::to_string(i)), "x");
    testing::write_text(folder / "sub" / "g", "y");
    std::atomic<bool> started{false};
    std::thread toucher([&] {
      const fs::path mark = folder / "job-started";
      for (int i = 0; i < 200000; ++i) {
        {
          std::ofstream out(mark);
          if (!out) break;  // the folder is gone
        }
        started = true;
        std::error_code ec;
        fs::remove(mark, ec);
      }
    });
    while (!started) std::this_thread::yield();
    EXPECT_NO_THROW(remove_tree(folder)) << round;
    toucher.join();
    EXPECT_FALSE(fs::exists(folder)) << round;
  }
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Entries of a folder, by name.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The process's umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// Files we keep are private whatever the umask, and a symlink planted where
// the temporary or the file itself goes is replaced, never written through.
TEST(ReplaceFile, PrivateAndNeverThroughAPlantedLink) {
  ScopedUmask open_mask(0);
  testing::TempDir dir;
  const fs::path victim = dir.path() / "victim";
  testing::write_text(victim, "keep me");
  const fs::path record = dir.path() / "session.json";
  fs::create_symlink(victim, dir.path() / "session.json.tmp");
  replace_file(record, "one");
  EXPECT_EQ(testing::read_text(record), "one");
  EXPECT_EQ(mode_of(record), 0600u);

  fs::remove(dir.path() / "session.json.tmp");
  fs::remove(record);
  fs::create_symlink(victim, record);
  replace_file(record, "two");
  EXPECT_FALSE(fs::is_symlink(record));
  EXPECT_EQ(testing::read_text(record), "two");
  EXPECT_EQ(testing::read_text(victim), "keep me");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"session.json", "victim"}));
}

// Its temporary never stays behind, whatever step fails.
TEST(ReplaceFile, AFailedReplaceLeavesNoTemporary) {
  testing::TempDir dir;
  // A folder in the target's place: the rename fails.
  testing::write_text(dir.path() / "record" / "inside", "x");
  EXPECT_THROW(replace_file(dir.path() / "record", "new"), std::system_error);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record"});
  // No folder to write in: nothing is made.
  EXPECT_THROW(replace_file(dir.path() / "missing" / "record", "new"), std::system_error);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record"});
}

TEST(CreateTemporary, UniqueExclusiveAndPrivate) {
  ScopedUmask open_mask(0);
  testing::TempDir dir;
  const fs::path target = dir.path() / "audio.wav";
  Temporary a = create_temporary(target), b = create_temporary(target);
  close(a.fd);
  close(b.fd);
  EXPECT_NE(a.path, b.path);
  for (const Temporary& t : {a, b}) {
    EXPECT_EQ(t.path.parent_path(), dir.path());
    EXPECT_EQ(t.path.filename().string().rfind("audio.wav.tmp-", 0), 0u) << t.path;
    EXPECT_EQ(t.path.filename().string().size(), std::string("audio.wav.tmp-").size() + 6);
    EXPECT_EQ(mode_of(t.path), 0600u);
  }
}

TEST(ReadFile, AKeptFileIsNeverReadThroughALink) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "elsewhere", "secret");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "session.json");
  EXPECT_EQ(read_file(dir.path() / "session.json"), "secret");
  try {
    read_file(dir.path() / "session.json", Links::refuse);
    ADD_FAILURE() << "read through a link";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_EQ(read_file(dir.path() / "elsewhere", Links::refuse), "secret");
}

TEST(PrivateFolders, NewOrLeftOpenByAnEarlierVersion) {
  ScopedUmask open_mask(0);
  testing::TempDir dir;
  const fs::path fresh = dir.path() / "a" / "b" / "data";
  make_private_folder(fresh);
  EXPECT_EQ(mode_of(fresh), 0700u);
  make_private_folder(fresh);  // already there: no failure
  EXPECT_EQ(mode_of(fresh), 0700u);

  // A data folder as an earlier version left it.
  const fs::path data = dir.path() / "old";
  const fs::path outside = dir.path() / "outside";
  testing::write_text(outside, "not ours");
  fs::permissions(outside, fs::perms(0644));
  testing::write_text(data / "settings.json", "{}");
  testing::write_text(data / "0123456789" / "session.json", "{}");
  testing::write_text(data / "logs" / "engine.log", "");
  fs::create_symlink(outside, data / "link");
  // The user's own files beside ours.
  testing::write_text(data / "public.txt", "shared");
  testing::write_text(data / "public_html" / "index.html", "shared");
  for (const fs::path& p : {data, data / "0123456789", data / "logs", data / "public_html"})
    fs::permissions(p, fs::perms(0755));
  fs::permissions(data / "settings.json", fs::perms(0644));
  fs::permissions(data / "public.txt", fs::perms(0644));
  fs::permissions(data / "logs" / "engine.log", fs::perms(0400));
  make_private_tree(data, is_data_folder_entry);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(data / "0123456789"), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_EQ(mode_of(data / "logs" / "engine.log"), 0400u);  // below: closed by its folder, and never widened
  EXPECT_EQ(mode_of(outside), 0644u);                       // a link's target is not ours
  EXPECT_EQ(mode_of(data / "public.txt"), 0644u);           // nor are the user's files
  EXPECT_EQ(mode_of(data / "public_html"), 0755u);

  // A link in the folder's own place is refused, its target unchanged.
  fs::create_symlink(outside, dir.path() / "linked");
  EXPECT_THROW(make_private_folder(dir.path() / "linked"), std::system_error);
  EXPECT_EQ(mode_of(outside), 0644u);
}

// Another local user reaches nothing in a private folder, even where the
// folders above it are open.
TEST(PrivateFolders, AnotherUserReadsNothing) {
  if (auto why = testing::other_user_unavailable()) GTEST_SKIP() << *why;
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path data = dir.path() / "data";
  make_private_folder(data);
  replace_file(data / "settings.json", "{\"next_attendees\": \"Ann\"}");
  const std::string folder = data.string(), file = (data / "settings.json").string();
  int code = testing::as_other_user([&] {
    if (open(folder.c_str(), O_RDONLY | O_DIRECTORY) >= 0) return 1;
    if (open(file.c_str(), O_RDONLY) >= 0) return 2;
    return errno == EACCES ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  // The file alone closes too, were its folder opened.
  fs::permissions(data, fs::perms(0755));
  code = testing::as_other_user([&] { return open(file.c_str(), O_RDONLY) >= 0 ? 1 : errno == EACCES ? 0 : 3; });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace velatone
