#include "core/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/other_user.h"
#include "support/temp_dir.h"

namespace velatone::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

TEST(InstanceLock, OneHolderAtATime) {
  TempDir dir;
  auto first = acquire_instance_lock(dir.path(), 0ms);
  ASSERT_TRUE(first);
  EXPECT_FALSE(acquire_instance_lock(dir.path(), 0ms));
  EXPECT_FALSE(acquire_instance_lock(dir.path(), 50ms));
  first.reset();
  EXPECT_TRUE(acquire_instance_lock(dir.path(), 0ms));
}

TEST(InstanceLock, ARelaunchedInstanceWaitsForTheRelease) {
  TempDir dir;
  auto old_instance = acquire_instance_lock(dir.path(), 0ms);
  ASSERT_TRUE(old_instance);
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    old_instance->release();
  });
  auto relaunched = acquire_instance_lock(dir.path(), 10000ms);
  releaser.join();
  EXPECT_TRUE(relaunched);
}

TEST(InstanceLock, ReleasedTwiceIsHarmlessAndMissingFolderFails) {
  TempDir dir;
  auto lock = acquire_instance_lock(dir.path(), 0ms);
  ASSERT_TRUE(lock);
  lock->release();
  lock->release();
  EXPECT_TRUE(acquire_instance_lock(dir.path(), 0ms));
  EXPECT_FALSE(acquire_instance_lock(dir.path() / "missing", 0ms));
}

// The lock is a private file, not the folder: a descriptor of the folder
// that someone keeps (and locks) holds nothing, and the file is the user's
// alone, 0600 whatever the umask.
TEST(InstanceLock, AFileOnlyThisUserCanOpen) {
  TempDir dir;
  int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(flock(folder, LOCK_EX | LOCK_NB), 0);
  const mode_t old_mask = umask(0);
  auto lock = acquire_instance_lock(dir.path(), 0ms);
  umask(old_mask);
  EXPECT_TRUE(lock);
  close(folder);
  struct stat st {};
  ASSERT_EQ(lstat((dir.path() / kInstanceLockFile).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  std::error_code why;
  EXPECT_FALSE(acquire_instance_lock(dir.path(), 0ms, &why));
  EXPECT_EQ(why, std::errc::operation_would_block);
  EXPECT_FALSE(acquire_instance_lock(dir.path() / "missing", 0ms, &why));
  EXPECT_EQ(why, std::errc::no_such_file_or_directory);

  if (auto skip = testing::other_user_unavailable()) GTEST_SKIP() << *skip;
  const std::string file = (dir.path() / kInstanceLockFile).string();
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);  // let it reach the file
  EXPECT_EQ(testing::as_other_user([&] { return open(file.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0);
}

// A lock file another user made (in a folder once open to all) is not
// taken as ours: it is replaced by a file of this user.
TEST(InstanceLock, AFileOfAnotherUserIsReplaced) {
  if (auto skip = testing::other_user_unavailable()) GTEST_SKIP() << *skip;
  TempDir dir;
  const fs::path file = dir.path() / kInstanceLockFile;
  testing::write_text(file, "");
  ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  auto lock = acquire_instance_lock(dir.path(), 0ms);
  ASSERT_TRUE(lock);
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace velatone::host
