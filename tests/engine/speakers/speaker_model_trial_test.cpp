// The speaker models' trial run: a child's end decides the verdict, a
// verdict lasts as long as the file does, and the check mode of the backend
// program finds models whose outputs are not the widths they declare.
#include "engine/speakers/speaker_model_trial.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <functional>

#include "engine/speakers/speaker_models.h"
#include "support/loopback.h"
#include "support/onnx_model.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The message of the SpeakerModelError that `call` throws, or "".
std::string failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const SpeakerModelError& e) {
    return e.what();
  }
  return "";
}

TEST(SpeakerModelTrial, HowTheChildEndedIsTheVerdict) {
  auto ended = [](int status, std::string out, bool timed_out = false) {
    ProcessResult r;
    r.status = status;
    r.out = std::move(out);
    r.timed_out = timed_out;
    return r;
  };
  struct Case {
    const char* name;
    ProcessResult result;
    std::string problem;
  } cases[] = {
      {"passed", ended(0, "ok\n"), ""},
      {"a mismatch in its own words", ended(1, "its output \"embs\" is 8000 wide\nmore\n"), "its output \"embs\" is 8000 wide"},
      {"a crash", ended(-11, ""), "it stopped the speaker library on a second of audio (signal 11)"},
      {"killed by the memory limit's abort", ended(-6, "ok\n"), "it stopped the speaker library on a second of audio (signal 6)"},
      {"out of time", ended(-9, "", true), "its trial run on a second of audio took more than 30 s"},
      {"an exit without a verdict", ended(0, ""), "its trial run failed (exit status 0)"},
      {"words that are not UTF-8", ended(1, "bad \xff\n"), "its trial run failed (exit status 1)"},
      {"another exit status", ended(3, "ok\n"), "its trial run failed (exit status 3)"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::trial_problem(c.result, 30s), c.problem) << c.name;
}

// Check programs of a line of shell, each noting its arguments in a log.
class FakeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    detail::forget_trial_verdicts();
    model_ = dir_.path() / "model.onnx";
    testing::write_text(model_, "a model");
  }
  void TearDown() override { detail::forget_trial_verdicts(); }

  // Makes `body` (shell, after its arguments are logged) the check program.
  void program(const std::string& body) {
    const fs::path script = dir_.path() / ("check" + std::to_string(++scripts_));
    testing::write_text(script, "#!/bin/sh\necho \"$@\" >> " + log().string() + "\n" + body + "\n");
    chmod(script.c_str(), 0700);
    env_.reset();  // the earlier one puts back the value it found first
    env_ = std::make_unique<testing::ScopedEnv>(CHECK_PROGRAM_VARIABLE, script.string());
  }
  fs::path log() const { return dir_.path() / "runs"; }
  int runs() const {
    if (!fs::exists(log())) return 0;
    const std::string text = testing::read_text(log());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  testing::TempDir dir_;
  fs::path model_;
  int scripts_ = 0;
  std::unique_ptr<testing::ScopedEnv> env_;
};

TEST_F(FakeCheck, AVerdictIsKeptUntilTheFileChanges) {
  program("echo ok");
  EXPECT_EQ(failure([&] { require_trial_run(model_, SpeakerModelKind::embedding); }), "");
  EXPECT_EQ(testing::read_text(log()), std::string(CHECK_MODE_FLAG) + " embedding " + model_.string() + "\n");
  EXPECT_EQ(failure([&] { require_trial_run(model_, SpeakerModelKind::embedding); }), "");
  EXPECT_EQ(runs(), 1);
  // The same file tried as the other kind is another trial.
  EXPECT_EQ(failure([&] { require_trial_run(model_, SpeakerModelKind::segmentation); }), "");
  EXPECT_EQ(runs(), 2);

  // A refusal is kept as well, until the file is replaced.
  program("echo 'its output is 40 wide'; exit 1");
  testing::write_text(model_, "another model");
  const std::string refused = testing::damaged_model_start(model_.string(), "cannot be used: its output is 40 wide") +
                              "Put a working copy of \"" + model_.filename().string() +
                              "\" in its place, or remove it so that Velatone downloads a new copy.";
  EXPECT_EQ(failure([&] { require_trial_run(model_, SpeakerModelKind::embedding); }), refused);
  EXPECT_EQ(failure([&] { require_trial_run(model_, SpeakerModelKind::embedding); }), refused);
  EXPECT_EQ(runs(), 3);
  // Same size, another time: tried again.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, model_.c_str(), times, 0), 0);
  program("echo ok");
  EXPECT_EQ(failure([&] { require_trial_run(model_, SpeakerModelKind::embedding); }), "");
  EXPECT_EQ(runs(), 4);
  // Rewritten in place with the same size and its modification time set
  // back: its change time, which no one can set back, tells.
  struct stat before {};
  ASSERT_EQ(stat(model_.c_str(), &before), 0);
  ASSERT_TRUE(testing::wait_until([&] {
    testing::write_text(model_, "anuther model");
    struct timespec back[2] = {{0, UTIME_OMIT}, before.st_mtim};
    utimensat(AT_FDCWD, model_.c_str(), back, 0);
    struct stat now {};
    stat(model_.c_str(), &now);
    return now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec;
  }));
  program("echo 'its output is 40 wide'; exit 1");
  EXPECT_EQ(failure([&] { require_trial_run(model_, SpeakerModelKind::embedding); }), refused);
  EXPECT_EQ(runs(), 5);
}

TEST_F(FakeCheck, ACrashingStuckOrMissingChildRefusesTheModelAndThisProcessGoesOn) {
  const std::string prefix = "the speaker model " + model_.string();
  // A crash is the model's verdict: told as a file to replace.
  program("kill -SEGV $$");
  EXPECT_TRUE(failure([&] { require_trial_run(model_, SpeakerModelKind::embedding); })
                  .starts_with(testing::damaged_model_start(
                      model_.string(), "cannot be used: it stopped the speaker library on a second of audio (signal 11)")));

  // A run out of time may have waited for a busy machine: no verdict on the file.
  program("exec sleep 60");
  EXPECT_EQ(failure([&] { require_trial_run(model_, SpeakerModelKind::segmentation, 1s); }),
            prefix + " cannot be used: its trial run on a second of audio took more than 1 s");

  // Neither a program that cannot start nor one that ran out of time gives
  // a verdict to keep: a busy machine may have held it up.
  program("echo ok");
  EXPECT_EQ(failure([&] { require_trial_run(model_, SpeakerModelKind::segmentation, 1s); }), "");
  {
    testing::ScopedEnv missing(CHECK_PROGRAM_VARIABLE, (dir_.path() / "missing").string());
    testing::write_text(model_, "a third model");
    EXPECT_EQ(failure([&] { require_trial_run(model_, SpeakerModelKind::embedding); }).rfind(prefix + " cannot be tried: ", 0),
              0u);
  }
  EXPECT_EQ(failure([&] { require_trial_run(model_, SpeakerModelKind::embedding); }), "");
  EXPECT_EQ(failure([] { require_trial_run("/nonexistent/model.onnx", SpeakerModelKind::embedding); }),
            "speaker model not found: /nonexistent/model.onnx");
}

// The backend program's check mode on the stand-in models of the fuzz corpus
// and copies of them whose graphs give other widths than they declare.
TEST(SpeakerModelTrialRun, TheCheckModeComparesRealOutputsWithTheMetadata) {
  const char* program = std::getenv(CHECK_PROGRAM_VARIABLE);
  if (!program || !*program || !fs::exists(program)) GTEST_SKIP() << CHECK_PROGRAM_VARIABLE << " names no program";
  detail::forget_trial_verdicts();
  testing::TempDir dir;
  struct Case {
    const char* file;
    SpeakerModelKind kind;
    std::string problem;  // "" for a model that passes
  } cases[] = {
      {"embedding.onnx", SpeakerModelKind::embedding, ""},
      {"segmentation-one-voice.onnx", SpeakerModelKind::segmentation, ""},
      {"embedding-8000-wide-declared-80.onnx", SpeakerModelKind::embedding,
       "its output \"embs\" is 8000 wide where its metadata has \"output_dim\" 80"},
      {"embedding-40-wide-declared-80.onnx", SpeakerModelKind::embedding,
       "its output \"embs\" is 40 wide where its metadata has \"output_dim\" 80"},
      {"segmentation-1-wide-declared-7.onnx", SpeakerModelKind::segmentation,
       "its output \"y\" gives 1 classes a frame where its metadata has \"num_classes\" 7"},
      {"segmentation-field-shift-1.onnx", SpeakerModelKind::segmentation,
       "its output \"y\" gives 589 frames a window where its metadata (\"window_size\" 160000, "
       "\"receptive_field_size\" 991, \"receptive_field_shift\" 1) makes 159010"},
  };
  for (const Case& c : cases) {
    const fs::path model = dir.path() / c.file;
    fs::copy_file(testing::fuzz_input("speaker_model_trial", c.file), model);
    const std::string got = failure([&] { require_trial_run(model, c.kind); });
    if (c.problem.empty())
      EXPECT_EQ(got, "") << c.file;
    else
      EXPECT_TRUE(got.starts_with(testing::damaged_model_start(model.string(), "cannot be used: " + c.problem))) << got;
  }
  detail::forget_trial_verdicts();
}

}  // namespace
}  // namespace velatone::engine
