// The recorder on a real disk that fills up: a small tmpfs mounted in this
// process's own mount namespace, so the mount never shows outside the test
// and goes with the process however the test ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "recording/fake/fake_source.h"
#include "recording/rec_error.h"
#include "recording/recorder.h"
#include "recording_support.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"

namespace velatone::host {
namespace {

// Why mounts cannot be made here, or "" when this process has a private
// mount namespace of its own (set up by main before any thread starts).
std::string no_mounts;

using testing::constant;
using testing::Events;
using testing::file_names;
using testing::fill_disk;
using testing::read_wav;

struct FullDiskTest : ::testing::Test {
  velatone::testing::TempDir dir;
  fs::path disk = dir.path() / "disk";
  fs::path recordings = disk / "recordings";
  bool mounted = false;
  FakeSource source;
  Events events;
  std::unique_ptr<NativeRecorder> recorder;

  void SetUp() override {
    if (!no_mounts.empty()) GTEST_SKIP() << "no private mounts here: " << no_mounts;
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    mounted = true;
    recorder = std::make_unique<NativeRecorder>(source, RecorderOptions{recordings, std::chrono::seconds(0)},
                                                events.hooks());
    events.attach(*recorder);
  }
  void TearDown() override {
    recorder.reset();
    if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
  }
  void second(float level) {
    source.push_mic(constant(16000, level));
    recorder->flush_now();
  }
};

TEST_F(FullDiskTest, NoEmptyPartsWhileFullAndTheRecordingGoesOnWhenSpaceReturns) {
  ASSERT_FALSE(recorder->start(false, 60, 0, 0));
  second(0.5f);
  // A few free pages remain: a new part's header fits, a second of audio does not.
  velatone::testing::write_text(disk / "spare", std::string(8192, 's'));
  ASSERT_GT(fill_disk(disk / "filler"), 0u);
  fs::remove(disk / "spare");
  for (int i = 0; i < 3; ++i) second(0.5f);
  EXPECT_EQ(file_names(recordings), std::vector<std::string>{events.parts().at(0).url.filename()});
  ASSERT_EQ(events.parts().size(), 1u);
  EXPECT_EQ(events.parts()[0].index, 1);
  EXPECT_EQ(read_wav(events.parts()[0].url).samples.size(), 16000u) << "part 1 keeps what it held";
  EXPECT_EQ(events.log_named("part_write_failed").size(), 1u);

  fs::remove(disk / "filler");
  second(0.25f);
  ASSERT_TRUE(recorder->stop());
  auto parts = events.parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].index, 2) << "the parts tried on the full disk used no number";
  EXPECT_EQ(parts[1].offset, 64000);
  EXPECT_TRUE(parts[1].final);
  EXPECT_EQ(read_wav(parts[1].url).samples, std::vector<std::int16_t>(16000, 8191));
  auto ends = events.log_named("part_write_failed_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].fields, (Json{{"frames_lost", 48000}, {"resumed", true}}));
}

// A disk that cannot take a part of the shortest length refuses the start,
// naming the folder, the room needed and what to do, and leaves nothing
// behind: a full disk, and one with room for half a part.
TEST_F(FullDiskTest, AStartWithoutRoomForAPartIsRefused) {
  fs::create_directories(recordings);
  const std::string refusal = "There is not enough free space for the recording in " + recordings.string() +
                              ": about 2 MB are needed to start. Free up space on that disk, then record again.";
  const std::function<void()> fillers[] = {
      [&] { ASSERT_GT(fill_disk(disk / "filler"), 0u); },
      [&] { velatone::testing::write_text(disk / "filler", std::string(4 * 1024 * 1024 - 1024 * 1024, 'x')); },
  };
  for (const auto& fill : fillers) {
    fill();
    try {
      recorder->start(false, 60, 0, 0);
      ADD_FAILURE() << "the recording started";
    } catch (const RecError& e) {
      EXPECT_EQ(e.code(), 4);
      EXPECT_EQ(std::string(e.what()), refusal);
    }
    EXPECT_FALSE(recorder->active());
    EXPECT_FALSE(source.mic_running());
    EXPECT_TRUE(file_names(recordings).empty());
    fs::remove(disk / "filler");
  }
  EXPECT_EQ(recorder->start(false, 60, 0, 0), std::nullopt);
  EXPECT_TRUE(recorder->stop());
}

// A disk full for 59 seconds, on which not even a part's header fits: the
// part after the gap is part 2, at the time it began, and the stop knows
// what was kept and what was lost.
TEST_F(FullDiskTest, APartAfterALongGapHasTheNextNumber) {
  ASSERT_FALSE(recorder->start(false, 60, 0, 0));
  second(0.5f);
  second(0.5f);
  ASSERT_GT(fill_disk(disk / "filler"), 0u);
  for (int i = 0; i < 59; ++i) second(0.5f);
  EXPECT_EQ(file_names(recordings).size(), 1u) << "nothing new while the disk is full";
  fs::remove(disk / "filler");
  second(0.25f);
  ASSERT_TRUE(recorder->stop());
  auto parts = events.parts();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].index, 1);
  EXPECT_EQ(read_wav(parts[0].url).samples.size(), 32000u);
  EXPECT_EQ(parts[1].index, 2);
  EXPECT_EQ(parts[1].offset, 61 * 16000);
  EXPECT_EQ(parts[1].url.filename(), parts[1].group + "_p2_o976000.wav");
  EXPECT_TRUE(parts[1].final);
  EXPECT_EQ(recorder->last_totals().kept, 3 * 16000);
  EXPECT_EQ(recorder->last_totals().lost, 59 * 16000);
  auto ends = events.log_named("part_write_failed_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].fields, (Json{{"frames_lost", 59 * 16000}, {"resumed", true}}));
}

}  // namespace
}  // namespace velatone::host

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before any thread starts, so that every thread of the test shares the
  // new namespace; private, so that no mount travels back out.
  velatone::host::no_mounts = velatone::testing::enter_private_mount_namespace();
  return RUN_ALL_TESTS();
}
