#include "engine/transcription/job.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "accuracy/errors.h"
#include "accuracy/terms.h"
#include "common/clock.h"
#include "common/files.h"
#include "common/rounding.h"
#include "diagnostics/activity_log.h"
#include "engine/speakers/parts.h"
#include "engine/speakers/speaker_model_files.h"
#include "engine/speakers/speakers.h"
#include "engine/speakers/speech_regions.h"
#include "engine/speakers/window_speakers.h"
#include "engine/store/audio.h"
#include "engine/store/engine.h"
#include "engine/store/job_memory.h"
#include "engine/store/jobs.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "engine/transcription/assembly.h"
#include "engine/transcription/audio_windows.h"
#include "engine/transcription/model_download.h"
#include "engine/transcription/recogniser_hooks.h"
#include "engine/transcription/time_map.h"

namespace velatone::engine {

namespace {

using accuracy::TermList;


std::mutex clock_mutex;
std::function<double()> clock_override;

bool given_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }
bool given_count(const Json& v) { return v.is_number_integer() && v.get<long long>() > 0; }

// The speaker-count setting as a number: its digits (or a whole number
// stored as one); none for anything else and for 0.
std::optional<int> setting_count(const Json& v) {
  std::string digits;
  if (v.is_number_integer()) {
    if (v.get<long long>() < 0) return std::nullopt;
    digits = std::to_string(v.get<long long>());
  } else if (v.is_string()) {
    digits = v.get<std::string>();
  } else {
    return std::nullopt;
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  errno = 0;
  const long long n = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE || n > INT_MAX)
    throw JobDataError("The speaker count in the settings (" + digits + ") is too large to use.");
  return n > 0 ? std::optional<int>(static_cast<int>(n)) : std::nullopt;
}

// The terms of one of the session's lists, or a clear error naming it.
TermList record_terms(const Json& record, const char* key, const char* name) {
  auto it = record.find(key);
  if (it == record.end()) return {};
  try {
    return accuracy::parse_terms(*it);
  } catch (const accuracy::TypeError& e) {
    throw JobDataError(std::string("The ") + name + " of this session cannot be used (" + e.what() + ").");
  }
}

Json terms_json(const TermList& terms) { return Json(terms); }

void report(const std::string& sid, Report r) { detail::report(sid, r); }
void stage(const std::string& sid, const std::string& name, const std::string& line) {
  report(sid, {.stage = name, .log = line});
}
void line(const std::string& sid, const std::string& text) { report(sid, {.log = text}); }

// Puts the recogniser's own options builder back however the call ends.
class RestoreOptions {
 public:
  explicit RestoreOptions(RecogniserModule& module) : module_(module) {}
  ~RestoreOptions() { module_.set_decoding_options(detail::decoding_options(module_)); }
  RestoreOptions(const RestoreOptions&) = delete;
  RestoreOptions& operator=(const RestoreOptions&) = delete;

 private:
  RecogniserModule& module_;
};

// How often a fetch whose size the server did not tell says how much came.
constexpr std::chrono::seconds FETCH_NOTE_PERIOD{10};

// What the progress record shows of one model fetch: a line as it starts
// with its size, the percentage as bytes arrive (unless `percent` is false:
// the fetch runs inside a stage whose own percentage must not go back), a
// line when all have arrived. Of a size not told, a line every
// FETCH_NOTE_PERIOD says how much has come; of one so slow that the rest
// would take more than a day, a line says so once, with where the user can
// put the model by hand (`by_hand`). Every call is a report, so bytes
// arriving however slowly keep the job alive for its watch.
class FetchReport {
 public:
  FetchReport(std::string sid, std::string what, std::string by_hand, bool percent = true)
      : sid_(std::move(sid)), what_(std::move(what)), by_hand_(std::move(by_hand)), percent_(percent) {}
  void bytes(long long done, long long total) {
    const auto now = std::chrono::steady_clock::now();
    if (total <= 0) {
      if (!started_) {
        started_ = true;
        line(sid_, "Downloading the " + what_ + " (its size is not known), only this once");
        noted_at_ = now;
      } else if (now - noted_at_ >= FETCH_NOTE_PERIOD) {
        line(sid_, "Downloaded " + size_text(done) + " of the " + what_ + " so far");
        noted_at_ = now;
      } else {
        report(sid_, {});
      }
      return;
    }
    if (!started_) {
      started_ = true;
      line(sid_, "Downloading the " + what_ + " (" + size_text(total) + "), only this once");
    }
    report(sid_, percent_ ? Report{.pct = 100.0 * static_cast<double>(done) / static_cast<double>(total)} : Report{});
    if (!slow_told_)
      if (auto pace = pace_.add(done, total, now)) {
        slow_told_ = true;
        line(sid_, slow_fetch_text(what_, *pace, by_hand_));
      }
    if (done >= total && !finished_) {
      finished_ = true;
      line(sid_, "Downloaded the " + what_);
    }
  }

 private:
  std::string sid_, what_, by_hand_;
  bool percent_;
  bool started_ = false, finished_ = false, slow_told_ = false;
  std::chrono::steady_clock::time_point noted_at_;
  SlowTransfer pace_;
};

// The recogniser's fetch shows through a progress object counting bytes.
class FetchBar : public ProgressBar {
 public:
  FetchBar(std::string sid, std::string what, long total)
      : report_(std::move(sid), std::move(what), speech_model_by_hand(false)), total_(total) {}
  void update(long units) override {
    n_ += units;
    report_.bytes(n_, total_);
  }
  void set_total(long total) override { total_ = total; }

 private:
  FetchReport report_;
  long total_;
  long n_ = 0;
};

// While a library call that tells nothing of its progress runs, the
// processor time the process spends is its sign of life: a report without
// content after every WORK_WATCH_PERIOD in which it worked, for at most
// `ceiling`. A library that hangs still falls silent at once, and one that
// spins falls silent at the ceiling, so the job's watch ends both.
constexpr std::chrono::seconds WORK_WATCH_PERIOD{10};
constexpr long long WORK_WATCH_MIN_CEILING = 600;

class WorkWatch {
 public:
  WorkWatch(std::string sid, std::chrono::seconds ceiling)
      : sid_(std::move(sid)), until_(std::chrono::steady_clock::now() + ceiling), thread_([this] { run(); }) {}
  ~WorkWatch() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  WorkWatch(const WorkWatch&) = delete;
  WorkWatch& operator=(const WorkWatch&) = delete;

 private:
  static double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

  void run() {
    try {
      double before = cpu_seconds();
      std::unique_lock lock(mutex_);
      while (!wake_.wait_for(lock, WORK_WATCH_PERIOD, [this] { return done_; })) {
        if (std::chrono::steady_clock::now() >= until_) return;
        const double now = cpu_seconds();
        if (now - before >= 0.1) report(sid_, {});
        before = now;
      }
    } catch (...) {
      // Without its watch the call is judged by its own reports alone.
    }
  }

  std::string sid_;
  std::chrono::steady_clock::time_point until_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

// Everything the job keeps between its steps.
struct Job {
  std::string sid;
  Json s;
  Json cfg;
  double t0 = 0;
  detail::JobSettings opts;
  TermList glossary, attendees;
  std::optional<int> max_speakers;
  std::optional<std::string> prompt;
};

// The outcome written when no speech was found.
Json no_speech(double total) {
  Json out = Json::object();
  out["segments"] = Json::array();
  out["speakers"] = Json::object();
  out["status"] = "done";
  out["duration"] = round_to(total, 1);
  return out;
}

Json failed(const std::string& message) {
  Json out = Json::object();
  out["status"] = "error";
  out["error"] = message;
  return out;
}

void merge_outcome(Json& record, const Json& outcome) {
  for (auto it = outcome.begin(); it != outcome.end(); ++it) record[it.key()] = it.value();
}

// Saves only the outcome's keys into the record as it is on disk now, so
// edits made while the job ran stay.
void save_outcome(const std::string& sid, const Json& outcome) {
  RunningMark saving({JobActivity::save});
  update(sid, [&](Json& record) {
    merge_outcome(record, outcome);
    return true;
  });
}

// The session's term lists and the prompt.
void resolve(Job& job) {
  job.glossary = record_terms(job.s, "glossary", "glossary");
  job.attendees = record_terms(job.s, "attendees", "attendee list");
  if (job.attendees.size() >= 2) job.max_speakers = static_cast<int>(job.attendees.size());
  try {
    job.prompt = accuracy::whisper_prompt(terms_json(job.glossary), terms_json(job.attendees), job.opts.vocabulary);
  } catch (const accuracy::TypeError& e) {
    throw JobDataError(std::string("The vocabulary cannot be used (") + e.what() + ").");
  }
}

// The recogniser's progress over several calls: one bar for all of them,
// each call's units added to it.
class SharedBar : public ProgressBar {
 public:
  explicit SharedBar(std::shared_ptr<ProgressBar> bar) : bar_(std::move(bar)) {}
  void update(long units) override { bar_->update(units); }

 private:
  std::shared_ptr<ProgressBar> bar_;
};

// Steps 10 to 29 and the assembly, window by window: the speaker step, the
// recogniser and the voice check each take one window of the recording at
// a time, and the windows' speakers are matched by voice. A recording of
// one window is taken whole. Returns the outcome; true in `no_speech` when
// it is the no-speech outcome (saved without the job's closing steps).
Json transcribe(Job& job, bool& no_speech_found) {
  const std::string& sid = job.sid;
  Recogniser& rec = recogniser();
  rec.prepare(env().whisper_repo, detail::fetch_progress(sid, "speech model"));

  stage(sid, "Loading audio", "Loading audio");
  const double memory = job_memory_bytes();
  const double window = detail::window_seconds(memory);
  detail::AudioWindows audio(session_dir(sid) / "audio.wav", static_cast<size_t>(window * SR));
  const double claimed = static_cast<double>(audio.header_samples()) / SR;
  detail::check_memory(claimed, window, memory);

  stage(sid, "Finding speech and speakers", "Finding speech in " + detail::hm(claimed) + " of audio");
  // The first sweep's progress is the share of the length the header
  // promises that has been diarized: where the windows are cut is found
  // only while they are read, so counting them could go back.
  size_t k = 0;
  double shown_frac = 0;
  auto diar_progress = [&](int done, int total_chunks) {
    const detail::AudioWindows::Window& w = audio.windows().back();
    const double at = static_cast<double>(w.start) +
                      static_cast<double>(w.size) * static_cast<double>(done) / std::max(total_chunks, 1);
    const double frac = std::max(
        shown_frac, std::min(1.0, at / std::max(static_cast<double>(audio.header_samples()), 1.0)));
    shown_frac = frac;
    Report r{.pct = 100.0 * frac};
    if (frac > 0.02) r.eta = (detail::job_now() - job.t0) * (1.0 - frac) / frac;
    report(job.sid, r);
  };
  // A fixed count or the attendees cap the speakers of the whole recording.
  const std::optional<int> cap = job.opts.num_speakers ? job.opts.num_speakers : job.max_speakers;
  WindowSpeakers speakers(cap);
  VoiceFunction emb;
  Turns turns;                      // recording seconds, the recording's labels
  std::vector<Turns> window_turns;  // the same, in seconds of each window
  bool models_ready = false;
  for (std::vector<float>* samples = audio.next(); samples; samples = audio.next(), ++k) {
    const double offset = static_cast<double>(audio.windows().back().start) / SR;
    Turns local;
    if (!samples->empty()) {
      // The speaker models are needed (and fetched) only when there is
      // audio to diarize.
      if (!models_ready) {
        std::map<std::string, FetchReport> fetches;
        ensure_speaker_models([&](const std::string& model, long long done, long long total_bytes) {
          auto fetch = fetches.find(model);
          if (fetch == fetches.end()) {
            const bool voice = model == env().emb_model.filename().string();
            // Named as in the model folder: the voice model lies in it, the
            // segmentation model in a folder of its own there.
            const fs::path& file = voice ? env().emb_model : env().seg_model;
            const fs::path member = voice ? file.filename() : file.parent_path().filename() / file.filename();
            fetch = fetches
                        .try_emplace(model, sid, voice ? "speaker voice model" : "speaker segmentation model",
                                     "put the file \"" + file.filename().string() + "\" in " +
                                         model_places_text(member.string(), true, false),
                                     false)
                        .first;
          }
          fetch->second.bytes(done, total_bytes);
        });
        models_ready = true;
      }
      if (k == 0) job.t0 = detail::job_now();
      // The library tells its progress only once its segmentation pass is
      // over; until then the work it does is the job's sign of life.
      const auto ceiling = std::max(std::chrono::seconds(WORK_WATCH_MIN_CEILING),
                                    std::chrono::seconds(static_cast<long long>(samples->size() / SR)));
      WorkWatch watch(sid, ceiling);
      local = diarize(*samples, job.opts.num_speakers, job.opts.threshold, diar_progress, job.max_speakers);
    } else if (k == 0) {
      job.t0 = detail::job_now();
    }
    if (!local.empty()) {
      if (!emb) emb = detail::embedder();
      local = speakers.add(*samples, local, offset, emb);
    }
    for (const Turn& t : local) turns.push_back(Turn{t.start + offset, t.end + offset, t.label});
    window_turns.push_back(std::move(local));
  }
  if (cap && audio.windows().size() > 1) {
    const std::map<int, int> joined = speakers.join_down_to(*cap);
    auto relabel = [&joined](Turns& list) {
      for (Turn& t : list)
        if (auto j = joined.find(t.label); j != joined.end()) t.label = j->second;
    };
    relabel(turns);
    for (Turns& list : window_turns) relabel(list);
  }
  const double total = static_cast<double>(audio.total_samples()) / SR;
  const auto& windows = audio.windows();

  std::vector<SpeechRegions> window_regions;
  size_t stretches = 0;
  double speech = 0;
  for (size_t w = 0; w < windows.size(); ++w) {
    window_regions.push_back(
        detail::speech_regions(window_turns[w], static_cast<double>(windows[w].size) / SR));
    stretches += window_regions.back().size();
    for (const SpeechRegion& r : window_regions.back()) speech += r.end - r.start;
  }
  line(sid, "Found " + detail::hm(speech) + " of speech in " + std::to_string(stretches) +
                " stretches (skipping " + detail::hm(total - speech) + " of silence) in " +
                detail::seconds_text(detail::job_now() - job.t0) + " s");

  if (stretches == 0) {
    line(sid, "No speech detected");
    no_speech_found = true;
    return no_speech(total);
  }

  stage(sid, "Transcribing", "Transcribing " + detail::hm(speech) + " of speech (model load can take ~30 s)");
  job.t0 = detail::job_now();
  RecogniserModule& module = rec.module();
  detail::WhisperBar::set_sid(sid);
  module.set_progress_bar(detail::WhisperBar::make());
  if (windows.size() > 1) {
    // One bar over the compact audio of every window.
    double units = 0;
    for (const SpeechRegions& regions : window_regions)
      if (!regions.empty())
        for (size_t i = 0; i < regions.size(); ++i)
          units += (regions[i].end - regions[i].start + (i > 0 ? SPACER : 0.0)) * SR / detail::FRAME_SAMPLES;
    auto bar = std::shared_ptr<ProgressBar>(detail::WhisperBar::make()(static_cast<long>(units)));
    module.set_progress_bar([bar](long) { return std::make_unique<SharedBar>(bar); });
  }
  if (job.prompt && !job.prompt->empty())
    line(sid, "Listening for " + std::to_string(job.attendees.size()) + " names and " +
                  std::to_string(job.glossary.size()) + " terms");

  RecognitionRequest request;
  request.model = env().whisper_repo;
  request.language = job.opts.language;
  request.prompt = job.prompt;
  Json words = Json::array();
  long dropped = 0;
  {
    RestoreOptions restore(module);
    module.set_decoding_options(detail::PromptEveryWindow(detail::decoding_options(module)));
    for (size_t w = 0; w < windows.size(); ++w) {
      if (window_regions[w].empty()) continue;
      const double offset = static_cast<double>(windows[w].start) / SR;
      // The compact audio is made inside the window's buffer and the
      // window put back once the recogniser is done with it.
      detail::CompactAudio compacted(audio.window(w), window_regions[w]);
      const std::span<const float> compact = compacted.audio();
      const TimeMap& tmap = compacted.tmap();
      Json res = rec.transcribe(compact, request);

      auto found = res.is_object() ? res.find("segments") : res.end();
      if (!res.is_object() || found == res.end())
        throw RecogniserError("The recogniser's result has no segments");
      auto [kept, dropped_here] = detail::drop_hallucinations(*found, compact);
      dropped += static_cast<long>(dropped_here);
      for (Json& segment : kept) {
        auto ws = segment.find("words");
        if (ws == segment.end() || ws->is_null()) continue;
        if (!ws->is_array()) throw RecogniserError("The recogniser's words are not a list");
        for (Json& word : *ws) {
          auto st = word.is_object() ? word.find("start") : word.end();
          auto en = word.is_object() ? word.find("end") : word.end();
          if (!word.is_object() || st == word.end() || en == word.end() || !st->is_number() || !en->is_number())
            throw RecogniserError("A recognised word has no start or end time");
          auto [a, b] = detail::to_real(st->get<double>(), en->get<double>(), tmap);
          *st = a + offset;
          *en = b + offset;
          words.push_back(std::move(word));
        }
      }
      compacted.release();
    }
  }
  if (windows.size() > 1) module.set_progress_bar(detail::WhisperBar::make());
  std::string finished = "Transcription finished in " + detail::seconds_text(detail::job_now() - job.t0) + " s";
  if (dropped != 0) finished += " (skipped " + std::to_string(dropped) + " phrases in near-silence)";
  line(sid, finished);

  const Centroids cent = speakers.centroids();
  auto voice_map = [&](const WindowProgress& progress) -> std::optional<VoiceMap> {
    if (cent.size() < 2) return std::nullopt;
    std::optional<VoiceMap> all;
    for (size_t w = 0; w < windows.size(); ++w) {
      if (window_turns[w].empty()) continue;
      WindowProgress shown = progress;
      if (windows.size() > 1 && progress)
        shown = [&progress, w, n = windows.size()](int done, int total) {
          progress(static_cast<int>(w * 1000 + 1000L * done / std::max(total, 1)), static_cast<int>(n * 1000));
        };
      std::optional<VoiceMap> map = detail::voice_map(audio.window(w), window_turns[w], cent, shown);
      const double offset = static_cast<double>(windows[w].start) / SR;
      if (!all) {
        all = VoiceMap{{}, map->ids, {}};
      }
      for (double c : map->centers) all->centers.push_back(c + offset);
      all->scores.insert(all->scores.end(), map->scores.begin(), map->scores.end());
    }
    return all;
  };

  return assemble({.sid = sid,
                   .record = job.s,
                   .total = total,
                   .turns = turns,
                   .words = words,
                   .cent = cent,
                   .voice_map = voice_map,
                   .glossary = job.glossary,
                   .attendees = job.attendees,
                   .max_speakers = job.max_speakers});
}

// The job's closing save of `outcome`, then, when `share` is true, the
// names shared with the recording's other parts. The record keeps its
// status when the save fails. On a full disk the outcome and that step go
// to the worker, which holds them until there is room (NoRoomForOutcome);
// for another failure the session runs again at the next start, and until
// then its progress says so. Nothing for a session that is gone.
void save_and_close(const std::string& sid, const Json& outcome, bool share) {
  try {
    save_outcome(sid, outcome);
  } catch (const std::exception& e) {
    std::error_code ec;
    if (std::filesystem::exists(session_dir(sid), ec)) {
      if (no_room_error(std::current_exception()) == ENOSPC) {
        std::function<void()> then;
        if (share) then = [sid] { share_names(sid); };
        std::throw_with_nested(NoRoomForOutcome(outcome, std::move(then)));
      }
      detail::fail_progress(sid, detail::save_failure_message(e));
    }
    throw;
  }
  if (share) share_names(sid);
}

}  // namespace

void process(const std::string& sid, const Json& options) {
  detail::check_options(options);
  Job job;
  job.sid = sid;
  job.s = load(sid);
  job.cfg = get_settings();
  job.t0 = detail::job_now();

  Json start = Json::object();
  start["sid"] = sid;
  Json shown = detail::start_fields(options, job.cfg);
  for (auto it = shown.begin(); it != shown.end(); ++it) start[it.key()] = it.value();
  detail::diag("process_start", start);

  // What the session or the settings hold may be unusable; that would fail
  // again at every start, so it ends the session in "error".
  std::exception_ptr failure;
  try {
    job.opts = detail::resolve_options(options, job.cfg);
    resolve(job);
  } catch (const JobDataError&) {
    failure = std::current_exception();
  }

  Json outcome;
  bool no_speech_found = false;
  if (!failure) {
    try {
      outcome = transcribe(job, no_speech_found);
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
      outcome = failed(memory_short_message(""));
    } catch (const std::exception& e) {
      // A library whose allocation failed under the job's limit may tell it
      // only as its own error.
      outcome = failed(allocation_failed() ? memory_short_message("") : e.what());
    }
    detail::diag("process_failed", failure, {{"sid", sid}});
  }

  merge_outcome(job.s, outcome);
  const Json& s = job.s;
  if (no_speech_found) {
    // No speech: saved without the closing steps.
    save_and_close(sid, outcome, false);
    return;
  }
  auto count = [&](const char* key) -> size_t {
    auto it = s.find(key);
    return it != s.end() && (it->is_array() || it->is_object()) ? it->size() : 0;
  };
  const bool error = s.value("status", "") == "error";
  Json end = Json::object();
  end["level"] = error ? "error" : "info";
  end["sid"] = sid;
  end["status"] = s.contains("status") ? s["status"] : Json();
  end["seconds"] = round_to(detail::job_now() - job.t0, 1);
  auto duration = s.find("duration");
  end["duration"] = duration == s.end() || duration->is_null() ? Json()
                    : duration->is_number()                  ? Json(round_to(duration->get<double>(), 1))
                                                             : *duration;
  end["segments"] = count("segments");
  end["speakers"] = count("speakers");
  detail::diag("process_end", end);

  auto group = s.find("group");
  save_and_close(sid, outcome,
        !error && group != s.end() && !group->is_null() && !(group->is_string() && group->get<std::string>().empty()));
}

namespace transcription {

void install() { set_process_job([](const std::string& sid, const Json& options) { process(sid, options); }); }

}  // namespace transcription

namespace detail {

void check_options(const Json& options) {
  if (options.is_null()) return;
  if (!options.is_object()) throw std::invalid_argument("job options must be a JSON object");
  for (auto it = options.begin(); it != options.end(); ++it) {
    const std::string& name = it.key();
    if (std::find(JOB_OPTIONS.begin(), JOB_OPTIONS.end(), name) == JOB_OPTIONS.end())
      throw std::invalid_argument("unknown job option \"" + name + "\"");
    const Json& v = it.value();
    if (v.is_null()) continue;
    const bool ok = name == "num_speakers" ? v.is_number_integer() : v.is_string();
    if (!ok)
      throw std::invalid_argument("job option \"" + name + "\" must be " +
                                  (name == "num_speakers" ? "a whole number" : "text") + ", not " +
                                  v.type_name());
  }
}

JobSettings resolve_options(const Json& options, const Json& settings) {
  auto option = [&](const char* name) -> Json {
    if (!options.is_object()) return Json();
    auto it = options.find(name);
    return it == options.end() ? Json() : *it;
  };
  auto setting = [&](const char* name) -> Json {
    auto it = settings.find(name);
    return it == settings.end() ? Json() : *it;
  };
  JobSettings out;
  const Json vocabulary = option("vocabulary");
  out.vocabulary = vocabulary.is_null() ? setting("vocabulary") : vocabulary;

  const Json count = option("num_speakers");
  const Json sensitivity = option("sensitivity");
  const Json language = option("language");
  if (given_count(count) && count.get<long long>() > INT_MAX)
    throw JobDataError("The speaker count " + count.dump() + " is too large to use.");
  out.num_speakers = given_count(count) ? std::optional<int>(count.get<int>()) : setting_count(setting("num_speakers"));

  const Json sens = given_text(sensitivity) ? sensitivity : setting("sensitivity");
  const Json& table = SENSITIVITY();
  auto known = sens.is_string() ? table.find(sens.get<std::string>()) : table.end();
  out.threshold = known != table.end() ? known->get<double>() : 0.8;

  const Json lang = given_text(language) ? language : setting("language");
  if (lang.is_string() && lang.get<std::string>() != "auto") out.language = lang.get<std::string>();
  return out;
}

Json start_fields(const Json& options, const Json& settings) {
  auto pick = [&](const char* name, bool given) {
    if (given) return options.at(name);
    auto it = settings.find(name);
    return it == settings.end() ? Json() : *it;
  };
  auto option = [&](const char* name) {
    auto it = options.is_object() ? options.find(name) : options.end();
    return options.is_object() && it != options.end() ? *it : Json();
  };
  Json out = Json::object();
  out["language"] = pick("language", given_text(option("language")));
  out["sensitivity"] = pick("sensitivity", given_text(option("sensitivity")));
  out["num_speakers"] = pick("num_speakers", given_count(option("num_speakers")));
  size_t room = START_FIELDS_LOG_BYTES;
  for (auto& [name, value] : out.items())
    if (value.is_string()) value = diagnostics::cut_for_log(value.get<std::string>(), room);
  return out;
}

double job_now() {
  {
    std::lock_guard lock(clock_mutex);
    if (clock_override) return clock_override();
  }
  return epoch_seconds();
}

void set_job_clock(std::function<double()> clock) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(clock);
}

std::string save_failure_message(const std::exception& e) {
  std::string reason = e.what();
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_condition cause = system->code().default_error_condition();
    if (cause.category() == std::generic_category()) {
      switch (cause.value()) {
        case ENOSPC: reason = "the disk is full"; break;
        case EDQUOT: reason = "the disk quota is used up"; break;
        case EROFS: reason = "the disk is read-only"; break;
        case EACCES:
        case EPERM: reason = "permission to write was denied"; break;
        case EIO: reason = "the disk reported an error"; break;
        default:
          // The system's words ("File too large") inside our sentence.
          reason = cause.message();
          if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
      }
    }
  }
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  return "Could not save the transcript: " + reason + ". It is transcribed again when Velatone starts.";
}

double window_seconds(double memory) {
  const double fits = std::floor((memory - JOB_BASE_BYTES) / 2 / JOB_WINDOW_BYTES_PER_SECOND);
  return std::clamp(fits, MIN_WINDOW_MINUTES * 60, MAX_WINDOW_MINUTES * 60);
}

double job_bytes(double seconds, double window) {
  return JOB_BASE_BYTES + JOB_WINDOW_BYTES_PER_SECOND * std::min(seconds, window) + JOB_BYTES_PER_SECOND * seconds;
}

double longest_fitting(double bytes, double window) {
  if (job_bytes(0, window) > bytes) return 0;
  if (job_bytes(window, window) > bytes)
    return (bytes - JOB_BASE_BYTES) / (JOB_WINDOW_BYTES_PER_SECOND + JOB_BYTES_PER_SECOND);
  return (bytes - JOB_BASE_BYTES - JOB_WINDOW_BYTES_PER_SECOND * window) / JOB_BYTES_PER_SECOND;
}

void check_memory(double seconds, double window, double memory) {
  if (job_bytes(seconds, window) <= memory) return;
  const double longest = longest_fitting(memory, window);
  if (round_whole(longest / 60.0) < 1)
    throw RecordingTooLong("This computer cannot transcribe with this speech model: it does not have enough memory.");
  throw RecordingTooLong("This recording is " + hm(seconds) + " long; the longest this computer's memory can transcribe is " +
                         hm(longest) + ".");
}

std::string seconds_text(double seconds) { return std::to_string(static_cast<long long>(round_whole(seconds))); }

ProgressBarClass fetch_progress(const std::string& sid, const std::string& what) {
  return [sid, what](long total) { return std::make_unique<FetchBar>(sid, what, total); };
}

}  // namespace detail
}  // namespace velatone::engine
