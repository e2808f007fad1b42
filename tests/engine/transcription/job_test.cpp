// The transcription job on generated audio, with doubles for the speaker
// models and the recogniser and a clock the doubles move.
#include "engine/transcription/job.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "engine/speakers/speaker_model_files.h"
#include "engine/speakers/speaker_models.h"
#include "engine/store/audio.h"
#include "common/process.h"
#include "engine/store/engine.h"
#include "engine/store/job_memory.h"
#include "engine/store/jobs.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "engine/transcription/model_download.h"
#include "engine/transcription/recogniser_hooks.h"
#include "engine/transcription/time_map.h"
#include "support/engine_fixture.h"
#include "support/failing_writes.h"
#include "support/ggml_model.h"
#include "support/loopback.h"
#include "support/scripted_recogniser.h"
#include "support/speaker_doubles.h"
#include "support/stand_in_models.h"
#include "support/wait.h"
#include "support/wav.h"

namespace velatone::engine {
namespace {

namespace fs = std::filesystem;
using testing::add_voice;

// The diarizer double, which also moves the job's clock and can act while
// the job runs.
struct Models : testing::FakeSpeakerModels {
  // Points at the fixture's `now`. `diarize` writes through it without a check, so it must be set
  // before a job runs; `JobTest::SetUp` does that for both doubles.
  double* clock = nullptr;
  double seconds = 0;              // the diarizer's run time
  std::function<void()> during;    // runs inside the diarizer call
  std::function<void()> watch;     // runs after each progress call
  // Moves the clock first, then runs `during`, then lets the base double play its script. In that
  // order a scripted failure still costs its run time, which is why the failing diarizer case
  // below expects 10.0 seconds, and an exception thrown by `during` takes the place of the whole
  // diarization.
  Turns diarize(const DiarizerConfig& config, std::span<const float> samples,
                const ChunkProgress& on_progress) override {
    *clock += seconds;
    if (during) during();
    return FakeSpeakerModels::diarize(config, samples, [&](int done, int total) {
      // The job's own callback goes first, so that `watch` sees the progress after the job has
      // dealt with this step. The other way round, every reading taken by `watch` would be one
      // step behind.
      on_progress(done, total);
      if (watch) watch();
    });
  }
};

// The recogniser double, which moves the job's clock by its run time.
struct Recogniser : testing::ScriptedRecogniser {
  double* clock = nullptr;
  double seconds = 0;
  // The clock moves before the base double answers, so a recognition scripted to fail still counts
  // its time: the failing case with `seconds` 20 ends with 20.0 in its `process_end`.
  Json transcribe(std::span<const float> audio, const RecognitionRequest& request) override {
    *clock += seconds;
    return ScriptedRecogniser::transcribe(audio, request);
  }
};

// Runs jobs directly through `process` with both models replaced by doubles and with a clock that
// stands still unless a double moves it. Durations in the progress lines and the log are therefore
// exact numbers that a test can compare as text. A progress record is still readable after a
// direct `process`, and `lines` depends on that; after a job on the worker it goes away once the
// job is finished.
class JobTest : public testing::EngineTest {
 public:
  void SetUp() override {
    // Both variables are set before the base set-up runs, so that whatever it reads from the
    // environment already points into the temporary folder and not at the user's own models and
    // cache.
    models_env.emplace("TALLOWMERE_MODELS", (outside.path() / "models").string());
    cache_env.emplace("XDG_CACHE_HOME", (outside.path() / "cache").string());
    EngineTest::SetUp();
    // The doubles stand in for the speaker models: their files need only be there.
    testing::write_text(env().seg_model, "");
    testing::write_text(env().emb_model, "");
    models.clock = &now;
    rec.clock = &now;
    // The engine now holds a pointer into this fixture, and the clock below captures `this`. Both
    // have to be taken back in `TearDown`, or a later test would reach into a destroyed object.
    set_recogniser(&rec);
    detail::set_job_clock([this] { return now; });
  }
  void TearDown() override {
    detail::set_job_clock({});
    set_recogniser(nullptr);
    // The bar's session id is static state that a job leaves set when it ends, as the meeting test
    // checks, so it is cleared here for the next test.
    detail::WhisperBar::set_sid(std::nullopt);
    EngineTest::TearDown();
  }

  // A new session whose "audio.wav" holds `audio`; `extra` goes into its record.
  std::string session(const std::vector<float>& audio, const Json& extra = Json::object()) {
    std::string sid = new_session(std::nullopt, std::nullopt, extra)["id"];
    testing::write_wav(session_dir(sid) / "audio.wav", audio);
    return sid;
  }
  // The session's progress lines without their time stamps.
  std::vector<std::string> lines(const std::string& sid) {
    // Each stored line starts with a stamp that takes ten characters with its trailing space, and
    // `substr(10)` cuts it off; a line shorter than that would throw. A session without progress
    // gives an empty list.
    std::vector<std::string> out;
    Json p = get_progress(sid);
    if (p.is_null()) return out;
    for (const Json& l : p["log"]) out.push_back(l.get<std::string>().substr(10));
    return out;
  }
  // Reads the activity log and not the progress, because the progress holds the current stage
  // while the log keeps the stages in the order they began. The filter on the id matters once a
  // test has made more than one session.
  std::vector<std::string> stages(const std::string& sid) {
    std::vector<std::string> out;
    for (const Json& e : log_events("stage"))
      if (e["sid"] == sid) out.push_back(e["stage"]);
    return out;
  }

  // Declared before the two environment settings, so it is destroyed after them: the variables are
  // restored first and the folder they name goes last.
  testing::TempDir outside;  // the model folder and the cache
  std::optional<testing::ScopedEnv> models_env, cache_env;
  // Seconds, starting from an arbitrary point that is not zero. Steps that no double times take 0
  // s by this clock, which is where lines such as "Speaker check finished in 0 s" come from.
  double now = 1000.0;
  Models models;
  Recogniser rec;
};

// The sample count is cut to a whole number: 95.0 s gives 95 * SR zeros. The diarizer double is
// still called on such audio; only a recording of no length skips it.
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<size_t>(seconds * SR), 0.0f); }

// --- options ---------------------------------------------------------------

TEST(JobOptions, OnlyTheFourNamesOfTheRightKindAreAccepted) {
  struct Case {
    Json options;
    bool ok;
  };
  // A null document means no options, and a null value means that the option is not given. Zero
  // speakers passes here because it is of the right kind; `resolve_options` later reads it as not
  // given. The text "3" is refused as an option although the settings store the count as text.
  const Case cases[] = {
      {Json::object(), true},
      {Json(), true},
      {{{"vocabulary", "Kubernetes"}, {"num_speakers", 3}, {"sensitivity", "more"}, {"language", "auto"}}, true},
      {{{"vocabulary", nullptr}, {"num_speakers", nullptr}}, true},
      {{{"num_speakers", 0}}, true},
      {{{"speakers", 2}}, false},
      {{{"Language", "en"}}, false},
      {{{"num_speakers", "3"}}, false},
      {{{"num_speakers", 2.5}}, false},
      {{{"language", 1}}, false},
      {{{"sensitivity", true}}, false},
      {{{"vocabulary", Json::array()}}, false},
      {Json::array(), false},
  };
  for (const Case& c : cases) {
    if (c.ok)
      EXPECT_NO_THROW(detail::check_options(c.options)) << c.options;
    else
      EXPECT_THROW(detail::check_options(c.options), std::invalid_argument) << c.options;
  }
}

TEST(JobOptions, OptionsFallBackToTheSettings) {
  // The base settings are chosen so that each value differs from what a missing setting would
  // give: "fewer" yields a threshold of 0.9, while "more" yields 0.6 and an unknown word 0.8.
  Json settings = {{"language", "es"}, {"sensitivity", "fewer"}, {"num_speakers", "3"}, {"vocabulary", "Helm"}};
  struct Case {
    Json options;
    Json settings_change;
    std::optional<int> num_speakers;
    double threshold;
    std::optional<std::string> language;
    Json vocabulary;
  };
  // Empty text in `language` or `sensitivity` falls back to the settings, but empty `vocabulary`
  // counts as given and replaces "Helm". "auto" becomes no language at all. An unknown sensitivity
  // such as "louder" does not fall back to the stored "fewer": it gives 0.8. A stored count has to
  // be a positive number, as a number or as plain ASCII digits, so "3 " with its space and the
  // Arabic-Indic digit mean no count.
  const Case cases[] = {
      {Json::object(), Json::object(), 3, 0.9, "es", "Helm"},
      {{{"num_speakers", 2}, {"sensitivity", "more"}, {"language", "en"}}, Json::object(), 2, 0.6, "en", "Helm"},
      {{{"num_speakers", 0}}, Json::object(), 3, 0.9, "es", "Helm"},
      {{{"num_speakers", -2}}, Json::object(), 3, 0.9, "es", "Helm"},
      {{{"sensitivity", ""}, {"language", ""}}, Json::object(), 3, 0.9, "es", "Helm"},
      {{{"language", "auto"}}, Json::object(), 3, 0.9, std::nullopt, "Helm"},
      {{{"vocabulary", ""}}, Json::object(), 3, 0.9, "es", ""},
      {{{"sensitivity", "louder"}}, Json::object(), 3, 0.8, "es", "Helm"},
      {Json::object(), {{"num_speakers", ""}}, std::nullopt, 0.9, "es", "Helm"},
      {Json::object(), {{"num_speakers", "0"}}, std::nullopt, 0.9, "es", "Helm"},
      {Json::object(), {{"num_speakers", "3 "}}, std::nullopt, 0.9, "es", "Helm"},
      {Json::object(), {{"num_speakers", "-3"}}, std::nullopt, 0.9, "es", "Helm"},
      {Json::object(), {{"num_speakers", "٣"}}, std::nullopt, 0.9, "es", "Helm"},
      {Json::object(), {{"num_speakers", 4}}, 4, 0.9, "es", "Helm"},
      {Json::object(), {{"num_speakers", nullptr}}, std::nullopt, 0.9, "es", "Helm"},
      {Json::object(), {{"sensitivity", 3}}, 3, 0.8, "es", "Helm"},
  };
  for (const Case& c : cases) {
    Json s = settings;
    // The changes are laid over a fresh copy key by key, so a case names only the setting it
    // alters and leaves nothing behind for the next one.
    for (auto it = c.settings_change.begin(); it != c.settings_change.end(); ++it) s[it.key()] = it.value();
    detail::JobSettings r = detail::resolve_options(c.options, s);
    EXPECT_EQ(r.num_speakers, c.num_speakers) << c.options << c.settings_change;
    EXPECT_EQ(r.threshold, c.threshold) << c.options << c.settings_change;
    EXPECT_EQ(r.language, c.language) << c.options << c.settings_change;
    EXPECT_EQ(r.vocabulary, c.vocabulary) << c.options << c.settings_change;
  }
}

TEST(JobOptions, ASpeakerCountTooLargeToUseIsADataError) {
  // 99999999999 is more than a 32-bit int can hold (2147483647). It is reported as bad data,
  // whether it comes as stored text or as an option, and is not cut down to some other count.
  // Inside a job this error becomes the session's stored error.
  EXPECT_THROW(detail::resolve_options(Json::object(), {{"num_speakers", "99999999999"}}), JobDataError);
  EXPECT_THROW(detail::resolve_options({{"num_speakers", 99999999999LL}}, Json::object()), JobDataError);
}

TEST(JobOptions, TheStartEventShowsOptionsGivenElseTheStoredSettings) {
  // The count "x" is no number, and `resolve_options` would drop it, yet the event repeats it as
  // stored: the log shows what was asked for, not what was made of it. Comparing the dumped text
  // also fixes the order of the fields.
  Json settings = {{"language", "en"}, {"sensitivity", "balanced"}, {"num_speakers", "x"}};
  EXPECT_EQ(detail::start_fields(Json::object(), settings).dump(),
            R"({"language":"en","sensitivity":"balanced","num_speakers":"x"})");
  EXPECT_EQ(detail::start_fields({{"language", "auto"}, {"sensitivity", "more"}, {"num_speakers", 2}}, settings).dump(),
            R"({"language":"auto","sensitivity":"more","num_speakers":2})");
  EXPECT_EQ(detail::start_fields({{"language", ""}, {"sensitivity", nullptr}, {"num_speakers", 0}}, settings).dump(),
            R"({"language":"en","sensitivity":"balanced","num_speakers":"x"})");
}

// --- no speech -----------------------------------------------------------

// The speaker models are neither there nor to be had: an empty recording
// does not need them.
TEST_F(JobTest, EmptyAudioEndsDoneWithoutCallingTheDiarizer) {
  fs::remove(env().seg_model);
  fs::remove(env().emb_model);
  // Both download addresses refuse connections, so a job that tried to fetch the missing models
  // would end in "error" and not in "done".
  testing::ScopedEnv segmentation(SEG_MODEL_URL_VARIABLE, testing::closed_url());
  testing::ScopedEnv voice(EMB_MODEL_URL_VARIABLE, testing::closed_url());
  std::string sid = session({});
  process(sid);
  Json s = load(sid);
  EXPECT_EQ(s["status"], "done");
  EXPECT_EQ(s["segments"], Json::array());
  EXPECT_EQ(s["speakers"], Json::object());
  // The kind is checked apart from the value because the JSON library finds the integer 0 equal to
  // 0.0. The search in the raw record below confirms that the float form also reaches the disk.
  EXPECT_TRUE(s["duration"].is_number_float());
  EXPECT_EQ(s["duration"], 0.0);
  EXPECT_NE(testing::read_text(session_dir(sid) / "session.json").find("\"duration\": 0.0"), std::string::npos);
  EXPECT_TRUE(models.diarizer_configs.empty());
  EXPECT_EQ(lines(sid), (std::vector<std::string>{
                            "Loading audio",
                            "Finding speech in 0 min of audio",
                            "Found 0 min of speech in 0 stretches (skipping 0 min of silence) in 0 s",
                            "No speech detected",
                        }));
  EXPECT_EQ(stages(sid), (std::vector<std::string>{"Loading audio", "Finding speech and speakers"}));
  // A recording without speech ends without a `process_end` event, and the recogniser is not asked
  // for anything.
  EXPECT_TRUE(log_events("process_end").empty());
  EXPECT_TRUE(rec.requests.empty());
}

// With no turns at all the job closes the record without touching `voices` and `corrections`. That
// differs from a recording that has turns but whose phrases are all dropped: there both are
// replaced by empty ones, as `SilenceOnlyHallucinationsLeaveNoLines` shows.
TEST_F(JobTest, NoTurnsKeepEarlierVoicesAndCorrections) {
  Json extra = {{"voices", {{"S0", {1.0, 0.0}}}}, {"corrections", Json::array({{{"from", "a"}, {"to", "b"}}})}};
  std::string sid = session(silence(95.0), extra);
  models.seconds = 12.4;
  process(sid);
  Json s = load(sid);
  EXPECT_EQ(s["status"], "done");
  EXPECT_EQ(s["duration"], 95.0);
  EXPECT_EQ(s["voices"], extra["voices"]);
  EXPECT_EQ(s["corrections"], extra["corrections"]);
  EXPECT_EQ(models.diarizer_configs.size(), 1u);
  // Minutes and seconds are rounded to the nearest whole: 95 s is 1.58 min and shows as 2, and the
  // diarizer's 12.4 s show as 12.
  EXPECT_EQ(lines(sid)[1], "Finding speech in 2 min of audio");
  EXPECT_EQ(lines(sid)[2], "Found 0 min of speech in 0 stretches (skipping 2 min of silence) in 12 s");
}

// The window belongs to the job: an hour wherever the memory holds it,
// shorter only where memory is scarce, and the recording setting that
// splits recordings into parts plays no part in it.
TEST_F(JobTest, TheWindowComesFromTheMemoryAlone) {
  const double GIB = 1073741824.0;
  // A second of window is charged twice its `JOB_WINDOW_BYTES_PER_SECOND`, so the third case, with
  // room for 2 * 2000 of them above the base, gives a window of 2000 s. The result is held between
  // 60 and 3600 s, and the lower bound stands even when nothing is left above the base; whether
  // the job then fits is for `check_memory` to say.
  const std::vector<std::pair<double, double>> cases = {
      {16 * GIB, 3600},
      {8 * GIB, 3600},
      {detail::JOB_BASE_BYTES + 2 * 2000 * detail::JOB_WINDOW_BYTES_PER_SECOND, 2000},
      {detail::JOB_BASE_BYTES + 0.015e9, 60},
      {detail::JOB_BASE_BYTES, 60},
      {1e9, 60},
  };
  for (const auto& [memory, seconds] : cases) EXPECT_EQ(detail::window_seconds(memory), seconds) << memory;

  // Were this setting used, 150 s would be diarized in three pieces. A single diarizer call shows
  // that it is not.
  save_settings({{"split_minutes", 1}});
  const std::string sid = session(silence(150.0));
  process(sid);
  EXPECT_EQ(load(sid)["status"], "done");
  EXPECT_EQ(models.diarizer_configs.size(), 1u) << "one window";
  probe.ram = (detail::JOB_BASE_BYTES + 0.015e9) / GIB;  // a one-minute window
  // The double collects its calls over all jobs, so the list is emptied before the second run.
  // With windows of 60 s the 150 s then take three calls: 60, 60 and 30.
  models.diarizer_configs.clear();
  process(sid);
  EXPECT_EQ(models.diarizer_configs.size(), 3u);
}

// The first sweep's progress never goes back, also when a quiet cut ends
// the first window early and the recording takes one more window than its
// length promised.
TEST_F(JobTest, ProgressNeverGoesBackWithinAStage) {
  probe.ram = (detail::JOB_BASE_BYTES + 0.015e9) / 1073741824.0;  // one-minute windows
  std::vector<float> audio;
  // The two stretches make 120 s, which promises two windows of a minute. The first one is cut in
  // the quiet second between 55 and 56 instead of at 60, so a further minute does not reach the
  // end and a short third window is left.
  add_voice(audio, 0, 55, {0.3, 0.2, 0, 0});
  add_voice(audio, 56, 120, {0.3, 0.2, 0, 0});
  const std::string sid = session(audio);
  models.progress = {{1, 3}, {2, 3}, {3, 3}};
  std::map<std::string, std::vector<double>> seen;
  models.watch = [&] {
    // Runs after each progress call of the double. Readings without a number are skipped, and the
    // rest are grouped by stage, since the percentage may start again with a new stage.
    Json p = get_progress(sid);
    if (p.is_object() && p["pct"].is_number()) seen[p["stage"].get<std::string>()].push_back(p["pct"].get<double>());
  };
  process(sid);
  EXPECT_EQ(models.diarizer_configs.size(), 3u) << "the quiet cut makes a third window";
  const std::vector<double>& pct = seen["Finding speech and speakers"];
  // Three windows with three progress steps each make nine readings. This has to be an assertion
  // that stops the test, because `back` below must not be called on an empty list.
  ASSERT_EQ(pct.size(), 9u);
  // Equal neighbours are allowed: when one more window turns up than was planned for, the
  // percentage may stand still but not drop.
  for (size_t i = 1; i < pct.size(); ++i) EXPECT_GE(pct[i], pct[i - 1]) << i;
  EXPECT_NEAR(pct.back(), 100.0, 1e-9);
}

// While the speaker library works without telling its progress (its
// segmentation pass tells none), the work it does is the job's sign of
// life: reports without content, which the job process's watch hears.
TEST_F(JobTest, ASpeakerLibraryAtWorkWithoutProgressIsAlive) {
  std::vector<float> audio;
  add_voice(audio, 0, 5, {0.3, 0.2, 0, 0});
  const std::string sid = session(audio);
  // Atomic because the reports are counted while the test's own thread is busy inside the diarizer
  // call, so they come from another thread.
  std::atomic<bool> in_call{false};
  std::atomic<int> signs{0};
  detail::forward_progress({.report = [&](const std::string&, const Report& r) {
                              // Only reports with none of the four fields count, and only during
                              // the call. Ordinary stage, percentage and log reports would
                              // otherwise let the test pass without any sign of life.
                              if (in_call && !r.stage && !r.pct && !r.eta && !r.log) ++signs;
                            },
                            .fail = [](const std::string&, const std::string&) {}});
  models.during = [&] {
    in_call = true;
    // Works (spends processor time) until the watch has heard it.
    EXPECT_TRUE(testing::wait_until(
        [&] {
          // Burns processor time in slices of 50 ms, since a sleeping thread would do no work to
          // be noticed. The loop uses the steady clock because the fixture's `now` stands still
          // during the call and the loop would not end.
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
          while (std::chrono::steady_clock::now() < until) {
          }
          return signs > 0;
        },
        std::chrono::seconds(120)));
    in_call = false;
  };
  process(sid);
  // The callbacks hold references to this test's local variables, and `TearDown` does not remove
  // them, so they are taken out before the variables go.
  detail::forward_progress({});
  EXPECT_GT(signs, 0);
}

// Memory grows with the window and, a little, with the whole length: the
// longest recording that fits is where the need meets the memory.
TEST(JobMemory, TheLongestRecordingThatFits) {
  for (double window : {60.0, 3600.0})
    for (double seconds : {0.0, 30.0, 3600.0, 8 * 3600.0, 500 * 3600.0}) {
      SCOPED_TRACE(std::to_string(window) + " " + std::to_string(seconds));
      // `job_bytes` and `longest_fitting` have to be each other's inverse for a given window. The
      // tolerance grows with the length: 1e-6 s for an empty recording, 0.0288 s for 8 hours.
      // Memory that equals the need exactly is enough, and a recording one second longer is
      // refused.
      const double need = detail::job_bytes(seconds, window);
      EXPECT_NEAR(detail::longest_fitting(need, window), seconds, 1e-6 * std::max(seconds, 1.0));
      EXPECT_NO_THROW(detail::check_memory(seconds, window, need));
      EXPECT_THROW(detail::check_memory(seconds + 1, window, need), RecordingTooLong);
    }
  // Memory below the base gives 0 and not a negative length.
  EXPECT_EQ(detail::longest_fitting(detail::JOB_BASE_BYTES / 2, 3600), 0);
  EXPECT_GT(detail::job_bytes(8 * 3600, 3600), detail::job_bytes(3600, 3600));
  try {
    // The memory given is the need of 31 h and 600 s, so the message has to name 31 h 10 min as
    // the longest, against the 40 h of the recording.
    detail::check_memory(40 * 3600, 3600, detail::job_bytes(31 * 3600 + 600, 3600));
    ADD_FAILURE();
  } catch (const RecordingTooLong& e) {
    EXPECT_EQ(std::string(e.what()),
              "This recording is 40 h 0 min long; the longest this computer's memory can transcribe is 31 h 10 min.");
  }
  // Where not even a minute fits, the model cannot run here at all.
  for (double memory : {detail::JOB_BASE_BYTES / 2, detail::job_bytes(29, 3600)}) {
    try {
      detail::check_memory(3600, 3600, memory);
      ADD_FAILURE() << memory;
    } catch (const RecordingTooLong& e) {
      EXPECT_EQ(std::string(e.what()), "This computer cannot transcribe with this speech model: it does not have enough memory.");
    }
  }
}

// The check before a job counts against the job process's data limit where
// that is below the machine's memory.
TEST_F(JobTest, TheMemoryOfAJobIsTheDataLimitWhereItIsLower) {
  const double GIB = 1073741824.0;
  // The block runs in a child process, because a data limit set here would stay in force for the
  // rest of the test program. Its exit code tells what happened: 2 when the hard limit is already
  // below 3 GiB, 3 when the limit cannot be set, 1 for a wrong amount, 0 when both readings are
  // right. The limit of 3 GiB counts first; after that the machine's 2 GiB, being lower, count
  // instead.
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_DATA, &limit);
        limit.rlim_cur = rlim_t{3} << 30;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < limit.rlim_cur) std::_Exit(2);
        if (setrlimit(RLIMIT_DATA, &limit) != 0) std::_Exit(3);
        const bool limited = job_memory_bytes() == 3 * GIB;
        probe.ram = 2;
        std::_Exit(limited && job_memory_bytes() == 2 * GIB ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A recording whose job cannot fit the machine's memory ends in "error"
// before its samples are read, saying how long it is and what would fit.
TEST_F(JobTest, ARecordingTooLongForTheMemoryIsRefusedBeforeItIsRead) {
  std::string sid = session(silence(600.0));
  // Room for a window of one minute but not for a recording of 600 s. The expected message is
  // worked out with the job's own functions, so the test still holds when the memory constants
  // change.
  const double memory = detail::JOB_BASE_BYTES + 0.01e9;
  probe.ram = memory / 1073741824.0;
  process(sid);
  Json s = load(sid);
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error"], "This recording is 10 min long; the longest this computer's memory can transcribe is " +
                            detail::hm(detail::longest_fitting(memory, detail::window_seconds(memory))) + ".");
  EXPECT_TRUE(models.diarizer_configs.empty());
  EXPECT_EQ(lines(sid), (std::vector<std::string>{"Loading audio"}));
  // The same session runs to the end once there is memory, so a refusal leaves the recording
  // usable.
  probe.ram = 16;
  process(sid);
  EXPECT_EQ(load(sid)["status"], "done");
}

// The vector holds 220500 samples, left and right in turn, which is 110250 frames; at 44100 frames
// a second that is 2.5 s. Both the rate and the channel count have to be taken from the header to
// get this duration.
TEST_F(JobTest, AudioCopiedInAtAnotherRateIsResampledNotMisread) {
  std::string sid = session({});
  // 2.5 s of stereo at 44.1 kHz: read as 16 kHz mono it would last 6.9 s.
  testing::write_wav(session_dir(sid) / "audio.wav", std::vector<float>(2 * 110250, 0.1f), 44100, 2);
  process(sid);
  Json s = load(sid);
  EXPECT_EQ(s["status"], "done");
  EXPECT_EQ(s["duration"], 2.5);
}

TEST_F(JobTest, AnEditSavedWhileTheJobRunsSurvives) {
  std::string sid = session(silence(2.0));
  // Saves an edit after the job has read the record and before it writes its result. The job must
  // therefore put its result into the record as it stands at the end and not write back the copy
  // it began with.
  models.during = [&] {
    update(sid, [](Json& r) {
      r["title"] = "Board meeting";
      r["summary"] = {{"text", "edited"}};
      return true;
    });
  };
  process(sid);
  Json s = load(sid);
  EXPECT_EQ(s["status"], "done");
  EXPECT_EQ(s["title"], "Board meeting");
  EXPECT_EQ(s["summary"]["text"], "edited");

  // `during` is still set, so the second run is edited in the same way. The path that stores a
  // failure has to respect the edit as well.
  models.diarize_error = "diarizer broke";
  process(sid);
  s = load(sid);
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["title"], "Board meeting");
}

// --- failures --------------------------------------------------------------

TEST_F(JobTest, EveryFailureAfterTheStartEndsInError) {
  struct Case {
    std::string name;
    std::function<std::string(JobTest&)> arrange;  // makes the session
    std::string message;                           // a part of the stored error
    double seconds;                                // of "process_end"
  };
  // Silence is enough for failures up to the diarizer, which is called on it. The cases about the
  // recogniser need `speech`, which scripts a turn: without one the job ends before recognition.
  auto plain = [](JobTest& t) { return t.session(silence(3.0)); };
  auto speech = [](JobTest& t) {
    std::vector<float> audio;
    add_voice(audio, 0.0, 3.0, {0.4, 0.3});
    t.models.turns = {{0.5, 2.5, 0}};
    return t.session(audio);
  };
  // The expected seconds are just what the doubles add to the clock, so cases that fail before a
  // timed call expect 0.0. In the last case the recogniser answers normally, but one of its words
  // has no "end", and the job must report that and not make up a time.
  const Case cases[] = {
      {"recogniser cannot be had",
       [&](JobTest& t) {
         t.rec.prepare_error = "No speech model at /models";
         return plain(t);
       },
       "No speech model at /models", 0.0},
      {"audio missing",
       [](JobTest& t) {
         std::string sid = t.session({});
         fs::remove(session_dir(sid) / "audio.wav");
         return sid;
       },
       "audio.wav", 0.0},
      {"audio unreadable",
       [](JobTest& t) {
         std::string sid = t.session({});
         testing::write_text(session_dir(sid) / "audio.wav", "not a wave file");
         return sid;
       },
       "audio.wav", 0.0},
      {"diarizer fails",
       [&](JobTest& t) {
         t.models.seconds = 10;
         t.models.diarize_error = "speaker model not found: /m/seg.onnx";
         return plain(t);
       },
       "speaker model not found: /m/seg.onnx", 10.0},
      {"recognition fails",
       [&](JobTest& t) {
         t.rec.seconds = 20;
         t.rec.fail_at = 0;
         return speech(t);
       },
       "scripted failure", 20.0},
      {"a word without an end",
       [&](JobTest& t) {
         t.rec.segments[0] = Json::array(
             {{{"start", 0.0}, {"end", 2.0}, {"text", " Hello"}, {"words", {{{"word", " Hello"}, {"start", 0.1}}}}}});
         return speech(t);
       },
       "no start or end", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The doubles are shared by all cases, so everything a case may script is cleared first and
    // `arrange` runs after it. A leftover diarizer error, for one, would stop the later cases
    // before they reach the recogniser.
    models.diarize_error.reset();
    models.seconds = 0;
    models.turns.clear();
    rec.prepare_error.reset();
    rec.fail_at.reset();
    rec.seconds = 0;
    rec.segments.clear();
    std::string sid = c.arrange(*this);
    // Once a job has started, its failure goes into the record and the log and does not leave
    // `process`. Refused options and unreadable records are different: those do throw, as tested
    // further down.
    EXPECT_NO_THROW(process(sid));
    Json s = load(sid);
    EXPECT_EQ(s["status"], "error");
    EXPECT_NE(s["error"].get<std::string>().find(c.message), std::string::npos) << s["error"];

    std::vector<Json> failed, ended;
    for (const Json& e : log_events("process_failed"))
      if (e["sid"] == sid) failed.push_back(e);
    for (const Json& e : log_events("process_end"))
      if (e["sid"] == sid) ended.push_back(e);
    // Exactly one event of each kind. These assertions stop the test when they fail, which guards
    // the `[0]` accesses that follow.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["lvl"], "error");
    EXPECT_NE(failed[0]["error"].get<std::string>().find(c.message), std::string::npos);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["lvl"], "error");
    EXPECT_EQ(ended[0]["status"], "error");
    EXPECT_EQ(ended[0]["seconds"], c.seconds);
    EXPECT_TRUE(ended[0]["duration"].is_number_float());  // the new record's 0 is logged as 0.0
    EXPECT_EQ(ended[0]["segments"], 0);
    EXPECT_EQ(ended[0]["speakers"], 0);

    // The recogniser's own options builder is back in place.
    EXPECT_EQ(rec.module().decoding_options().target<detail::PromptEveryWindow>(), nullptr);
  }
  EXPECT_TRUE(log_events("worker_failed").empty());
}

// An allocation that fails in the job's own process (under its data limit)
// is told as the memory's shortage with what to do, not as the library's
// error text.
TEST_F(JobTest, AnAllocationThatFailsNamesTheMemory) {
  // Thrown from inside the diarizer call, the exception passes through the job like a real
  // shortage would. Its own text would say nothing useful to the user, so the whole stored
  // sentence is compared.
  models.during = [] { throw std::bad_alloc(); };
  const std::string sid = session(silence(3.0));
  EXPECT_NO_THROW(process(sid));
  const Json s = load(sid);
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["error"], "The computer's memory was not enough for the transcription: close other programs or "
                        "transcribe a shorter recording, then choose Transcribe again.");
  EXPECT_EQ(log_events("process_failed").size(), 1u);
}

TEST_F(JobTest, DataThatCannotBeUsedEndsInErrorInsteadOfFailingAtEveryStart) {
  struct Case {
    Json extra;
    Json settings;
    std::string message;
  };
  const Case cases[] = {
      {{{"glossary", 5}}, Json::object(), "glossary"},
      {{{"attendees", true}}, Json::object(), "attendee list"},
      {Json::object(), {{"vocabulary", 7}}, "vocabulary"},
      {Json::object(), {{"num_speakers", "123456789012"}}, "speaker count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each case starts from the default settings, so that an unusable value saved by one case is
    // not what makes the next one fail.
    Json settings = DEFAULT_SETTINGS();
    settings.update(c.settings);
    save_settings(settings);
    std::string sid = session(silence(1.0), c.extra);
    process(sid);
    Json s = load(sid);
    EXPECT_EQ(s["status"], "error");
    EXPECT_NE(s["error"].get<std::string>().find(c.message), std::string::npos) << s["error"];
    // The record and the settings are checked before the models are used: neither the diarizer
    // nor, as the end of the test shows, the recogniser's preparation is reached.
    EXPECT_TRUE(models.diarizer_configs.empty());
  }
  // One event per case, so these three counts go with the length of `cases`. The start is logged
  // before the data is found unusable, which is why such a session also has a failure and an end.
  EXPECT_EQ(log_events("process_start").size(), 4u);
  EXPECT_EQ(log_events("process_failed").size(), 4u);
  EXPECT_EQ(log_events("process_end").size(), 4u);
  EXPECT_TRUE(rec.prepared.empty());
}

TEST_F(JobTest, RefusedOptionsAndUnreadableRecordsLeaveEverythingAsItWas) {
  std::string sid = session(silence(1.0));
  const std::string before = testing::read_text(session_dir(sid) / "session.json");
  // Options are checked before anything is written or logged, so the mistake goes back to the
  // caller as an exception and the session shows no trace of a run.
  EXPECT_THROW(process(sid, {{"speakers", 2}}), std::invalid_argument);
  EXPECT_TRUE(get_progress(sid).is_null());
  EXPECT_TRUE(log_events("process_start").empty());

  testing::write_text(session_dir(sid) / "session.json", "{not json");
  EXPECT_ANY_THROW(process(sid));
  // The broken text has to stay byte for byte. Storing an error in the record would mean replacing
  // content that someone may still want to repair.
  EXPECT_EQ(testing::read_text(session_dir(sid) / "session.json"), "{not json");
  EXPECT_TRUE(log_events("process_start").empty());
  EXPECT_TRUE(rec.prepared.empty());
  (void)before;
}

// --- end to end ----------------------------------------------------------

const std::vector<double> ADA = {0.4, 0.3, 0, 0};
// The two voices share no component, so their product is zero and they cannot be taken for one
// another. The job stores voices scaled to length 1: this one has length 0.5 and becomes {0, 0,
// 0.6, 0.8}, and Ada's becomes {0.8, 0.6, 0, 0}.
const std::vector<double> BOB = {0, 0, 0.3, 0.4};

// One recognised word at its time in the recording.
struct Said {
  // Written as the recogniser gives it, with the leading space. Text is joined without adding any,
  // and a final full stop ends the sentence, so the word must not be empty.
  std::string word;
  double start, end;
};

// A recording of 200 s: Ada 1-9 s, Bob 12-20 s, Ada 24-32 s, silence after.
// The diarizer finds those turns; the recogniser hears `words`, one segment
// per sentence, at their places in the compact audio the job will make.
class SpokenJobTest : public JobTest {
 protected:
  std::string recording(const std::vector<Said>& said, const Json& extra) {
    std::vector<float> audio(200 * SR, 0.0f);
    add_voice(audio, 1, 9, ADA);
    add_voice(audio, 12, 20, BOB);
    add_voice(audio, 24, 32, ADA);
    // Set before `script`, which works out the compact audio from these turns.
    models.turns = {{1, 9, 0}, {12, 20, 1}, {24, 32, 0}};
    script(audio, said);
    return session(audio, extra);
  }
  void script(const std::vector<float>& audio, const std::vector<Said>& said) {
    // Uses the job's own functions to build the time map, so the scripted words land where the job
    // will look for them even if the padding or the spacers change. The length of 200.0 must match
    // the audio made in `recording`.
    TimeMap tmap = detail::compact(audio, detail::speech_regions(models.turns, 200.0)).second;
    auto compact_time = [&](double t) {
      for (const TimeMapEntry& e : tmap)
        if (t >= e.real_start && t <= e.real_start + e.length) return e.compact_start + (t - e.real_start);
      throw std::logic_error("a scripted word outside the speech");
    };
    Json segments = Json::array();
    Json segment;
    for (const Said& w : said) {
      // A null `segment` means that no sentence is open. The first word of a sentence sets its
      // start, and each word moves its end along.
      if (segment.is_null())
        segment = {{"start", compact_time(w.start)}, {"end", 0.0}, {"text", ""}, {"words", Json::array()}};
      segment["end"] = compact_time(w.end);
      segment["text"] = segment["text"].get<std::string>() + w.word;
      segment["words"].push_back({{"word", w.word}, {"start", compact_time(w.start)}, {"end", compact_time(w.end)}});
      if (w.word.back() == '.') {
        segments.push_back(segment);
        segment = Json();
      }
    }
    // Keeps a last sentence that has no full stop.
    if (!segment.is_null()) segments.push_back(segment);
    rec.segments[0] = segments;
  }
  std::vector<Said> meeting() {
    // Each oddity has a purpose. "kubernetis." is there to be corrected from the glossary, its end
    // at 14.004 to be rounded to 14.0, "My name is Ada." to name the first speaker, and Bob does
    // not introduce himself, so that he is named as the attendee left over.
    return {{" Hello", 1.0, 1.5},   {" everyone.", 1.6, 2.2}, {" My", 3.0, 3.2},   {" name", 3.2, 3.5},
            {" is", 3.5, 3.6},      {" Ada.", 3.6, 4.0},      {" Welcome", 12.5, 13.0}, {" to", 13.0, 13.2},
            {" kubernetis.", 13.2, 14.004}, {" Thanks", 25.0, 25.5}, {" Bob.", 25.5, 26.0}};
  }
};

TEST_F(SpokenJobTest, AMeetingIsTranscribedAttributedCorrectedAndNamed) {
  std::string sid = recording(meeting(), {{"attendees", "Ada, Bob"}, {"glossary", "Kubernetes"}});
  models.seconds = 10;
  models.progress = {{0, 50}, {1, 50}, {2, 50}, {25, 50}, {50, 50}};
  std::vector<Json> seen;
  models.watch = [&] { seen.push_back(get_progress(sid)); };
  rec.seconds = 20;
  process(sid);

  Json s = load(sid);
  EXPECT_EQ(s["status"], "done");
  EXPECT_EQ(s["duration"], 200.0);
  EXPECT_EQ(s["segments"], Json::parse(R"([
    {"start": 1.0, "end": 4.0, "speaker": "S0", "text": "Hello everyone. My name is Ada."},
    {"start": 12.5, "end": 14.0, "speaker": "S1", "text": "Welcome to Kubernetes."},
    {"start": 25.0, "end": 26.0, "speaker": "S0", "text": "Thanks Bob."}])"));
  EXPECT_EQ(s["speakers"], Json::parse(R"({"S0": "Ada", "S1": "Bob"})"));
  EXPECT_EQ(s["voices"], Json::parse(R"({"S0": [0.8, 0.6, 0.0, 0.0], "S1": [0.0, 0.0, 0.6, 0.8]})"));
  EXPECT_EQ(s["corrections"], Json::parse(R"([{"start": 12.5, "speaker": "S1", "from": "kubernetis", "to": "Kubernetes"}])"));
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the check. The fields given when the session was made come
  // after the standard ones, and the two that the job adds come last.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "created", "duration", "status", "speakers", "segments",
                                            "error", "glossary", "attendees", "voices", "corrections"}));

  // The recogniser got the compact audio, the prompt and no language detection.
  ASSERT_EQ(rec.requests.size(), 1u);
  EXPECT_EQ(rec.requests[0].language, "en");
  EXPECT_TRUE(rec.requests[0].prompt.has_value());
  EXPECT_EQ(rec.requests[0].model, env().whisper_repo);
  EXPECT_EQ(rec.prepared, (std::vector<std::string>{env().whisper_repo}));
  EXPECT_EQ(rec.module().decoding_options().target<detail::PromptEveryWindow>(), nullptr);
  EXPECT_EQ(detail::WhisperBar::sid(), sid);

  // Diarization progress: the percentage, and the time left once past 2 %.
  ASSERT_EQ(seen.size(), 5u);
  const Json want_pct[] = {0.0, 2.0, 4.0, 50.0, 100.0};
  // The clock has moved 10 s before the first progress call, so the time left is 10 s times the
  // steps to go over the steps done: 10 * 48 / 2 = 240, then 10 * 25 / 25 = 10, then 0. At exactly
  // 2 % there is no estimate yet.
  const Json want_eta[] = {nullptr, nullptr, 240, 10, 0};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i]["stage"], "Finding speech and speakers");
    EXPECT_EQ(seen[i]["pct"], want_pct[i]) << i;
    EXPECT_EQ(seen[i]["eta"], want_eta[i]) << i;
  }

  // The three turns hold 24 s of speech, which rounds to 0 min. The 200 s of the recording and the
  // silence left out of it, just under 3 min, both round to 3.
  EXPECT_EQ(lines(sid), (std::vector<std::string>{
                            "Loading audio",
                            "Finding speech in 3 min of audio",
                            "Found 0 min of speech in 3 stretches (skipping 3 min of silence) in 10 s",
                            "Transcribing 0 min of speech (model load can take ~30 s)",
                            "Listening for 2 names and 1 terms",
                            "Transcription finished in 20 s",
                            "Checking speaker changes word by word",
                            "Speaker check finished in 0 s",
                            "Corrected 1 misheard names or terms from your list",
                            "Ada introduced themselves",
                            "The other speaker is Bob (the one attendee not yet named)",
                        }));

  // The activity log: the same story in order, with speaker ids for names.
  std::vector<std::string> events;
  for (const Json& e : log_lines()) {
    // Some log lines belong to no session, hence the default. The expected list below names S0 and
    // S1 where the progress shows Ada and Bob: people's names stay out of the activity log.
    if (e.value("sid", "") != sid) continue;
    std::string ev = e["ev"];
    if (ev == "stage") ev += ": " + e["stage"].get<std::string>();
    if (ev == "progress") ev += ": " + e["msg"].get<std::string>();
    events.push_back(ev);
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "process_start",
                        "stage: Loading audio",
                        "progress: Loading audio",
                        "stage: Finding speech and speakers",
                        "progress: Finding speech in 3 min of audio",
                        "progress: Found 0 min of speech in 3 stretches (skipping 3 min of silence) in 10 s",
                        "stage: Transcribing",
                        "progress: Transcribing 0 min of speech (model load can take ~30 s)",
                        "progress: Listening for 2 names and 1 terms",
                        "progress: Transcription finished in 20 s",
                        "stage: Checking who said each line",
                        "progress: Checking speaker changes word by word",
                        "progress: Speaker check finished in 0 s",
                        "progress: Corrected 1 misheard names or terms from your list",
                        "progress: S0 introduced themselves",
                        "progress: The other speaker is S1 (the one attendee not yet named)",
                        "process_end",
                    }));
  Json start = log_events("process_start").at(0);
  Json end = log_events("process_end").at(0);
  // Leaves out the time stamp, the one field that changes from run to run, and keeps the others in
  // their order with their JSON form, so 200.0 is told apart from 200.
  auto fields = [](const Json& line) {
    std::string out;
    for (auto it = line.begin(); it != line.end(); ++it)
      if (it.key() != "t") out += it.key() + "=" + it.value().dump() + " ";
    return out;
  };
  EXPECT_EQ(fields(start), "lvl=\"info\" src=\"engine\" ev=\"process_start\" sid=\"" + sid +
                               "\" language=\"en\" sensitivity=\"balanced\" num_speakers=\"\" ");
  // The doubles move the clock by 30 s in all, and the event shows the 20 s of the recogniser
  // without the diarizer's 10.
  EXPECT_EQ(fields(end), "lvl=\"info\" src=\"engine\" ev=\"process_end\" sid=\"" + sid +
                             "\" status=\"done\" seconds=20.0 duration=200.0 segments=3 speakers=2 ");
}

TEST_F(SpokenJobTest, SilenceOnlyHallucinationsLeaveNoLines) {
  std::string sid = recording({}, Json::object());
  // Stock phrases heard in the spacers between stretches are dropped.
  rec.segments[0] = Json::parse(R"([{"start": 8.65, "end": 8.75, "text": " Thank you.",
                                     "words": [{"word": " Thank", "start": 8.65, "end": 8.7}]}])");
  process(sid);
  Json s = load(sid);
  EXPECT_EQ(s["status"], "done");
  EXPECT_EQ(s["segments"], Json::array());
  EXPECT_EQ(s["speakers"], Json::object());
  EXPECT_EQ(s["voices"], Json::object());
  EXPECT_EQ(s["corrections"], Json::array());
  // The fifth line, because a session without attendees or glossary has no "Listening for" line
  // before it.
  EXPECT_EQ(lines(sid)[4], "Transcription finished in 0 s (skipped 1 phrases in near-silence)");
}

TEST_F(SpokenJobTest, NamesAreSharedWithTheOtherPartsOnlyWhenThePartEndsDone) {
  // An earlier part that is finished, with the same two voices already scaled to length 1 but with
  // placeholder names. The voices are what links its speakers to those of the second part.
  Json first = new_session(std::nullopt, std::nullopt,
                           {{"group", "g1"}, {"part", 1}, {"offset", 0.0}, {"status", "done"},
                            {"speakers", {{"S0", "Speaker 1"}, {"S1", "Speaker 2"}}},
                            {"voices", {{"S0", {0.8, 0.6, 0.0, 0.0}}, {"S1", {0.0, 0.0, 0.6, 0.8}}}}});
  const std::string other = first["id"];
  std::string sid = recording(meeting(), {{"group", "g1"}, {"part", 2}, {"attendees", "Ada, Bob"}});
  // The first run fails in the recogniser, after the diarizer has found the speakers. The other
  // part must keep its placeholder names; only the second run, which ends "done", may change them.
  rec.fail_at = 0;
  process(sid);
  EXPECT_EQ(load(sid)["status"], "error");
  EXPECT_EQ(load(other)["speakers"], Json::parse(R"({"S0": "Speaker 1", "S1": "Speaker 2"})"));

  rec.fail_at.reset();
  process(sid);
  EXPECT_EQ(load(sid)["status"], "done");
  EXPECT_EQ(load(sid)["speakers"], Json::parse(R"({"S0": "Ada", "S1": "Bob"})"));
  EXPECT_EQ(load(other)["speakers"], Json::parse(R"({"S0": "Ada", "S1": "Bob"})"));
}

// Trying held saves every second instead of every thirty.
class HeldSaveJobTest : public SpokenJobTest {
  // A member and not a line in `SetUp`, so the variable is set when the fixture is constructed,
  // before any set-up code runs.
  testing::ScopedEnv every_{SPACE_CHECK_VARIABLE, "1"};
};

// Milliseconds of a log line's time stamp, for the distance between two.
long long stamp_ms(const Json& line) {
  std::tm tm{};
  int ms = 0;
  const std::string t = line["t"];
  // All seven fields have to be read. The last is taken as a count of milliseconds, which is right
  // only for a fraction of exactly three digits: ".007" gives 7.
  EXPECT_EQ(std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &ms),
            7)
      << t;
  // `tm_year` counts from 1900 and `tm_mon` from 0, while the stamp holds the full year and months
  // from 1.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<long long>(timegm(&tm)) * 1000 + ms;
}

// A part whose closing save finds the disk full keeps its transcript: the
// save is tried again once a period, each try logged a whole period after
// the last, and once there is room the transcript is written and the names
// shared with the other parts. The job itself never runs again, and the log
// tells it in order.
TEST_F(HeldSaveJobTest, ATranscriptHeldByAFullDiskIsSavedOnceThereIsRoomWithoutARun) {
  transcription::install();
  const std::string other = new_session(std::nullopt, std::nullopt,
                                        {{"group", "g1"}, {"part", 1}, {"offset", 0.0}, {"status", "done"},
                                         {"speakers", {{"S0", "Speaker 1"}, {"S1", "Speaker 2"}}},
                                         {"voices", {{"S0", {0.8, 0.6, 0.0, 0.0}}, {"S1", {0.0, 0.0, 0.6, 0.8}}}}})["id"];
  const std::string sid = recording(meeting(), {{"group", "g1"}, {"part", 2}, {"attendees", "Ada, Bob"}});
  // Only these events are compared. "worker_failed" is in the list so that it would show up in the
  // order if it happened; it is not expected.
  const std::vector<std::string> told = {"process_start", "process_end", "save_held", "save_retry", "save_done",
                                         "worker_failed"};
  auto events = [&] {
    std::vector<Json> out;
    for (const Json& l : log_lines())
      if (l.value("sid", "") == sid && std::find(told.begin(), told.end(), l["ev"]) != told.end()) out.push_back(l);
    return out;
  };
  auto count = [&](const std::string& ev) {
    size_t n = 0;
    for (const Json& e : events()) n += e["ev"] == ev;
    return n;
  };
  {
    // Fails just the writes of the record's temporary, so the activity log can still be written
    // while the disk counts as full. The failures last until the end of this block.
    testing::FailingWrites full_disk("session.json.tmp");
    process_async(sid);
    ASSERT_TRUE(testing::wait_until([&] { return count("save_retry") >= 3; }));
    const Json p = get_progress(sid);
    EXPECT_EQ(p["held"], no_room_message());
    // At least three, because another try may come between the wait and this reading. While the
    // save is held the record stays "processing" and the other part keeps its old names, since
    // names are shared only once the transcript is on the disk.
    EXPECT_GE(p["tries"].get<int>(), 3);
    EXPECT_EQ(p["stage"], "Waiting for free space");
    EXPECT_EQ(load(sid)["status"], "processing");
    EXPECT_EQ(load(other)["speakers"], Json::parse(R"({"S0": "Speaker 1", "S1": "Speaker 2"})"));
  }
  // Writes work again from here, and the next try succeeds. The progress goes away when the
  // session is finished, so its absence is the sign to wait for.
  ASSERT_TRUE(testing::wait_until([&] { return get_progress(sid).is_null(); }));
  const Json s = load(sid);
  EXPECT_EQ(s["status"], "done");
  EXPECT_EQ(s["speakers"], Json::parse(R"({"S0": "Ada", "S1": "Bob"})"));
  EXPECT_FALSE(s["segments"].empty());
  EXPECT_EQ(load(other)["speakers"], Json::parse(R"({"S0": "Ada", "S1": "Bob"})"));
  EXPECT_FALSE(held_for_space(sid));

  const std::vector<Json> seen = events();
  std::vector<std::string> order;
  // Repeated neighbours are folded into one, because the number of retries depends on timing. A
  // second run would still be seen, as another "process_start" after the first "process_end".
  for (const Json& e : seen)
    if (order.empty() || order.back() != e["ev"]) order.push_back(e["ev"]);
  EXPECT_EQ(order, (std::vector<std::string>{"process_start", "process_end", "save_held", "save_retry", "save_done"}));
  std::vector<long long> tries;
  for (const Json& e : seen) {
    if (e["ev"] == "save_held") {
      EXPECT_EQ(e["status"], "done");
      EXPECT_EQ(e["kept"], true);
      EXPECT_EQ(e["retry_seconds"], 1);
    }
    if (e["ev"] == "save_retry") {
      // The tries are numbered from 1, and this one is added to the list only below, hence the
      // size plus one.
      EXPECT_EQ(e["try"], tries.size() + 1);
      EXPECT_NE(e["error"].get<std::string>().find("No space left on device"), std::string::npos) << e.dump();
    }
    // The successful save is a try as well and is added before its count is compared: three failed
    // retries and then a success have to give 4.
    if (e["ev"] == "save_retry" || e["ev"] == "save_done") tries.push_back(stamp_ms(e));
    if (e["ev"] == "save_done") {
      EXPECT_EQ(e["status"], "done");
      EXPECT_EQ(e["tries"], tries.size());
    }
  }
  // Compares neighbours only, so the wait between the hold and the first try is not measured. The
  // limit of 999 leaves a millisecond of slack in a period of 1000.
  for (size_t i = 1; i < tries.size(); ++i) EXPECT_GE(tries[i] - tries[i - 1], 999) << "try " << i + 1;
}

// --- the worker ------------------------------------------------------------

TEST_F(JobTest, TheInstalledJobRunsOnTheWorkerWhichGoesOnAfterAFailure) {
  transcription::install();
  std::string bad = session(silence(1.0));
  std::string good = session(silence(1.0));
  // The bad options are accepted into the queue and refused by the job itself. That exception
  // leaves `process` and reaches the worker, which has to log it and go on to the second session.
  process_async(bad, {{"speakers", 2}});
  process_async(good);
  // Waits up to 5 s (500 times 10 ms) for both sessions to leave the progress; if they do not, the
  // checks below fail.
  for (int i = 0; i < 500 && !(get_progress(bad).is_null() && get_progress(good).is_null()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Queueing set the status to "processing", and a job that refuses its options leaves the record
  // alone.
  EXPECT_EQ(load(bad)["status"], "processing");
  EXPECT_EQ(load(good)["status"], "done");
  ASSERT_EQ(log_events("worker_failed").size(), 1u);
  EXPECT_EQ(log_events("worker_failed")[0]["sid"], bad);
}

// A closing save that fails keeps the record "processing" and leaves no
// temporary beside the record. A disk error shows as a failure until the
// session is queued again (it runs again at the next start); a full disk
// holds the session, whose progress keeps the job's lines and says why it
// waits. Queued again meanwhile, it runs again as queued.
TEST_F(JobTest, AFailedClosingSaveShowsAsAFailureOrAHoldUntilQueuedAgain) {
  transcription::install();
  struct Case {
    int error;
    std::string failure, held;  // as the progress shows them; "" for none
    // A disk error passes through the worker as a failure. A full disk is a hold and not a
    // failure, so it must not be logged as one.
    size_t worker_failed;       // events for the session
  } cases[] = {
      {EIO, "Could not save the transcript: the disk reported an error. It is transcribed again when Velatone starts.",
       "", 1},
      {ENOSPC, "", no_room_message(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string sid = session(silence(1.0));
    auto failed = [&] {
      size_t n = 0;
      for (const Json& e : log_events("worker_failed")) n += e["sid"] == sid;
      return n;
    };
    {
      testing::FailingWrites full_disk("session.json.tmp", c.error);
      process_async(sid);
      // The wait has to end inside this block, or the closing save could find the disk working and
      // succeed. The state read afterwards stands still: an I/O error is not tried again, and a
      // held save waits 30 s for its first retry, which is also why `tries` is 0 below.
      ASSERT_TRUE(testing::wait_until([&] {
        const Json p = get_progress(sid);
        return p.is_object() && (p.contains("error") || p.contains("held"));
      }));
    }
    Json p = get_progress(sid);
    if (!c.failure.empty()) {
      EXPECT_EQ(p["stage"], c.failure);
      EXPECT_EQ(p["error"], c.failure);
      EXPECT_FALSE(p.contains("held"));
    } else {
      EXPECT_EQ(p["stage"], "Waiting for free space");
      EXPECT_EQ(p["held"], c.held);
      EXPECT_EQ(p["tries"], 0);
      EXPECT_EQ(p["queued_ahead"], 0);
      EXPECT_FALSE(p.contains("error"));
      const std::vector<std::string> shown = lines(sid);
      ASSERT_GE(shown.size(), 3u);
      EXPECT_EQ(shown[shown.size() - 2], "No speech detected") << "the job's lines are kept";
      EXPECT_EQ(shown.back(), "No free space to save the transcript; trying again every 30 s");
    }
    EXPECT_EQ(p["pct"], nullptr);
    EXPECT_EQ(load(sid)["status"], "processing");
    EXPECT_FALSE(testing::temporary_beside(session_dir(sid) / "session.json"));
    // The progress may show the failure a moment before the worker has logged it, so the count is
    // waited for.
    ASSERT_TRUE(testing::wait_until([&] { return failed() == c.worker_failed; }));

    process_async(sid);
    // Queueing alone must clear the error and the hold, before the job has run. If the job is
    // already finished the progress is null, and `contains` is false for that too.
    EXPECT_FALSE(get_progress(sid).contains("error"));
    EXPECT_FALSE(get_progress(sid).contains("held"));
    EXPECT_FALSE(held_for_space(sid));
    ASSERT_TRUE(testing::wait_until([&] { return load(sid)["status"] == "done" && get_progress(sid).is_null(); }));
    // The second run must add no failure of its own, so the count is the same as before.
    EXPECT_EQ(failed(), c.worker_failed);
  }
}

TEST(SaveFailureMessage, NamesTheReasonPlainly) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    const char* reason;
  };
  auto system = [](int e) { return std::make_exception_ptr(std::system_error(e, std::generic_category(), "cannot write")); };
  // Known error codes get wording of their own; another one such as EFBIG falls back to the
  // system's text with a small first letter. A file system error carries a code as well and is
  // read by it. The message adds its own full stop, so the one in "The folder went away." is
  // dropped.
  const Case cases[] = {
      {"full disk", system(ENOSPC), "the disk is full"},
      {"quota", system(EDQUOT), "the disk quota is used up"},
      {"read-only", system(EROFS), "the disk is read-only"},
      {"denied", system(EACCES), "permission to write was denied"},
      {"disk error", system(EIO), "the disk reported an error"},
      {"too large", system(EFBIG), "file too large"},
      {"file system error",
       std::make_exception_ptr(fs::filesystem_error("cannot replace", std::make_error_code(std::errc::no_space_on_device))),
       "the disk is full"},
      {"not a system error", std::make_exception_ptr(std::runtime_error("record is not an object")),
       "record is not an object"},
      {"a sentence of its own", std::make_exception_ptr(std::runtime_error("The folder went away.")),
       "The folder went away"},
  };
  for (const Case& c : cases) {
    try {
      // Rethrowing keeps the exception's own type, so the function can still find the error code
      // behind the plain `std::exception` reference.
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(detail::save_failure_message(e), std::string("Could not save the transcript: ") + c.reason +
                                                      ". It is transcribed again when Velatone starts.")
          << c.name;
    }
  }
}

// --- the real adapters, with nothing fetched from outside -----------------

class RealAdaptersTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    // Removes the doubles that the base set-up installed. The job's clock stays the fixture's, so
    // real work takes no time by it.
    set_recogniser(nullptr);
    set_speaker_models(nullptr);
  }
  // Runs the job with the model folder `models` and every download address
  // at `url`; returns the stored error.
  std::string run(const fs::path& models_dir, const std::string& url) {
    // These hide the fixture's settings for the length of this call and give them back at its end.
    // `start_engine` follows them, so that the engine starts with these addresses and folders.
    testing::ScopedEnv models_env("TALLOWMERE_MODELS", models_dir.string());
    testing::ScopedEnv cache("XDG_CACHE_HOME", (data() / "cache").string());
    testing::ScopedEnv whisper(WHISPER_URL_VARIABLE, url);
    testing::ScopedEnv segmentation(SEG_MODEL_URL_VARIABLE, seg_url);
    testing::ScopedEnv voice(EMB_MODEL_URL_VARIABLE, testing::closed_url());
    start_engine();
    // Kept in the member so that a test can look at the session's progress after this returns.
    sid = session(silence(2.0));
    process(sid);
    Json s = load(sid);
    // The address of the voice model refuses connections in every run, so no job started here can
    // get as far as "done".
    EXPECT_EQ(s["status"], "error");
    return s["error"].is_string() ? s["error"].get<std::string>() : "";
  }
  std::string sid;
  // A test that wants the segmentation model served changes this before it calls `run`.
  std::string seg_url = testing::closed_url();
};

// The session says what failed in the program's words; the transfer
// library's own stand in the activity log only.
TEST_F(RealAdaptersTest, NoSpeechModelAndNoWayToFetchIt) {
  const std::string closed = testing::closed_url();
  std::string error = run(data() / "models", closed);
  const std::string address = closed.substr(7, closed.find('/', 7) - 7);
  // `rfind` with position 0 tests for a beginning: the result is 0 only when the error starts with
  // this text. What follows it is left open.
  EXPECT_EQ(error.rfind("Could not download the speech model (could not connect to " + address + "). ", 0), 0u) << error;
  const std::vector<Json> failed = log_events("model_download_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["url"], closed);
  EXPECT_EQ(failed[0]["error"], "DownloadError: could not connect to " + address);
  const std::string detail = failed[0]["detail"];
  EXPECT_FALSE(detail.empty());
  // The transfer library's text must be in the log but nowhere in what the user reads.
  EXPECT_EQ(error.find(detail), std::string::npos) << error;
}

TEST_F(RealAdaptersTest, FetchesShowInTheJobsProgressWithoutAStageAndAFailedOneIsNamed) {
  testing::LoopbackServer server;
  server.serve("/model.bin", testing::ggml_model_bytes(1'200'000, 2));
  // These 600,000 letters download without trouble, so the progress says "Downloaded", but they
  // are no bzip2 archive. That is why the error names the segmentation model although its fetch
  // has finished.
  server.serve("/segmentation.tar.bz2", std::string(600'000, 'x'));
  seg_url = server.url("/segmentation.tar.bz2");
  std::string error = run(data() / "models", server.url("/model.bin"));
  EXPECT_NE(error.find("Could not download the speaker models"), std::string::npos) << error;
  EXPECT_NE(error.find("segmentation"), std::string::npos) << error;
  EXPECT_EQ(lines(sid), (std::vector<std::string>{
                            "Downloading the speech model (1 MB), only this once",
                            "Downloaded the speech model",
                            "Loading audio",
                            "Finding speech in 0 min of audio",
                            "Downloading the speaker segmentation model (600 kB), only this once",
                            "Downloaded the speaker segmentation model",
                        }));
  EXPECT_EQ(get_progress(sid)["stage"], "Finding speech and speakers");
  // The speaker models' fetch shows no percentage of its own: the stage's
  // goes on from where it stands once the models are there.
  EXPECT_EQ(get_progress(sid)["pct"], nullptr);
  // One request for each of the two served paths: neither download is repeated.
  EXPECT_EQ(server.hits(), 2);
  EXPECT_TRUE(fs::exists(data() / "cache" / "velatone" / "models" / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin"));
}

TEST_F(RealAdaptersTest, TheTestModelLoadsAndTheMissingSpeakerModelIsNamed) {
  fs::path model = testing::zero_tiny_model();
  if (model.empty() || !fs::exists(model)) GTEST_SKIP() << "the shared test model is absent";
  fs::create_directories(data() / "models" / "whisper-large-v3-turbo");
  // Put under the folder and name at which the engine looks for its speech model, so nothing needs
  // to be fetched. The expected error then concerns the speaker models alone, which shows that the
  // speech model was accepted.
  fs::copy_file(model, data() / "models" / "whisper-large-v3-turbo" / "ggml-large-v3-turbo.bin");
  std::string error = run(data() / "models", testing::closed_url());
  EXPECT_NE(error.find("Could not download the speaker models"), std::string::npos) << error;
  EXPECT_NE(error.find("127.0.0.1"), std::string::npos) << error;
}

// --- the stand-in models on the two-voice meeting, in windows --------------

class StandInJobTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (testing::meeting_wav().empty()) GTEST_SKIP() << "the shared meeting recording is absent";
    fs::remove_all(outside.path() / "models");
    if (!testing::lay_stand_in_models(outside.path() / "models")) GTEST_SKIP() << "the shared stand-in models are absent";
    set_recogniser(nullptr);
    set_speaker_models(nullptr);
    // Goes back to the real clock, since no double is left to move the fixture's.
    detail::set_job_clock({});
    start_engine();
  }
  // The record of a job on `audio` with `windows` of a minute or an hour.
  Json transcribe(const std::vector<float>& audio, bool minute_windows, const Json& extra = Json::object()) {
    // The window length follows from the memory alone, so the same audio can be run in windows of
    // 60 s or in one of an hour by changing this figure.
    probe.ram = minute_windows ? (detail::JOB_BASE_BYTES + 0.015e9) / 1073741824.0 : 16;
    const std::string sid = session(audio, extra);
    process(sid);
    return load(sid);
  }
};

// Each line's speaker in `windowed` is that of the line of `whole` it
// overlaps most.
void expect_same_speakers(const Json& windowed, const Json& whole) {
  // An assertion here leaves only this function and not the test that called it; it keeps the
  // comparisons below from running on a job that failed.
  ASSERT_EQ(windowed["status"], "done") << windowed.dump();
  ASSERT_EQ(whole["status"], "done") << whole.dump();
  EXPECT_EQ(windowed["speakers"], whole["speakers"]);
  for (const Json& line : windowed["segments"]) {
    const double a = line["start"], b = line["end"];
    double best = 0;
    std::string speaker;
    for (const Json& other : whole["segments"]) {
      // Negative for lines that do not touch, which therefore cannot beat the starting value of 0.
      // Lines at 10-14 s and 12-20 s overlap by min(14, 20) - max(10, 12) = 2 s.
      const double overlap = std::min(b, other["end"].get<double>()) - std::max(a, other["start"].get<double>());
      if (overlap > best) {
        best = overlap;
        speaker = other["speaker"];
      }
    }
    // The two runs may set line boundaries slightly apart, so a line that shares half a second or
    // less with any line of the other run is not judged.
    if (best > 0.5) EXPECT_EQ(line["speaker"], speaker) << line.dump();
  }
}

// The meeting played twice takes three one-minute windows; each window's
// voices are matched to those before it, so the speakers are those of one
// pass.
TEST_F(StandInJobTest, WindowsGiveTheSpeakersOfOnePass) {
  std::vector<float> twice = read_audio(testing::meeting_wav());
  twice.insert(twice.end(), twice.begin(), twice.end());
  const Json whole = transcribe(twice, false);
  const Json windowed = transcribe(twice, true);
  EXPECT_EQ(whole["speakers"], Json::parse(R"({"S0": "Speaker 1", "S1": "Speaker 2"})"));
  expect_same_speakers(windowed, whole);
}

// The meeting with its second half pitched up: its voices no longer match
// those of the first half. With two attendees the recording has two
// speakers in windows as in one pass, and the two voices of the first
// window stay apart.
TEST_F(StandInJobTest, TheAttendeesCapTheSpeakersOfTheWholeRecording) {
  const fs::path shifted = outside.path() / "shifted.wav";
  // Raises the pitch by 400 cents, four semitones, and then drops the first 32.3 s, so what is
  // left continues where the unchanged half stops.
  const ProcessResult sox = run_process({"sox", testing::meeting_wav().string(), shifted.string(), "pitch", "400",
                                         "trim", "32.3"});
  if (sox.status != 0) GTEST_SKIP() << "sox cannot pitch-shift here: " << sox.err;
  std::vector<float> audio = read_audio(testing::meeting_wav());
  audio.resize(static_cast<size_t>(32.3 * SR));
  const std::vector<float> second = read_audio(shifted);
  audio.insert(audio.end(), second.begin(), second.end());  // a window of each half
  // Two attendees set the limit of two speakers. They are given as a list here and as one text in
  // the meeting test; the job takes both.
  const Json extra = {{"attendees", Json::array({"Ann", "Ben"})}};
  const Json whole = transcribe(audio, false, extra);
  const Json windowed = transcribe(audio, true, extra);
  ASSERT_EQ(windowed["status"], "done") << windowed.dump();
  EXPECT_EQ(whole["speakers"].size(), 2u) << whole["speakers"].dump();
  EXPECT_EQ(windowed["speakers"].size(), 2u) << windowed["speakers"].dump();
  std::set<std::string> first_window;
  for (const Json& line : windowed["segments"])
    if (line["end"].get<double>() < 30) first_window.insert(line["speaker"].get<std::string>());
  EXPECT_EQ(first_window.size(), 2u) << windowed["segments"].dump();
}

}  // namespace
}  // namespace velatone::engine
