#include "common/files.h"

#include <fcntl.h>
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

}  // namespace
}  // namespace velatone
