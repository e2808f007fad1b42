/*
 * Turns samples into speaker turns and corrects their labels; the corrections change no start or
 * end time. The speaker models give the first turns, and unless the caller fixed the number of
 * speakers, labels that sound alike are joined first and labels with little speech are then folded
 * into the nearest main speaker. Voices are scaled to length one before they are compared, so
 * their dot product is the cosine similarity. Both corrections compute everything from the turns
 * passed in, so they can run again on their own result.
 */
#include "engine/speakers/speakers.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

#include "engine/speakers/speaker_model_files.h"
#include "engine/store/environment.h"

namespace velatone::engine {

namespace {

// Threads of each model inside the library.
constexpr int MODEL_THREADS = 4;
constexpr float MIN_DURATION_ON = 0.3f;
constexpr float MIN_DURATION_OFF = 0.5f;

// Voice windows of the label merging: length and step, the shortest turn
// and window taken.
constexpr double MERGE_WINDOW = 10.0;
constexpr double MERGE_MIN_TURN = 1.0;
constexpr double MERGE_MIN_WINDOW = 1.0;

using Span = std::pair<double, double>;  // start, end of one turn

size_t count_labels(const Turns& turns) {
  std::set<int> labels;
  for (const Turn& t : turns) labels.insert(t.label);
  return labels.size();
}

// Zero and negative counts mean the same as no count.
bool given(const std::optional<int>& n) { return n && *n > 0; }

// The average voice of one label's turns, or none when its audio is too
// short: windows from its longest turns, else all its turns joined.
std::optional<Voice> label_voice(const std::vector<Span>& group, std::span<const float> samples,
                                 const VoiceFunction& emb) {
  std::vector<Span> longest = group;
  // The key is start minus end, the negated length, so ascending order puts the longest turn
  // first; equal lengths keep their order.
  std::stable_sort(longest.begin(), longest.end(),
                   [](const Span& a, const Span& b) { return a.first - a.second < b.first - b.second; });
  std::vector<Voice> vectors;
  std::vector<double> weights;
  double used = 0.0;
  for (const auto& [st, en] : longest) {
    // Stopping is enough here, as every later turn is at most as long. The limit is tested between
    // turns, so the last turn taken may run past it.
    if (en - st < MERGE_MIN_TURN || used >= detail::EMB_SECONDS) break;
    const long windows = static_cast<long>(std::ceil((en - st) / MERGE_WINDOW));
    for (long k = 0; k < windows; ++k) {
      const double w0 = st + MERGE_WINDOW * k;
      const double w1 = std::min(w0 + MERGE_WINDOW, en);
      // A turn of 20.5 s gives three windows, 0-10, 10-20 and 20-20.5; the last is under a second
      // and is dropped. A turn of 25 s keeps its 5 s tail, at half the weight of a full window.
      if (w1 - w0 < MERGE_MIN_WINDOW) continue;
      vectors.push_back(emb(detail::slice(samples, w0, w1)));
      weights.push_back(w1 - w0);
    }
    used += en - st;
  }
  // Reached when no turn lasts a second. The pieces are joined in their given order, and under
  // half a second in total the label gets no voice.
  if (vectors.empty()) {
    std::vector<float> joined;
    for (const auto& [st, en] : group) {
      std::span<const float> part = detail::slice(samples, st, en);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    if (joined.size() < static_cast<size_t>(SR / 2)) return std::nullopt;
    vectors.push_back(emb(joined));
    weights.push_back(1.0);
  }
  return detail::unit(detail::weighted_mean(vectors, weights));
}

}  // namespace

namespace detail {

VoiceFunction embedder() {
  // The returned function and its copies share this one extractor, which stays loaded as long as
  // any of them lives; they must therefore stay on one thread.
  std::shared_ptr<VoiceExtractor> extractor = speaker_models().extractor({speaker_model_files().embedding, MODEL_THREADS});
  return [extractor](std::span<const float> chunk) {
    std::vector<float> raw = extractor->compute(chunk);
    return unit(Voice(raw.begin(), raw.end()));
  };
}

Voice unit(Voice v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  const double norm = std::sqrt(sum);
  // A zero vector is returned as it is, since dividing by its norm would fill it with NaN.
  if (norm != 0.0)
    for (double& x : v) x /= norm;
  return v;
}

double dot(const Voice& a, const Voice& b) {
  if (a.size() != b.size())
    throw std::invalid_argument("voices of different lengths: " + std::to_string(a.size()) + " and " +
                                std::to_string(b.size()));
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// Needs at least one vector, or at() throws, and weights whose sum is not zero.
Voice weighted_mean(const std::vector<Voice>& vectors, const std::vector<double>& weights) {
  Voice sum(vectors.at(0).size(), 0.0);
  double total = 0.0;
  for (size_t i = 0; i < vectors.size(); ++i) {
    if (vectors[i].size() != sum.size()) throw std::invalid_argument("voices of different lengths");
    for (size_t d = 0; d < sum.size(); ++d) sum[d] += weights[i] * vectors[i][d];
    total += weights[i];
  }
  for (double& x : sum) x /= total;
  return sum;
}

Turns merge_similar(const Turns& turns, std::span<const float> samples, std::optional<double> min_similarity,
                    std::optional<int> max_speakers) {
  const double threshold = min_similarity.value_or(MERGE_SIMILARITY);

  std::vector<int> labels;  // in order of first turn
  std::map<int, std::vector<Span>> groups;
  for (const Turn& t : turns) {
    auto [it, fresh] = groups.try_emplace(t.label);
    if (fresh) labels.push_back(t.label);
    it->second.emplace_back(t.start, t.end);
  }
  // Returns before the embedding model is loaded, as one label has nothing to be joined with.
  if (labels.size() < 2) return turns;

  VoiceFunction emb = embedder();
  std::map<int, double> seconds;
  std::vector<std::pair<int, Voice>> voices;  // voiced labels in order of first turn
  for (int label : labels) {
    const std::vector<Span>& group = groups[label];
    double total = 0.0;
    for (const auto& [st, en] : group) total += en - st;
    seconds[label] = total;
    // A label too short for a voice takes no part in the merging and keeps its label.
    if (std::optional<Voice> v = label_voice(group, samples, emb)) voices.emplace_back(label, std::move(*v));
  }

  std::map<int, int> joined_into;
  for (int label : labels) joined_into[label] = label;
  while (voices.size() > 1) {
    // Each round joins only the most similar pair, then compares again, because the joined voice
    // has changed. On a tie the pair found first wins.
    double best = -1.0;
    std::optional<std::pair<size_t, size_t>> pair;
    for (size_t a = 0; a < voices.size(); ++a)
      for (size_t b = a + 1; b < voices.size(); ++b) {
        const double sim = dot(voices[a].second, voices[b].second);
        if (sim > best) {
          best = sim;
          pair = {a, b};
        }
      }
    if (!pair) break;
    // Above the cap, pairs below the threshold are joined too, but not below the floor, so more
    // speakers than the cap may remain. The count covers only labels with a voice.
    const bool over_cap = given(max_speakers) && static_cast<long>(voices.size()) > *max_speakers &&
                          best >= CAPPED_MERGE_FLOOR;
    if (best < threshold && !over_cap) break;

    const auto [a, b] = *pair;
    // The label with more speech survives, and on a tie the one that appeared first.
    const bool a_survives = seconds[voices[a].first] >= seconds[voices[b].first];
    const size_t kept = a_survives ? a : b, gone = a_survives ? b : a;
    const int s = voices[kept].first, o = voices[gone].first;
    Voice& vs = voices[kept].second;
    const Voice& vo = voices[gone].second;
    if (vs.size() != vo.size()) throw std::invalid_argument("voices of different lengths");
    // Weighted by speech time: 30 s and 10 s mix three to one. The seconds must be added up after
    // this step, and the erase must come last because it invalidates both references.
    for (size_t d = 0; d < vs.size(); ++d) vs[d] = vs[d] * seconds[s] + vo[d] * seconds[o];
    vs = unit(std::move(vs));
    seconds[s] += seconds[o];
    voices.erase(voices.begin() + static_cast<long>(gone));
    // Labels joined into the vanished one earlier are redirected as well, so each entry names a
    // surviving label directly: after 3 into 2 and 2 into 1, label 3 maps to 1.
    for (auto& [label, target] : joined_into)
      if (target == o) target = s;
  }

  Turns out;
  out.reserve(turns.size());
  for (const Turn& t : turns) out.push_back(Turn{t.start, t.end, joined_into[t.label]});
  return out;
}

Turns merge_minor(const Turns& turns, double min_share, double min_seconds) {
  std::vector<std::pair<int, double>> totals;  // in order of first turn
  std::map<int, size_t> index;
  for (const Turn& t : turns) {
    auto [it, fresh] = index.try_emplace(t.label, totals.size());
    if (fresh) totals.emplace_back(t.label, 0.0);
    totals[it->second].second += t.end - t.start;
  }
  if (totals.size() <= 1) return turns;

  double speech = 0.0;
  for (const auto& [label, total] : totals) speech += total;
  std::set<int> main;
  const std::pair<int, double>* top = &totals.front();
  for (const auto& entry : totals) {
    // Either test suffices, so in a long recording a speaker with a small share still counts once
    // the seconds are reached.
    if (entry.second >= min_share * speech || entry.second >= min_seconds) main.insert(entry.first);
    if (entry.second > top->second) top = &entry;
  }
  // The label with the most speech is kept even when it fails both tests, so there is at least one
  // anchor below.
  main.insert(top->first);

  std::vector<const Turn*> anchors;
  for (const Turn& t : turns)
    if (main.count(t.label)) anchors.push_back(&t);

  Turns out;
  out.reserve(turns.size());
  for (const Turn& t : turns) {
    if (main.count(t.label)) {
      out.push_back(t);
      continue;
    }
    // The distance runs from the turn's middle to the nearer edge of an anchor, or is zero inside
    // it. A turn at 10-12 has its middle at 11: an anchor ending at 10.5 is 0.5 away, one starting
    // at 11.2 is 0.2 away and gives its label.
    const double mid = (t.start + t.end) / 2;
    double best = std::numeric_limits<double>::infinity();
    int label = anchors.front()->label;
    for (const Turn* a : anchors) {
      const double d = a->start <= mid && mid <= a->end
                           ? 0.0
                           : std::min(std::fabs(mid - a->start), std::fabs(mid - a->end));
      // The strict comparison leaves a tie to the earlier anchor.
      if (d < best) {
        best = d;
        label = a->label;
      }
    }
    out.push_back(Turn{t.start, t.end, label});
  }
  return out;
}

}  // namespace detail

Turns diarize(std::span<const float> samples, std::optional<int> num_speakers, double threshold,
              const ChunkProgress& on_progress, std::optional<int> max_speakers) {
  const SpeakerModelFiles files = speaker_model_files();
  DiarizerConfig config;
  config.segmentation_model = files.segmentation;
  config.segmentation_threads = MODEL_THREADS;
  config.embedding_model = files.embedding;
  config.embedding_threads = MODEL_THREADS;
  config.num_clusters = given(num_speakers) ? *num_speakers : -1;
  config.threshold = static_cast<float>(threshold);
  config.min_duration_on = MIN_DURATION_ON;
  config.min_duration_off = MIN_DURATION_OFF;

  Turns turns = speaker_models().diarize(config, samples, on_progress);
  // With a fixed count the labels stay as the diarizer gave them, since merging could leave fewer
  // speakers than asked for.
  if (given(num_speakers)) return turns;

  turns = detail::merge_minor(detail::merge_similar(turns, samples));
  // The cap applies only when the ordinary pass leaves too many labels. This second pass starts
  // from the merged turns and computes the voices anew.
  if (given(max_speakers) && static_cast<long>(count_labels(turns)) > *max_speakers)
    turns = detail::merge_minor(detail::merge_similar(turns, samples, std::nullopt, max_speakers));
  return turns;
}

}  // namespace velatone::engine
