/*
 * Turns recognised words and speaker turns into the finished part of a session record: lines with
 * speakers, speaker names, voices and corrections. Each word gets a numeric label from its time,
 * the labels are adjusted to sentences, and neighbouring words with the same label are joined into
 * lines. The run's own "S<label>" ids are then mapped to the ids that alignment with the session's
 * record gives, and names are filled in from that alignment, from introductions and by
 * elimination. The result is returned as a JSON object; nothing is saved here, though progress is
 * reported along the way.
 */
#include "engine/transcription/assembly.h"

#include <algorithm>
#include <stdexcept>

#include "accuracy/correct.h"
#include "accuracy/intro.h"
#include "common/rounding.h"
#include "common/text.h"
#include "engine/speakers/ghosts.h"
#include "engine/speakers/parts.h"
#include "engine/speakers/voice_map.h"
#include "engine/speakers/word_check.h"
#include "engine/store/progress.h"
#include "engine/transcription/job.h"

namespace velatone::engine {

namespace {

// Throws std::invalid_argument when the word is not an object or the key is missing or not a
// number, so a malformed word stops the assembly instead of counting as time 0.
double word_time(const Json& word, const char* key) {
  auto it = word.is_object() ? word.find(key) : word.end();
  if (!word.is_object() || it == word.end() || !it->is_number())
    throw std::invalid_argument(std::string("a recognised word has no ") + key);
  return it->get<double>();
}

// The reference points into `word` itself, so it is valid only while that JSON value lives
// unchanged.
const std::string& word_text(const Json& word) {
  auto it = word.is_object() ? word.find("word") : word.end();
  if (!word.is_object() || it == word.end() || !it->is_string())
    throw std::invalid_argument("a recognised word has no text");
  return it->get_ref<const std::string&>();
}

bool default_name(const std::string& name) { return accuracy::DEFAULT_NAME().match(name).has_value(); }

// Exact comparison, case included; values that are not strings are passed over.
bool is_a_name_of(const Json& speakers, const std::string& name) {
  for (auto it = speakers.begin(); it != speakers.end(); ++it)
    if (it.value().is_string() && it.value().get_ref<const std::string&>() == name) return true;
  return false;
}

}  // namespace

Json assemble(const AssemblyInput& in) {
  const std::string& sid = in.sid;
  detail::report(sid, {.stage = "Checking who said each line", .log = "Checking speaker changes word by word"});
  const double t1 = detail::job_now();
  const Centroids& cent = in.cent;
  const std::optional<VoiceMap> voice = in.voice_map([&sid](int done, int total) {
    detail::report(sid, {.pct = 100.0 * done / std::max(total, 1)});
  });
  detail::report(sid, {.log = "Speaker check finished in " + detail::seconds_text(detail::job_now() - t1) + " s"});

  std::vector<int> labels;
  labels.reserve(in.words.size());
  for (const Json& w : in.words) {
    // The midpoint decides the speaker: a word from 1.0 to 1.4 s is looked up at 1.2 s, so a
    // slight overlap with the neighbouring turn does not matter.
    const double m = (word_time(w, "start") + word_time(w, "end")) / 2;
    labels.push_back(detail::refine(m, detail::speaker_at(m, in.turns), voice));
  }
  labels = detail::snap_to_sentences(in.words, labels);
  Json segments = detail::build_lines(in.words, labels);

  // The run's ids in order of their first line; a label that no line carries is not in it.
  std::vector<std::string> local;
  for (const Json& line : segments) {
    const std::string& id = line["speaker"].get_ref<const std::string&>();
    if (std::find(local.begin(), local.end(), id) == local.end()) local.push_back(id);
  }
  // Copied before folding shortens `local`, because the voices below are kept for everyone who had
  // a line before the fold.
  const std::vector<std::string> spoke = local;
  SpeakerVoiceMap local_cent;
  for (const auto& [label, v] : cent) local_cent["S" + std::to_string(label)] = v;
  const Alignment aligned = detail::align_speakers(in.record, local_cent, local);
  const SpeakerTextMap& gid = aligned.ids;
  const SpeakerTextMap& names = aligned.names;

  // From here on the lines carry aligned ids, while `local` and `spoke` still hold the run's ids
  // and need `gid` to be compared with them. at() throws if an id was left unmapped.
  for (Json& line : segments) line["speaker"] = gid.at(line["speaker"].get<std::string>());
  if (in.max_speakers) {
    segments = detail::fold_ghosts(segments, *in.max_speakers);
    // Ids whose last line was folded away are dropped, so that they get no entry in `speakers`.
    std::erase_if(local, [&](const std::string& id) {
      const std::string& g = gid.at(id);
      return std::none_of(segments.begin(), segments.end(), [&](const Json& l) { return l["speaker"] == g; });
    });
  }

  Json speakers = Json::object();
  for (const std::string& id : local) {
    const std::string& g = gid.at(id);
    auto named = names.find(g);
    speakers[g] = named != names.end() && !named->second.empty() ? named->second : detail::default_speaker_name(g);
  }

  Json corrections = accuracy::correct_segments(segments, Json(in.glossary), Json(in.attendees));
  if (!corrections.empty())
    detail::report(sid, {.log = "Corrected " + std::to_string(corrections.size()) +
                                " misheard names or terms from your list"});

  const Json intros = accuracy::intro_names(segments, Json(in.attendees));
  for (auto it = intros.begin(); it != intros.end(); ++it) {
    const std::string& id = it.key();
    const std::string name = it.value().get<std::string>();
    auto current = speakers.find(id);
    const std::string now = current != speakers.end() && current->is_string() ? current->get<std::string>() : "";
    // An introduction only replaces a default name, and never gives two speakers the same name.
    // `speakers` changes during the loop, so if two ids introduce themselves by one name, the
    // first in key order gets it.
    if (!default_name(now) || is_a_name_of(speakers, name)) continue;
    speakers[id] = name;
    detail::report(sid, {.log = name + " introduced themselves", .log_copy = id + " introduced themselves"});
  }

  std::vector<std::string> unnamed, left;
  for (auto it = speakers.begin(); it != speakers.end(); ++it)
    if (default_name(it.value().get<std::string>())) unnamed.push_back(it.key());
  for (const std::string& a : in.attendees)
    if (!is_a_name_of(speakers, a)) left.push_back(a);
  // Elimination needs equal counts and exactly one gap on each side: with three speakers, three
  // attendees and two of them matched, the third name can only belong to the third speaker. With
  // two gaps the pairing would be a guess, so the default names stay.
  if (speakers.size() == in.attendees.size() && unnamed.size() == 1 && left.size() == 1) {
    speakers[unnamed[0]] = left[0];
    detail::report(sid, {.log = "The other speaker is " + left[0] + " (the one attendee not yet named)",
                         .log_copy = "The other speaker is " + unnamed[0] + " (the one attendee not yet named)"});
  }

  Json voices = Json::object();
  for (const auto& [label, v] : cent) {
    const std::string id = "S" + std::to_string(label);
    if (std::find(spoke.begin(), spoke.end(), id) == spoke.end()) continue;
    Json list = Json::array();
    for (double x : v) list.push_back(round_to(x, 4));
    voices[gid.at(id)] = std::move(list);
  }

  Json out = Json::object();
  out["segments"] = std::move(segments);
  out["status"] = "done";
  out["duration"] = round_to(in.total, 1);
  out["speakers"] = std::move(speakers);
  out["voices"] = std::move(voices);
  out["corrections"] = std::move(corrections);
  return out;
}

namespace detail {

// Joins a word to the last line when the speaker is the same and the pause is shorter than
// LINE_GAP; a pause of exactly LINE_GAP starts a new line. No words give an empty array.
Json build_lines(const Json& words, const std::vector<int>& labels) {
  if (labels.size() != words.size()) throw std::invalid_argument("one label per word is needed");
  Json lines = Json::array();
  for (size_t i = 0; i < words.size(); ++i) {
    const Json& w = words[i];
    const double start = word_time(w, "start"), end = word_time(w, "end");
    const std::string& text = word_text(w);
    const std::string speaker = "S" + std::to_string(labels[i]);
    if (!lines.empty()) {
      Json& last = lines.back();
      if (last["speaker"].get_ref<const std::string&>() == speaker &&
          start - last["end"].get<double>() < LINE_GAP) {
        // Appended without a separator, so the spacing has to come from the words' own text: "
        // Hello" and " there" give " Hello there".
        last["text"].get_ref<std::string&>() += text;
        last["end"] = round_to(end, 2);
        continue;
      }
    }
    Json line = Json::object();
    line["start"] = round_to(start, 2);
    line["end"] = round_to(end, 2);
    line["speaker"] = speaker;
    line["text"] = text;
    lines.push_back(std::move(line));
  }
  // Stripped only once the lines are complete, since stripping each word would run them together.
  for (Json& line : lines) line["text"] = text::strip(line["text"].get<std::string>());
  return lines;
}

// Ids count from 0 and names from 1: "S0" becomes "Speaker 1". Throws when no number follows the
// first character.
std::string default_speaker_name(const std::string& id) {
  const long long n = std::stoll(id.substr(1));
  return "Speaker " + std::to_string(n + 1);
}

}  // namespace detail
}  // namespace velatone::engine
