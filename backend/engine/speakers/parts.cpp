/*
 * Ties the separately transcribed parts of one recording together through their stored session
 * records. For a newly transcribed part, align_speakers() gathers the other parts with
 * group_parts(), builds one voice per speaker id from them, lets match_voices() pair those with
 * the part's own speakers and numbers the rest. share_names() works outwards instead, pushing one
 * part's names to its siblings through update(). Nothing is kept here between calls: the stored
 * records are the only shared state.
 */
#include "engine/speakers/parts.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <system_error>
#include <tuple>

#include "accuracy/intro.h"
#include "engine/store/sessions.h"

namespace velatone::engine {

namespace {

// Null when `record` lacks the key or is not an object, as find() gives end() for both. The result
// points into `record`, so it lasts only while that stays alive and unchanged.
const Json* member(const Json& record, const char* key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// The record's member `key` when it is an object, else none.
const Json* object_member(const Json& record, const char* key) {
  const Json* m = member(record, key);
  return m && m->is_object() ? m : nullptr;
}

// Whole numbers are accepted and become doubles, and an empty list gives an empty voice. A single
// entry of another type refuses the whole voice, since leaving it out would shift the dimensions
// after it.
Voice stored_voice(const Json& value) {
  if (!value.is_array()) throw std::invalid_argument("a stored voice is not a list of numbers");
  Voice v;
  v.reserve(value.size());
  for (const Json& x : value) {
    if (!x.is_number()) throw std::invalid_argument("a stored voice is not a list of numbers");
    v.push_back(x.get<double>());
  }
  return v;
}

bool is_default_name(const std::string& name) { return accuracy::DEFAULT_NAME().match(name).has_value(); }

// Copies `names` (this part's speakers) into `other`'s speakers where the
// rules allow; true when anything was copied.
bool copy_names(const Json& names, Json& other) {
  auto speakers = other.find("speakers");
  if (speakers == other.end() || !speakers->is_object()) return false;
  // Every name the other part shows now, so that no copy gives two of its speakers the same name.
  std::set<std::string> used;
  for (const auto& [id, name] : speakers->items())
    if (name.is_string()) used.insert(name.get<std::string>());
  bool changed = false;
  for (const auto& [id, name_value] : names.items()) {
    if (!name_value.is_string()) continue;
    const std::string& name = name_value.get_ref<const std::string&>();
    auto current = speakers->find(id);
    if (current == speakers->end() || !current->is_string()) continue;
    const std::string& now = current->get_ref<const std::string&>();
    // A name typed in the other part wins: only a default one gives way, and only to a typed one.
    // `now` refers into the string replaced below, so it must not be read after the assignment.
    if (now.empty() || now == name || !is_default_name(now) || is_default_name(name) || used.contains(name))
      continue;
    *current = name;
    // Taken from here on: if two ids in `names` carry the same name, only the first one copied
    // gets it.
    used.insert(name);
    changed = true;
  }
  return changed;
}

}  // namespace

namespace detail {

long speaker_number(const std::string& id) {
  // At most 18 digits, so the largest result, 999999999999999999, fits a 64-bit long and
  // align_speakers() can still add one. Leading zeros count for nothing: "S007" gives 7, while "S"
  // and "s1" give -1.
  if (id.size() < 2 || id.size() > 19 || id[0] != 'S') return -1;
  long n = 0;
  for (size_t i = 1; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return -1;
    n = n * 10 + (id[i] - '0');
  }
  return n;
}

std::vector<Json> group_parts(const Json& s) {
  std::vector<Json> out;
  const Json* group = member(s, "group");
  if (!group || !group->is_string() || group->get_ref<const std::string&>().empty()) return out;
  const Json* own_id = member(s, "id");
  for (const Json& summary : list_sessions()) {
    const Json& id = summary.at("id");
    if (summary.at("group") != *group || !id.is_string() || (own_id && id == *own_id)) continue;
    // The listing may be out of date by now: a part can vanish between list_sessions() and this
    // load.
    try {
      out.push_back(load(id.get<std::string>()));
    } catch (const SessionNotFound&) {
    } catch (const SessionUnreadable&) {
    } catch (const std::system_error&) {
    }
  }
  return out;
}

SpeakerTextMap match_voices(const SpeakerVoiceMap& voices, const SpeakerVoiceMap& known,
                            const std::vector<std::string>& local) {
  using Pair = std::tuple<double, std::string, std::string>;  // similarity, local id, known id
  std::vector<Pair> pairs;
  for (const std::string& id : local) {
    auto c = voices.find(id);
    if (c == voices.end()) continue;
    for (const auto& [known_id, v] : known) {
      const double sim = dot(c->second, v);
      // NaN compares false with everything, which would break the ordering std::sort needs.
      if (!std::isnan(sim)) pairs.emplace_back(sim, id, known_id);
    }
  }
  std::sort(pairs.begin(), pairs.end(), std::greater<Pair>());

  SpeakerTextMap out;
  std::set<std::string> targets;
  // Greedy, not the best total. With A-S0 at 0.95, B-S0 at 0.93 and A-S1 at 0.91, all above the
  // limit, A takes S0 and the other two pairs fall away; B is matched only if its own pair with S1
  // reaches the limit. The descending order lets the first pair below the limit end the loop.
  for (const auto& [sim, id, known_id] : pairs) {
    if (sim < GROUP_MATCH) break;
    if (out.count(id) || targets.contains(known_id)) continue;
    out.emplace(id, std::string(known_id));
    targets.insert(known_id);
  }
  return out;
}

Alignment align_speakers(const Json& s, const SpeakerVoiceMap& cent, const std::vector<std::string>& local) {
  SpeakerVoiceMap known;
  SpeakerTextMap names;  // "" where the deciding part has no name
  long highest = -1;     // the highest number any other part uses
  auto reserve = [&highest](const std::string& id) { highest = std::max(highest, speaker_number(id)); };

  for (const Json& part : group_parts(s)) {
    const Json* speakers = object_member(part, "speakers");
    if (const Json* voices = object_member(part, "voices")) {
      for (const auto& [id, value] : voices->items()) {
        if (speaker_number(id) < 0) continue;
        Voice v = stored_voice(value);
        auto [it, fresh] = known.emplace(id, Voice(v));
        if (!fresh) {
          if (it->second.size() != v.size()) throw std::invalid_argument("stored voices of different lengths");
          for (size_t d = 0; d < v.size(); ++d) it->second[d] += v[d];
        }
        // The first part seen with a voice for this id settles its name, even with an empty entry,
        // which keeps an older part's name from slipping in.
        if (!names.count(id)) {
          const Json* name = speakers ? member(*speakers, id.c_str()) : nullptr;
          names.emplace(id, name && name->is_string() ? name->get<std::string>() : std::string());
        }
        reserve(id);
      }
    }
    if (speakers)
      for (const auto& [id, name] : speakers->items()) reserve(id);
    if (const Json* lines = member(part, "segments"); lines && lines->is_array())
      for (const Json& line : *lines)
        if (const Json* speaker = line.is_object() ? member(line, "speaker") : nullptr; speaker && speaker->is_string())
          reserve(speaker->get<std::string>());
  }
  // The sums grow with the number of parts, so they are brought back to unit length before dot()
  // can serve as a similarity: (1, 0) + (0, 1) becomes about (0.71, 0.71).
  for (auto& [id, v] : known) v = unit(std::move(v));

  Alignment out;
  out.ids = match_voices(cent, known, local);
  std::set<std::string> targets;
  for (const auto& [id, target] : out.ids) targets.insert(target);
  // With S4 the highest id elsewhere and local S0, S1, S2 of which S1 matched S3, S0 becomes S5
  // and S2 becomes S6. With no other parts `highest` is still -1 and numbering starts at S0.
  long next = highest + 1;
  for (const std::string& id : local) {
    if (out.ids.count(id)) continue;
    while (targets.contains("S" + std::to_string(next))) ++next;
    const std::string fresh = "S" + std::to_string(next++);
    out.ids.emplace(id, std::string(fresh));
    targets.insert(fresh);
  }
  for (const auto& [id, name] : names)
    if (!name.empty()) out.names.emplace(id, std::string(name));
  return out;
}

}  // namespace detail

void share_names(const std::string& sid) {
  const Json s = load(sid);
  // Points into `s`, which therefore has to outlive the updates below.
  const Json* names = object_member(s, "speakers");
  if (!names || names->empty()) return;
  for (const Json& part : detail::group_parts(s)) {
    const Json* pid = member(part, "id");
    if (!pid || !pid->is_string()) continue;
    try {
      update(pid->get<std::string>(), [names](Json& record) { return copy_names(*names, record); });
    } catch (const SessionNotFound&) {
    } catch (const SessionUnreadable&) {
    }
  }
}

}  // namespace velatone::engine
