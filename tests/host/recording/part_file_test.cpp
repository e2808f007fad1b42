/*
 * Checks the WAV header, the naming of parts and the life of a part file on a real disk folder. A
 * part is created with a valid empty header, grows by appends, and states its new length once
 * write_header() is called; the tests read it back with an independent reader after these steps.
 * The harder cases are a name already taken, a write that fails halfway, and asking whether a part
 * is still open.
 */
#include "recording/part_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>

#include "recording_support.h"
#include "support/temp_dir.h"

namespace velatone::host {
namespace {

using testing::read_wav;

TEST(WavHeader, SizesAndFixedFields) {
  struct Case {
    std::uint32_t data;
    std::uint32_t riff;
  };
  // The RIFF size counts what follows its own field: 36 header bytes plus the data. The last row
  // is the largest data size of whole samples that fits: two bytes more and the sum would be
  // 4294967296, which wraps to 0 in 32 bits.
  for (Case c : {Case{0, 36}, Case{32000, 32036}, Case{4294967258u, 4294967294u}}) {
    auto h = wav_header(c.data);
    velatone::testing::TempDir dir;
    std::string bytes(h.begin(), h.end());
    velatone::testing::write_text(dir.path() / "h.wav", bytes);
    auto wav = read_wav(dir.path() / "h.wav");
    EXPECT_TRUE(wav.header_ok) << c.data;
    EXPECT_EQ(wav.riff_size, c.riff);
    EXPECT_EQ(wav.data_size, c.data);
  }
}

TEST(PartNames, NameAndGroupId) {
  EXPECT_EQ(part_file_name("1700000000-21i3v9", 2, 960000), "1700000000-21i3v9_p2_o960000.wav");
  struct Case {
    std::uint32_t random;
    const char* id;
  };
  // The random number is written in base 36 without padding: 35 is z and 36 is 10.
  for (Case c : {Case{123456789, "1700000000-21i3v9"}, Case{0, "1700000000-0"}, Case{35, "1700000000-z"},
                 Case{36, "1700000000-10"}, Case{4294967294u, "1700000000-1z141z2"}})
    EXPECT_EQ(group_id(1700000000, c.random), c.id);
  // A 32-bit number needs at most seven base-36 digits, since 36 to the sixth is about 2.18
  // billion.
  EXPECT_TRUE(std::regex_match(new_group_id(), std::regex("[0-9]{10,}-[0-9a-z]{1,7}")));
}

TEST(PartFileTest, AppendsAndStatesWhatIsWritten) {
  velatone::testing::TempDir dir;
  auto path = dir.path() / "g_p1_o0.wav";
  // With no mask in force, the mode 0600 has to come from create() itself. The mask belongs to the
  // whole process, so it is put back at once.
  const mode_t old_mask = umask(0);
  auto file = PartFile::create(path);
  umask(old_mask);
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));  // whatever the umask
  EXPECT_EQ(read_wav(path).data_size, 0u);
  std::vector<std::int16_t> samples{1, -1, 32767, -32767};
  file->append(samples.data(), samples.size());
  file->write_header();
  auto wav = read_wav(path);
  EXPECT_TRUE(wav.header_ok);
  // Four samples are 8 bytes of data, and 36 + 8 gives the RIFF size of 44.
  EXPECT_EQ(wav.data_size, 8u);
  EXPECT_EQ(wav.riff_size, 44u);
  EXPECT_EQ(wav.samples, samples);
}

TEST(PartFileTest, ReplacesAFileOfTheSameName) {
  velatone::testing::TempDir dir;
  auto path = dir.path() / "g_p1_o0.wav";
  // Longer than a header, so old bytes left behind would show up as samples.
  velatone::testing::write_text(path, std::string(1000, 'x'));
  auto file = PartFile::create(path);
  auto wav = read_wav(path);
  EXPECT_TRUE(wav.header_ok);
  EXPECT_TRUE(wav.samples.empty());

  // Never through a link planted in the part's place.
  auto linked = dir.path() / "g_p2_o0.wav";
  std::filesystem::create_symlink(dir.path() / "elsewhere", linked);
  velatone::testing::write_text(dir.path() / "elsewhere", "keep");
  EXPECT_THROW(PartFile::create(linked), std::system_error);
  EXPECT_EQ(velatone::testing::read_text(dir.path() / "elsewhere"), "keep");
}

TEST(PartFileTest, AFailedAppendLeavesOnlyWholeSamples) {
  velatone::testing::TempDir dir;
  auto path = dir.path() / "g_p1_o0.wav";
  auto file = PartFile::create(path);
  std::vector<std::int16_t> first(10, 7);
  file->append(first.data(), first.size());
  // A file size limit in the middle of the next append: the first bytes go
  // through, then the write fails, as on a disk that fills up.
  std::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored so that the write reports an error instead of ending the process. The soft
  // limit alone is lowered, because it can be raised again without privileges.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // 44 header bytes, 20 for the ten samples, and room for 51 more: 25 whole samples and half of
  // another reach the file before the write fails.
  small.rlim_cur = 44 + 20 + 51;
  setrlimit(RLIMIT_FSIZE, &small);
  std::vector<std::int16_t> second(100, 9);
  EXPECT_THROW(file->append(second.data(), second.size()), std::system_error);
  // The limit holds for the whole process, so it is lifted before anything else is written.
  setrlimit(RLIMIT_FSIZE, &old);
  // The 25 samples that got through are dropped too: a failed append counts for nothing.
  EXPECT_EQ(file->frames(), 10);
  file->write_header();
  // Writing goes on at the cut.
  file->append(first.data(), 2);
  file->write_header();
  auto wav = read_wav(path);
  // Ten samples and the two appended afterwards make 24 bytes, with no 9 among them.
  EXPECT_EQ(wav.data_size, 24u);
  EXPECT_EQ(wav.samples, std::vector<std::int16_t>(12, 7));
}

TEST(PartFileTest, InUseWhileOpen) {
  velatone::testing::TempDir dir;
  auto path = dir.path() / "g_p1_o0.wav";
  auto file = PartFile::create(path);
  // Asked by the same process that has the file open, so its own parts count as in use.
  EXPECT_TRUE(part_file_in_use(path));
  file->close();
  EXPECT_FALSE(part_file_in_use(path));
  EXPECT_FALSE(part_file_in_use(dir.path() / "missing.wav"));
}

TEST(PartFileTest, CreateFailsWithoutTheFolder) {
  velatone::testing::TempDir dir;
  // The missing folder is not created on the way.
  EXPECT_THROW(PartFile::create(dir.path() / "gone" / "g_p1_o0.wav"), std::system_error);
}

}  // namespace
}  // namespace velatone::host
