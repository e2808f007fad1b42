/*
 * Checks how start arguments become frame limits, how two sample streams are mixed to 16-bit, and
 * how PartWriter cuts a recording into numbered WAV files. The writer tests share a fixture whose
 * callbacks append to vectors: a test calls prepare, feeds steps of samples, usually ends with a
 * final step, then compares the vectors and the files on disk. Time is counted in frames, 16000 to
 * the second, and a part's offset in its file name is the frame count before it. Disk trouble is
 * made by deleting the folder or by holding a file size limit for a scope.
 */
#include "recording/part_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "recording_support.h"
#include "support/temp_dir.h"

namespace velatone::host {
namespace {

using testing::read_wav;

// One minute of frames: 60 × 16000. It is also the shortest part length frame_limits gives, so
// tests that split at 60 seconds fill a part with one feed of this size.
constexpr std::int64_t kMinute = 960000;
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();

// Split and maximum are given in seconds and silence in minutes, so 5 becomes 5 × 960000 = 4800000
// frames. The split is raised to at least a minute and capped at kMaxPartFrames, while small
// negative silence and maximum values are multiplied through unchanged. The last two kinds of row
// sit on either side of 64-bit overflow: the quotient plus one gives 0, the quotient itself is
// kept.
TEST(FrameLimitsTest, FromTheStartArguments) {
  struct Case {
    std::int64_t split, silence, max;
    FrameLimits want;
  };
  const Case cases[] = {
      {3600, 5, 600, {57600000, 4800000, 9600000}},
      {0, 0, 0, {960000, 0, 0}},
      {30, 0, 0, {960000, 0, 0}},
      {-5, -1, -1, {960000, -960000, -16000}},
      {61, 1, 1, {976000, 960000, 16000}},
      // Parts stay within the 32-bit sizes of the header.
      {134217, 0, 0, {2147472000, 0, 0}},
      {134218, 0, 0, {kMaxPartFrames, 0, 0}},
      {kMax64, 0, 0, {kMaxPartFrames, 0, 0}},
      // Values whose frame counts do not fit are taken as mistyped: off.
      {60, kMax64 / 960000 + 1, kMax64 / 16000 + 1, {960000, 0, 0}},
      {60, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(), {960000, 0, 0}},
      {60, kMax64 / 960000, kMax64 / 16000, {960000, kMax64 / 960000 * 960000, kMax64 / 16000 * 16000}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_limits(c.split, c.silence, c.max), c.want) << c.split << " " << c.silence << " " << c.max;
  }
}

// The sum is clipped to ±1 and then scaled by 32767, so -1.0 gives -32767 and not -32768. The
// fraction is dropped toward zero: -0.25 × 32767 = -8191.75 becomes -8191. A NaN sample must still
// give a defined value, here full scale.
TEST(MixTest, SumsClipsAndTruncates) {
  struct Case {
    float mic, sys;
    std::int16_t want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {0.7f, 0.6f, 32767},  {-0.25f, 0.0f, -8191}, {1.0f, 0.0f, 32767},  {-1.0f, 0.0f, -32767},
      {-0.8f, -0.7f, -32767}, {nan, 0.0f, 32767},  {0.0f, 0.5f, 16383},  {0.25f, 0.5f, 24575},
  };
  for (const auto& c : cases) {
    std::int16_t out = 0;
    mix_samples(&c.mic, 1, &c.sys, 1, 1, &out);
    EXPECT_EQ(out, c.want) << c.mic << " + " << c.sys;
  }
  // A source that supplied fewer samples counts as silence there.
  float mic[3] = {0.5f, 0.5f, 0.5f}, sys[1] = {0.25f};
  // Three frames are asked for but sys has one, so only the first is 0.75 × 32767, cut to 24575.
  // Reading sys beyond its count would run off the array.
  std::int16_t out[3];
  mix_samples(mic, 3, sys, 1, 3, out);
  EXPECT_EQ(out[0], 24575);
  EXPECT_EQ(out[1], 16383);
  EXPECT_EQ(out[2], 16383);
}

// Blocks are 1600 samples. Taking the loudest one keeps a short sound from being averaged away:
// over the whole 4800 samples these three levels would average only 0.009.
TEST(MixTest, LevelIsTheLoudestBlockOfATenthOfASecond) {
  std::vector<float> mic;
  for (float level : {0.004f, 0.02f, 0.003f}) mic.insert(mic.end(), 1600, level);
  std::vector<float> sys(mic.size(), 0.0f);
  sys[4000] = 0;  // sys present but silent
  std::vector<std::int16_t> out(mic.size());
  Levels levels = mix_samples(mic.data(), mic.size(), sys.data(), sys.size(), mic.size(), out.data());
  EXPECT_FLOAT_EQ(levels.mix, 0.02f);
  // A level of exactly 0.02 must count as sound, so the measurement may not round it below the
  // threshold.
  EXPECT_GE(levels.mix, kSoundLevel);
  EXPECT_FLOAT_EQ(levels.mic, 0.02f);
  // A short last block is measured over its own length; the system sound
  // counts in the mix only.
  std::vector<float> m(1700, 0.0f), s(1700, 0.0f);
  // Only the last 100 samples carry sound. Dividing by a full 1600 would give far less than 0.5.
  std::fill(s.begin() + 1600, s.end(), 0.5f);
  out.resize(1700);
  levels = mix_samples(m.data(), m.size(), s.data(), s.size(), 1700, out.data());
  EXPECT_FLOAT_EQ(levels.mix, 0.5f);
  EXPECT_EQ(levels.mic, 0.0f);
}

// A writer on a temporary folder that records its callbacks.
struct WriterTest : ::testing::Test {
  velatone::testing::TempDir dir;
  std::vector<Part> parts;
  std::vector<std::int64_t> silences;
  std::vector<std::string> stops;
  int quiet = 0;
  std::vector<std::string> failures;
  std::vector<std::error_code> failure_codes;
  std::vector<std::pair<std::int64_t, bool>> ended;  // frames lost, resumed
  // Declared last because members are built in order and destroyed in reverse: the folder path is
  // needed here, and the callbacks write to the vectors above, which therefore outlive the writer.
  PartWriter writer{dir.path(), WriterCallbacks{[this](const Part& p) { parts.push_back(p); },
                                                [this](std::int64_t m) { silences.push_back(m); },
                                                [this](const std::string& r) { stops.push_back(r); },
                                                [this] { ++quiet; },
                                                [this](const std::string& e, std::error_code code) {
                                                  failures.push_back(e);
                                                  failure_codes.push_back(code);
                                                },
                                                [this](std::int64_t lost, bool resumed) {
                                                  ended.emplace_back(lost, resumed);
                                                }}};

  // One write call is one step. The system source is passed as null with a count of 0, so it
  // counts as silence and the mix equals the microphone.
  void feed(std::int64_t n, float mic = 0.0f, bool final = false) {
    std::vector<float> samples(static_cast<size_t>(n), mic);
    writer.write(samples.data(), samples.size(), nullptr, 0, samples.size(), final);
  }
  // A final step may carry no frames; it only closes the recording.
  void finish() { writer.write(nullptr, 0, nullptr, 0, 0, true); }
};

// A recording always hands over a final part when nothing failed, even with no audio. The 44 bytes
// are the WAV header alone.
TEST_F(WriterTest, RecordingWithoutSamplesEndsWithOneEmptyFinalPart) {
  writer.prepare("g", frame_limits(60, 0, 0));
  finish();
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], (Part{dir.path() / "g_p1_o0.wav", "g", 1, 0, true}));
  EXPECT_EQ(std::filesystem::file_size(parts[0].url), 44u);
}

// A full part is held back because the writer cannot yet know whether it is the last one; only
// another sample proves that it is not.
TEST_F(WriterTest, PartsHoldThePartLengthAndTheNextOpensWithTheNextSample) {
  writer.prepare("g", frame_limits(60, 0, 0));
  feed(kMinute - 16000);
  feed(16000);
  EXPECT_TRUE(parts.empty()) << "a full part waits for the next sample";
  feed(1);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], (Part{dir.path() / "g_p1_o0.wav", "g", 1, 0, false}));
  EXPECT_EQ(read_wav(parts[0].url).data_size, 2u * kMinute);
  // One step can span several parts. Part 2 already holds one sample, so this fills parts 2 and 3
  // and leaves 960001 + 1920005 - 2880000 = 6 samples for part 4.
  feed(2 * kMinute + 5);
  finish();
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1].url.filename(), "g_p2_o960000.wav");
  EXPECT_EQ(parts[2].url.filename(), "g_p3_o1920000.wav");
  EXPECT_EQ(parts[3], (Part{dir.path() / "g_p4_o2880000.wav", "g", 4, 2880000, true}));
  EXPECT_EQ(read_wav(parts[3].url).samples.size(), 6u);
}

TEST_F(WriterTest, ALastPartOfExactlyThePartLengthIsFinal) {
  // A limit that is a whole number of parts.
  writer.prepare("g", frame_limits(60, 0, 120));
  feed(kMinute);
  feed(kMinute);
  EXPECT_EQ(stops, std::vector<std::string>{"limit"});
  // Part 2 is full here but not handed over, which lets the empty final step below mark it final
  // instead of adding an empty part 3.
  EXPECT_EQ(writer.remaining(), 0);
  finish();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (Part{dir.path() / "g_p1_o0.wav", "g", 1, 0, false}));
  EXPECT_EQ(parts[1], (Part{dir.path() / "g_p2_o960000.wav", "g", 2, kMinute, true}));
  EXPECT_EQ(read_wav(parts[1].url).data_size, 2u * kMinute);
}

// The header sizes are brought up to date with each step, so a recording cut short still leaves a
// readable file. At two bytes a sample, 16300 samples make 32600 data bytes, and the RIFF size
// adds 36.
TEST_F(WriterTest, TheOpenPartStatesWhatWasWrittenAfterEveryStep) {
  writer.prepare("g", frame_limits(60, 0, 0));
  feed(16000, 0.5f);
  feed(300, -0.25f);
  // Read while the part is still open: no final step has been sent.
  auto wav = read_wav(dir.path() / "g_p1_o0.wav");
  EXPECT_TRUE(wav.header_ok);
  EXPECT_EQ(wav.data_size, 2u * 16300);
  EXPECT_EQ(wav.riff_size, 2u * 16300 + 36);
  ASSERT_EQ(wav.samples.size(), 16300u);
  EXPECT_EQ(wav.samples[15999], 16383);
  EXPECT_EQ(wav.samples[16000], -8191);
}

// The warning comes after the silence limit and the stop after twice that, 5 and 10 minutes here,
// both counted from the last sound.
TEST_F(WriterTest, SilenceWarningThenSilenceStop) {
  writer.prepare("g", frame_limits(3600, 5, 0));
  for (int i = 0; i < 4; ++i) feed(kMinute);
  EXPECT_TRUE(silences.empty());
  feed(kMinute);  // 4,800,000 frames of silence
  EXPECT_EQ(silences, std::vector<std::int64_t>{5});
  feed(kMinute);
  EXPECT_EQ(silences.size(), 1u) << "warned once until sound or keep";
  feed(16000, 0.2f);  // sound restarts both counts
  // Nine minutes pass the second warning but not the stop. Had the sound not cleared the six
  // silent minutes before it, the stop would have come in the fourth of these.
  for (int i = 0; i < 9; ++i) feed(kMinute);
  EXPECT_EQ(silences, (std::vector<std::int64_t>{5, 5}));
  EXPECT_TRUE(stops.empty());
  feed(kMinute);  // 9,600,000 frames since the sound
  EXPECT_EQ(stops, std::vector<std::string>{"silence"});
  feed(kMinute);
  EXPECT_EQ(stops.size(), 1u);
}

// Calling keep clears both the count and the fact that a warning was given, so the full minute
// must pass again before the next warning.
TEST_F(WriterTest, KeepRestartsTheSilenceCount) {
  writer.prepare("g", frame_limits(3600, 1, 0));
  feed(kMinute);
  EXPECT_EQ(silences, std::vector<std::int64_t>{1});
  writer.keep();
  feed(kMinute - 16000);
  EXPECT_EQ(silences.size(), 1u);
  feed(16000);
  EXPECT_EQ(silences, (std::vector<std::int64_t>{1, 1}));
  // Now 1920000 frames since keep, twice the limit. Counted from the start it would be three
  // minutes, and the stop would have come a minute earlier.
  feed(kMinute);
  EXPECT_EQ(stops, std::vector<std::string>{"silence"});
  // An automatic stop already asked for is not withdrawn by keep, nor asked again.
  writer.keep();
  feed(3 * kMinute);
  EXPECT_EQ(stops.size(), 1u);
}

TEST_F(WriterTest, SilenceAndLimitAtTheSameStepAskOnlyForTheSilenceStop) {
  writer.prepare("g", frame_limits(3600, 1, 120));
  feed(kMinute);
  // Both conditions are met at frame 1920000: twice the one-minute silence limit, and the
  // 120-second maximum. One stop request is enough, and silence is the reason given.
  feed(kMinute);
  EXPECT_EQ(stops, std::vector<std::string>{"silence"});
  feed(kMinute);
  EXPECT_EQ(stops, std::vector<std::string>{"silence"});
}

// Silence is judged on the mix, not on the microphone. With no microphone samples at all, a full
// minute would otherwise reach the one-minute warning.
TEST_F(WriterTest, SystemSoundAloneCountsAsSound) {
  writer.prepare("g", frame_limits(3600, 1, 0));
  std::vector<float> sys(kMinute, 0.05f);
  writer.write(nullptr, 0, sys.data(), sys.size(), sys.size(), false);
  EXPECT_TRUE(silences.empty());
}

// The verdict falls once, when ten seconds have been written, on the loudest microphone level up
// to then. Nine seconds give no verdict, a single second at 0.02 is enough to pass, and ten at
// 0.019 are not.
TEST_F(WriterTest, QuietMicrophoneCheckedOnceAfterTenSeconds) {
  struct Case {
    std::vector<float> flush_levels;  // one flush of a second each
    int want;
  };
  const Case cases[] = {
      {std::vector<float>(10, 0.0f), 1},
      {std::vector<float>(9, 0.0f), 0},
      {{0.0f, 0.0f, 0.03f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 0},
      {{0.019f, 0.019f, 0.019f, 0.019f, 0.019f, 0.019f, 0.019f, 0.019f, 0.019f, 0.019f, 0.0f, 0.0f}, 1},
      {{0.02f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, 0},
      // Loud only after the check: it was made and stays made.
      {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f}, 1},
  };
  for (const auto& c : cases) {
    quiet = 0;
    // Preparing again arms the check afresh, even though the previous case sent no final step.
    writer.prepare("q", frame_limits(3600, 0, 0));
    for (float level : c.flush_levels) feed(16000, level);
    EXPECT_EQ(quiet, c.want) << ::testing::PrintToString(c.flush_levels);
  }
}

TEST_F(WriterTest, APartThatCannotBeOpenedIsRetriedAtTheNextStep) {
  writer.prepare("g", frame_limits(60, 0, 0));
  // The folder goes after prepare, so it is the write that fails to open the part.
  std::filesystem::remove_all(dir.path());
  feed(16000);
  feed(16000);
  EXPECT_TRUE(parts.empty());
  EXPECT_EQ(failures.size(), 1u) << "one report per recording";
  std::filesystem::create_directories(dir.path());
  feed(16000, 0.5f);
  finish();
  ASSERT_EQ(parts.size(), 1u);
  // Frames that could not be written still count, so names keep the time;
  // the parts that never opened used no number.
  EXPECT_EQ(parts[0], (Part{dir.path() / "g_p1_o32000.wav", "g", 1, 32000, true}));
  EXPECT_EQ(failure_codes.at(0), std::errc::no_such_file_or_directory);
  // Two steps of 16000 were lost before the folder came back, and this equals the offset in the
  // name of part 1.
  EXPECT_EQ(writer.lost_frames(), 32000);
  EXPECT_EQ(read_wav(parts[0].url).samples, std::vector<std::int16_t>(16000, 16383));
  EXPECT_EQ(failures.size(), 1u);
  writer.prepare("h", frame_limits(60, 0, 0));
  std::filesystem::remove_all(dir.path());
  feed(10);
  EXPECT_EQ(failures.size(), 2u) << "a new recording reports again";
}

// However long the disk takes no audio, and whether the parts tried meanwhile
// cannot be made at all or take no samples, the part after the gap has the
// next number and an offset that is the time recorded before it.
TEST_F(WriterTest, PartNumbersStayConsecutiveOverAGap) {
  // With no_folder a part file cannot be created; with no_room it can be, but it cannot take a
  // whole step.
  enum class Fault { no_folder, no_room };
  struct Case {
    const char* name;
    Fault fault;
    std::int64_t before, gap, after;  // frames, written in steps of a second
    std::vector<Part> parts;          // folder-relative file names in `url`
  };
  // Offsets are before plus gap: 960000 + 944000 = 1904000 in the first case, 208000 + 944000 =
  // 1152000 in the second. In the first, part 1 is deleted with its folder yet still reported, so
  // only the reported parts are compared, not the file contents.
  const Case cases[] = {
      // The folder goes as part 1 is full: the parts after it cannot be made.
      {"59 s without a folder after a whole part", Fault::no_folder, kMinute, 59 * 16000, 2 * 16000,
       {{"g_p1_o0.wav", "g", 1, 0, false}, {"g_p2_o1904000.wav", "g", 2, 1904000, true}}},
      {"59 s of full disk after 13 s", Fault::no_room, 13 * 16000, 59 * 16000, 2 * 16000,
       {{"g_p1_o0.wav", "g", 1, 0, false}, {"g_p2_o1152000.wav", "g", 2, 1152000, true}}},
      // Longer than two parts: still one number on.
      {"150 s of full disk after a whole part", Fault::no_room, kMinute, 150 * 16000, 16000,
       {{"g_p1_o0.wav", "g", 1, 0, false}, {"g_p2_o3360000.wav", "g", 2, 3360000, true}}},
      {"a full disk from the start", Fault::no_room, 0, 5 * 16000, 16000,
       {{"g_p1_o80000.wav", "g", 1, 80000, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parts.clear();
    writer.prepare("g", frame_limits(60, 0, 0));
    auto steps = [&](std::int64_t frames) {
      for (std::int64_t done = 0; done < frames; done += 16000) feed(16000, 0.5f);
    };
    steps(c.before);
    if (c.fault == Fault::no_folder) {
      std::filesystem::remove_all(dir.path());
      steps(c.gap);
      std::filesystem::create_directories(dir.path());
    } else {
      // 148 bytes hold the header and 50 samples, while a step needs 32000 bytes. The limit ends
      // with this block, before the steps that must succeed.
      testing::FileSizeLimit full(44 + 100);
      steps(c.gap);
    }
    // Steps are lost whole: the few samples that would fit are not counted as written. The total
    // further down includes lost frames, since it measures time.
    EXPECT_EQ(writer.lost_frames(), c.gap);
    steps(c.after);
    finish();
    std::vector<Part> want = c.parts;
    for (auto& p : want) p.url = dir.path() / p.url;
    EXPECT_EQ(parts, want);
    EXPECT_EQ(writer.lost_frames(), c.gap);
    EXPECT_EQ(writer.total_frames(), c.before + c.gap + c.after);
    // The cases reuse the name g and mostly the same first file name, so each one starts with an
    // empty folder.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
  }
}

// Unlike a recording that never had samples, one whose samples were all lost gets no empty part.
// The loss is reported through the ended callback instead, with resumed false.
TEST_F(WriterTest, AFinalStepAfterFailedPartsSendsNoEmptyPart) {
  writer.prepare("g", frame_limits(60, 0, 0));
  std::filesystem::remove_all(dir.path());
  feed(16000);
  std::filesystem::create_directories(dir.path());
  finish();
  EXPECT_TRUE(parts.empty());
  EXPECT_TRUE(testing::file_names(dir.path()).empty());
  EXPECT_EQ(ended, (std::vector<std::pair<std::int64_t, bool>>{{16000, false}})) << "the run ended with the recording";
}

TEST_F(WriterTest, AFailedWriteClosesThePartWithWhatItHolds) {
  writer.prepare("g", frame_limits(60, 0, 0));
  feed(1000, 0.5f);
  {
    // Part 1 takes 44 + 2000 bytes in the first step, so the second gets 333 bytes in, ending
    // inside a sample, and fails. Those bytes must not show in the part, whose data size stays
    // 2000. The third step fits under the same limit because it opens a new file of only 2044
    // bytes.
    testing::FileSizeLimit full(44 + 2000 + 333);  // the disk fills in the middle of a step
    feed(1000, 0.5f);
    feed(1000, 0.5f);
  }
  feed(1000, 0.5f);
  finish();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("cannot write"), std::string::npos) << failures[0];
  EXPECT_EQ(ended, (std::vector<std::pair<std::int64_t, bool>>{{1000, true}}));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (Part{dir.path() / "g_p1_o0.wav", "g", 1, 0, false}));
  auto first = read_wav(parts[0].url);
  EXPECT_EQ(first.data_size, 2000u);
  EXPECT_EQ(first.samples.size(), 1000u);
  // The next step went on in a new part, which the last step finished.
  EXPECT_EQ(parts[1], (Part{dir.path() / "g_p2_o2000.wav", "g", 2, 2000, true}));
  auto second = read_wav(parts[1].url);
  EXPECT_EQ(second.data_size, 4000u);
  EXPECT_EQ(second.samples, std::vector<std::int16_t>(2000, 16383));
}

TEST_F(WriterTest, AFullDiskLeavesNoEmptyPartsAndEachRunOfFailuresIsReported) {
  writer.prepare("g", frame_limits(60, 0, 0));
  feed(16000, 0.5f);
  {
    // Room for a new part's header and a few samples, never a step's worth.
    testing::FileSizeLimit full(44 + 100);
    // The first of these fails inside part 1 and closes it; the next two each try a new part,
    // which is removed again when the step does not fit. All three count as one run of 48000 lost
    // frames.
    for (int i = 0; i < 3; ++i) feed(16000, 0.5f);
  }
  // Part 1 keeps what it held; the parts tried on the full disk are gone.
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], (Part{dir.path() / "g_p1_o0.wav", "g", 1, 0, false}));
  EXPECT_EQ(read_wav(parts[0].url).samples.size(), 16000u);
  EXPECT_EQ(testing::file_names(dir.path()), std::vector<std::string>{"g_p1_o0.wav"});
  EXPECT_EQ(failures.size(), 1u) << "one report for the run";
  EXPECT_TRUE(ended.empty());

  // Space returns: the next part takes the next number, its offset the time.
  feed(16000, 0.25f);
  // The end of a run is reported only when a step succeeds or the recording ends, as only then are
  // its length and outcome known.
  EXPECT_EQ(ended, (std::vector<std::pair<std::int64_t, bool>>{{48000, true}}));
  EXPECT_EQ(testing::file_names(dir.path()), (std::vector<std::string>{"g_p1_o0.wav", "g_p2_o64000.wav"}));

  // A second run is reported again, and ends with the recording.
  {
    testing::FileSizeLimit full(44 + 100);
    feed(16000, 0.5f);
  }
  EXPECT_EQ(failures.size(), 2u);
  finish();
  ASSERT_EQ(parts.size(), 2u);
  // Not final: the failed step closed part 2 before the recording was known to end, and the empty
  // final step adds no part to carry the mark.
  EXPECT_EQ(parts[1], (Part{dir.path() / "g_p2_o64000.wav", "g", 2, 64000, false}));
  EXPECT_EQ(read_wav(parts[1].url).samples, std::vector<std::int16_t>(16000, 8191));
  EXPECT_EQ(ended, (std::vector<std::pair<std::int64_t, bool>>{{48000, true}, {16000, false}}));
}

TEST_F(WriterTest, AFailedFinalStepStillMarksTheLastPartFinal) {
  writer.prepare("g", frame_limits(60, 0, 0));
  feed(16000, 0.5f);
  {
    testing::FileSizeLimit full(44 + 100);
    // Here the step that fails is itself the final one, so the part it closes can still be marked
    // final. It keeps the 16000 samples from the first step.
    feed(16000, 0.5f, true);
  }
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], (Part{dir.path() / "g_p1_o0.wav", "g", 1, 0, true}));
  EXPECT_EQ(read_wav(parts[0].url).samples.size(), 16000u);
  EXPECT_EQ(ended, (std::vector<std::pair<std::int64_t, bool>>{{16000, false}}));
}

// The first reason wins, whether it comes from request_stop or from the writer's own limit, and
// later ones are dropped. Preparing the next recording allows one request again, shown here with
// the two reasons in the opposite order.
TEST_F(WriterTest, AStopIsAskedForOncePerRecording) {
  writer.prepare("g", frame_limits(60, 0, 60));
  writer.request_stop("microphone");
  writer.request_stop("microphone");
  feed(kMinute);  // the limit too
  EXPECT_EQ(stops, std::vector<std::string>{"microphone"});
  writer.prepare("h", frame_limits(60, 0, 60));
  feed(kMinute);
  writer.request_stop("microphone");
  EXPECT_EQ(stops, (std::vector<std::string>{"microphone", "limit"}));
}

}  // namespace
}  // namespace velatone::host
