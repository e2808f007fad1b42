// A job on a data folder whose small disk fills before the job saves its
// transcript: the backend program with the stand-in models, its data folder
// on a tmpfs in this process's own mount namespace (set up by main).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "running_backend.h"
#include "support/loopback.h"
#include "support/private_mounts.h"
#include "support/small_disk.h"
#include "support/wait.h"

namespace velatone::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Why mounts cannot be made here, or "" when they can.
std::string no_mounts;

class FullDiskJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!no_mounts.empty()) GTEST_SKIP() << "no private mounts here: " << no_mounts;
    if (!lay_stand_in_models(dir_.path() / "models") || meeting_wav().empty())
      GTEST_SKIP() << "the shared stand-in models or meeting.wav are absent (../shared is not beside the source)";
    fs::create_directories(disk_);
    if (const std::string why = mount_small_disk(disk_, 32); !why.empty()) GTEST_SKIP() << why;
    mounted_ = true;
    backend_ = std::make_unique<RunningBackend>(
        BackendFolders{disk_ / "data", dir_.path() / "models", dir_.path() / "cache", "", "", ""});
    ASSERT_TRUE(backend_->started());
  }
  void TearDown() override {
    backend_.reset();
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }

  TempDir dir_;
  fs::path disk_ = dir_.path() / "disk";
  bool mounted_ = false;
  ScopedEnv space_check_{"VELATONE_SPACE_CHECK_SECONDS", "1"};
  std::unique_ptr<RunningBackend> backend_;
};

// What the page sees of the session at one look: its record's status and
// its job's progress as the list gives them.
struct Seen {
  std::string status;
  Json progress;
  bool failed() const { return progress.is_object() && progress.contains("error"); }
  bool held() const { return progress.is_object() && progress.contains("held"); }
};

// The transcript cannot be saved: the session stays "processing" and says,
// naming the data folder, that it waits for room; it never shows a failure.
// Once space is freed it runs again by itself, with no restart, to its end.
TEST_F(FullDiskJob, ASessionWhoseSaveFoundNoRoomRunsAgainOnceThereIs) {
  const std::string sid = backend_->upload(read_bytes(meeting_wav()), "full");
  ASSERT_FALSE(sid.empty());
  Seen last;
  int looks = 0;
  // At no moment may a "processing" session show a failure, or no job at
  // all (neither running, queued nor held).
  auto look = [&] {
    for (const Json& item : backend_->get_json("/api/sessions"))
      if (item.value("id", "") == sid) last = {item.value("status", ""), item.value("progress", Json())};
    ++looks;
    if (last.status == "processing") {
      EXPECT_TRUE(last.progress.is_object()) << "no job for a processing session";
      EXPECT_FALSE(last.failed()) << last.progress.dump();
    }
    return last;
  };
  // Full once the job is past reading its audio, long before its save.
  ASSERT_TRUE(wait_until(
      [&] {
        const Json p = look().progress;
        return p.is_object() && p.value("stage", "") == "Finding speech and speakers";
      },
      120s));
  ASSERT_GT(fill_disk(disk_ / "filler"), 0u);

  ASSERT_TRUE(wait_until([&] { return look().held(); }, 240s)) << "the job was never held";
  EXPECT_EQ(last.status, "processing");
  EXPECT_EQ(last.progress["held"], "Could not save the transcript: there is no free space left in " +
                                       (disk_ / "data").string() +
                                       ". Free some space on that disk: the session is transcribed again as soon as "
                                       "there is room.");
  EXPECT_EQ(last.progress["stage"], "Waiting");
  EXPECT_EQ(last.progress["queued_ahead"], 0);
  // It stays held through several looks for room while nothing is freed.
  const auto held_at = std::chrono::steady_clock::now();
  bool stayed = true;
  ASSERT_TRUE(wait_until(
      [&] {
        stayed = stayed && look().held();
        return !stayed || std::chrono::steady_clock::now() - held_at >= 4s;
      },
      60s));
  EXPECT_TRUE(stayed) << last.progress.dump();

  fs::remove(disk_ / "filler");
  ASSERT_TRUE(wait_until([&] { return look().status != "processing"; }, 240s));
  const Json s = backend_->session(sid);
  EXPECT_EQ(s["status"], "done") << s.dump();
  EXPECT_FALSE(s["segments"].empty());
  EXPECT_GT(looks, 0);
}

}  // namespace
}  // namespace velatone::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  velatone::testing::no_mounts = velatone::testing::enter_private_mount_namespace();
  return RUN_ALL_TESTS();
}
