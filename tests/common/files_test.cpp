#include "common/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/failing_writes.h"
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
    EXPECT_FALSE(fs::exists(dir.path() / "session.json.tmp")) << error;
  }
  replace_file(target, "new");
  EXPECT_EQ(testing::read_text(target), "new");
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

}  // namespace
}  // namespace velatone
