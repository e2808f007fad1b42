#include "core/instance_lock.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"

namespace velatone::host {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(InstanceLock, OneHolderAtATime) {
  TempDir dir;
  auto first = InstanceLock::acquire(dir.path(), 0ms);
  ASSERT_TRUE(first);
  EXPECT_FALSE(InstanceLock::acquire(dir.path(), 0ms));
  EXPECT_FALSE(InstanceLock::acquire(dir.path(), 50ms));
  first.reset();
  EXPECT_TRUE(InstanceLock::acquire(dir.path(), 0ms));
}

TEST(InstanceLock, ARelaunchedInstanceWaitsForTheRelease) {
  TempDir dir;
  auto old_instance = InstanceLock::acquire(dir.path(), 0ms);
  ASSERT_TRUE(old_instance);
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    old_instance->release();
  });
  auto relaunched = InstanceLock::acquire(dir.path(), 10000ms);
  releaser.join();
  EXPECT_TRUE(relaunched);
}

TEST(InstanceLock, ReleasedTwiceIsHarmlessAndMissingFolderFails) {
  TempDir dir;
  auto lock = InstanceLock::acquire(dir.path(), 0ms);
  ASSERT_TRUE(lock);
  lock->release();
  lock->release();
  EXPECT_TRUE(InstanceLock::acquire(dir.path(), 0ms));
  EXPECT_FALSE(InstanceLock::acquire(dir.path() / "missing", 0ms));
}

}  // namespace
}  // namespace velatone::host
