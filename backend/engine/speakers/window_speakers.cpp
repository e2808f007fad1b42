/*
 * Keeps speaker labels consistent while a recording is diarized window by window. Each add()
 * embeds the window's turns, maps its labels to recording-wide ones by voice, and then feeds the
 * window's centroids and turn voices back into the state that the next add() matches against, so
 * windows must be added in order. join_down_to() later merges labels in that same state, using the
 * record of which labels shared a window, and centroids() averages whatever turns are held at that
 * moment.
 */
#include "engine/speakers/window_speakers.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace velatone::engine {

namespace {

// The voice maps are keyed by this text; the code below gets the number back with substr(1).
std::string id_of(int label) { return "S" + std::to_string(label); }

}  // namespace

Turns WindowSpeakers::add(std::span<const float> samples, const Turns& turns, double offset,
                          const VoiceFunction& emb) {
  const LabelTurnVoices voices = detail::turn_voices(samples, turns, emb);
  const Centroids cent = detail::centroids_of(voices);

  std::map<int, int> label_of;
  if (added_ == 0) {
    for (const Turn& t : turns) label_of.emplace(t.label, t.label);
  } else {
    SpeakerVoiceMap local_voices, known;
    std::vector<std::string> local;
    for (const Turn& t : turns)
      if (std::find(local.begin(), local.end(), id_of(t.label)) == local.end()) local.push_back(id_of(t.label));
    for (const auto& [label, v] : cent) local_voices[id_of(label)] = v;
    // known_ holds plain sums, which grow with each window; they are scaled to unit length so that
    // the dot product is a cosine.
    for (const auto& [id, sum] : known_) known[id] = detail::unit(sum);
    const SpeakerTextMap matched = detail::match_voices(local_voices, known, local);
    std::set<std::string> taken;
    for (const auto& [id, known_id] : matched) taken.insert(known_id);
    size_t labels = known_.size();
    for (const std::string& id : local) {
      const int label = std::stoi(id.substr(1));
      if (auto m = matched.find(id); m != matched.end()) {
        label_of[label] = std::stoi(m->second.substr(1));
        continue;
      }
      // Past the cap a voice joins the closest speaker this window has not
      // taken; a label without a voice, or with none left to join, is new.
      auto voice = local_voices.find(id);
      std::string closest;
      if (cap_ && static_cast<int>(labels) >= *cap_ && voice != local_voices.end()) {
        // Below any cosine, so the first speaker not yet taken is accepted however unlike the
        // voice is.
        double best = -2;
        for (const auto& [known_id, v] : known) {
          const double sim = detail::dot(voice->second, v);
          if (!taken.contains(known_id) && sim > best) {
            best = sim;
            closest = known_id;
          }
        }
      }
      if (!closest.empty()) {
        taken.insert(closest);
        label_of[label] = std::stoi(closest.substr(1));
      } else {
        label_of[label] = next_++;
        ++labels;
      }
    }
  }
  // Keeps next_ above every label in use, including those the first window brought along, so a new
  // number never collides with an old one.
  for (const auto& [label, mapped] : label_of) {
    next_ = std::max(next_, mapped + 1);
    windows_[mapped].insert(added_);
  }
  ++added_;

  for (const auto& [label, v] : cent) {
    Voice& sum = known_[id_of(label_of.at(label))];
    if (sum.empty()) sum.assign(v.size(), 0.0);
    if (sum.size() != v.size()) throw std::invalid_argument("voices of different lengths");
    // Each centroid has unit length, so a window adds the same weight to the sum however long the
    // speaker talked in it.
    for (size_t d = 0; d < v.size(); ++d) sum[d] += v[d];
  }
  for (const auto& [label, taken] : voices) {
    std::vector<TurnVoices>& all = turns_[label_of.at(label)];
    for (TurnVoices t : taken) {
      // Recording time is what puts turns of equal length from different windows in the right
      // order below.
      t.start += offset;
      all.push_back(std::move(t));
    }
    // Longest first; turns of equal length in time order, as in one stretch.
    std::stable_sort(all.begin(), all.end(), [](const TurnVoices& a, const TurnVoices& b) {
      return a.length != b.length ? a.length > b.length : a.start < b.start;
    });
  }

  Turns out;
  out.reserve(turns.size());
  for (const Turn& t : turns) out.push_back(Turn{t.start, t.end, label_of.at(t.label)});
  return out;
}

std::map<int, int> WindowSpeakers::join_down_to(int count) {
  std::map<int, int> joined;
  // At least one voice is left, even for a `count` of 0 or less.
  while (static_cast<int>(known_.size()) > std::max(count, 1)) {
    double best = -2;
    auto kept = known_.end(), gone = known_.end();
    // known_ is in order of first hearing: `a` was heard before `b`.
    for (auto a = known_.begin(); a != known_.end(); ++a)
      for (auto b = std::next(a); b != known_.end(); ++b) {
        const std::set<size_t>& wa = windows_[std::stoi(a->first.substr(1))];
        const std::set<size_t>& wb = windows_[std::stoi(b->first.substr(1))];
        // Two labels in one window were separated by the diarizer there, so the pair is passed
        // over however similar the voices.
        if (std::any_of(wa.begin(), wa.end(), [&wb](size_t w) { return wb.contains(w); })) continue;
        const double sim = detail::dot(detail::unit(a->second), detail::unit(b->second));
        if (sim > best) {
          best = sim;
          kept = a;
          gone = b;
        }
      }
    if (gone == known_.end()) break;  // every two left were told apart
    const int into = std::stoi(kept->first.substr(1)), from = std::stoi(gone->first.substr(1));
    for (size_t d = 0; d < kept->second.size(); ++d) kept->second[d] += gone->second[d];
    known_.erase(gone);
    // The joined label inherits both window sets, which also bars it from labels that either one
    // shared a window with.
    windows_[into].merge(windows_[from]);
    windows_.erase(from);
    std::vector<TurnVoices>& all = turns_[into];
    for (TurnVoices& t : turns_[from]) all.push_back(std::move(t));
    // `all` stays valid: an ordered_map stores its entries in a vector, and the label heard first
    // sits before the erased one.
    turns_.erase(from);
    std::stable_sort(all.begin(), all.end(), [](const TurnVoices& a, const TurnVoices& b) {
      return a.length != b.length ? a.length > b.length : a.start < b.start;
    });
    // Redirects earlier joins: after 3 went into 2, joining 2 into 1 makes both 3 and 2 point to
    // 1.
    for (auto& [label, target] : joined)
      if (target == from) target = into;
    joined[from] = into;
  }
  return joined;
}

Centroids WindowSpeakers::centroids() const {
  // In the order of each label's first turn: turns_ holds labels in the
  // order they were first added, which is that order.
  return detail::centroids_of(turns_);
}

}  // namespace velatone::engine
