// The transcription job: one session's "audio.wav" turned into its
// transcript (speech found, recognised, attributed to speakers, corrected)
// and written into its record, with progress for the page on the way.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/json.h"
#include "engine/transcription/recogniser.h"

namespace velatone::engine {

// The option names a job accepts.
inline constexpr std::array<std::string_view, 4> JOB_OPTIONS = {"vocabulary", "num_speakers", "sensitivity",
                                                               "language"};

// The session's own data or a setting cannot be used (a glossary that is
// not a term list, a speaker count out of range): the job ends in "error"
// with this message instead of failing again at every start.
class JobDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A recording whose job cannot fit the machine's memory; the message names
// its length and the longest that fits.
class RecordingTooLong : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The longest and the shortest window of a recording that the speaker step
// and the recogniser take at once, in minutes.
inline constexpr double MAX_WINDOW_MINUTES = 60;
inline constexpr double MIN_WINDOW_MINUTES = 1;

// Transcribes session `sid`. `options` is an object of any of JOB_OPTIONS
// (null counts as absent); each falls back to the settings. Runs on the
// worker thread only: it sets process-wide recogniser hooks.
// Throws std::invalid_argument before anything is done for another option
// name or a value of the wrong kind. A record or settings file that cannot
// be loaded, and failures while the end is logged, saved or names are
// shared, reach the caller; every other failure ends the session in status
// "error" with the message in `error`. When the closing save (also that of
// a recording without speech) fails and the session's folder is still
// there: for a full disk, NoRoomForOutcome (with the error nested) goes on
// carrying the outcome and the name sharing that follows its save, for the
// worker to save it once there is room; otherwise its progress record shows
// save_failure_message() as a failure (detail::fail_progress) before the
// error goes on.
void process(const std::string& sid, const Json& options = Json::object());

namespace transcription {

// Makes process() the worker's job. Call once after engine::setup().
void install();

}  // namespace transcription

namespace detail {

// The options of one job resolved against the settings.
struct JobSettings {
  Json vocabulary;                       // text (or whatever the setting holds)
  std::optional<int> num_speakers;       // none: the diarizer decides
  double threshold = 0.8;                // speaker-clustering threshold
  std::optional<std::string> language;   // none: detected by the recogniser
};

// Throws std::invalid_argument for an option name outside JOB_OPTIONS or a
// value of the wrong kind (vocabulary, sensitivity and language text,
// num_speakers a whole number).
void check_options(const Json& options);

// Resolves checked options against `settings`. An option counts as given
// when it is not null, not empty and, for num_speakers, above 0. Throws
// JobDataError for a speaker-count setting too large to use.
JobSettings resolve_options(const Json& options, const Json& settings);

// The fields "process_start" shows: language, sensitivity and num_speakers,
// each the option when given, else the setting as stored; their texts
// take START_FIELDS_LOG_BYTES of the log's line at most, cut in turn
// (diagnostics::cut_for_log), so that a job process can always hand the
// event over (job_supervisor.cpp's MAX_MESSAGE, the line escaped again).
Json start_fields(const Json& options, const Json& settings);
inline constexpr size_t START_FIELDS_LOG_BYTES = 480'000;

// The window of every job on a machine with `memory` bytes, in whole
// seconds: the longest whose share (JOB_WINDOW_BYTES_PER_SECOND) takes at
// most half of what the memory holds beside JOB_BASE_BYTES, within
// MIN_WINDOW_MINUTES and MAX_WINDOW_MINUTES. The same for every recording,
// whatever the recording settings say.
double window_seconds(double memory);

// What a job takes of memory as its process's data limit (RLIMIT_DATA)
// counts it: every private writable mapping, what the allocators and the
// libraries reserve and each thread's stack included, not only what is
// resident. A base (the libraries and the speech model: 1.6 GB for
// large-v3-turbo; 2.90 GB of data measured with a minute of audio on 8
// cores, and more threads reserve more), a share for every second of its
// window (its samples and the speaker library's work on them: about 150 kB
// of data measured) and a little for every second of the whole recording
// (its turns, words, lines and voice scores). The figures keep a margin
// over the measured ones (bench/job_memory.cpp).
inline constexpr double JOB_BASE_BYTES = 3.3e9;
inline constexpr double JOB_WINDOW_BYTES_PER_SECOND = 160e3;
inline constexpr double JOB_BYTES_PER_SECOND = 10e3;

// The bytes a job on `seconds` of recording in windows of `window` seconds
// needs, and the longest recording whose job fits `bytes` (0 when none).
double job_bytes(double seconds, double window);
double longest_fitting(double bytes, double window);

// Throws RecordingTooLong ("This recording is 40 h 0 min long; the longest
// this computer's memory can transcribe is 31 h 10 min.", or "This computer
// cannot transcribe with this speech model: it does not have enough
// memory." when not even a minute fits) when the job on `seconds` of
// recording does not fit `memory` bytes.
void check_memory(double seconds, double window, double memory);

// The job's wall clock in seconds since the epoch; tests install their own
// (an empty function restores the system clock).
double job_now();
void set_job_clock(std::function<double()> clock);

// What the page shows when the job's closing save failed with `e`: "Could
// not save the transcript: <reason>. It is transcribed again when Velatone
// starts.", the reason in plain words ("the disk is full").
std::string save_failure_message(const std::exception& e);

// Seconds as the progress lines write them: rounded, no decimals ("12").
std::string seconds_text(double seconds);

// A progress object for a one-time model fetch of the job of `sid`: a log
// line naming `what` (with its size when told) as it starts, the
// percentage as bytes arrive, or every ten seconds a line with what came
// when no size was told, a log line when all have arrived. Adds no stage.
ProgressBarClass fetch_progress(const std::string& sid, const std::string& what);

}  // namespace detail
}  // namespace velatone::engine
