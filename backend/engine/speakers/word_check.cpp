/*
 * Assigns speakers to a transcript's words in three separate steps. speaker_at() picks a label
 * from the turns by time, refine() may replace it when the voice map clearly favours another voice
 * around that moment, and snap_to_sentences() evens out stray labels at the edges of a sentence.
 * The steps share no state: labels pass between them as plain values, and malformed words raise
 * std::invalid_argument.
 */
#include "engine/speakers/word_check.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/text.h"

namespace velatone::engine::detail {

namespace {

// Added to the upper end of the window search around a word.
constexpr double UPPER_TOLERANCE = 0.000001;
constexpr double NO_TURN_DISTANCE = 1e9;

double number(const Json& word, const char* key) {
  auto it = word.find(key);
  if (it == word.end() || !it->is_number()) throw std::invalid_argument(std::string("a word has no ") + key);
  return it->get<double>();
}

// Whether the word's text, white space stripped, ends a sentence.
bool ends_sentence(const Json& word) {
  auto it = word.find("word");
  if (it == word.end() || !it->is_string()) throw std::invalid_argument("a word has no text");
  const std::string stripped = text::strip(it->get_ref<const std::string&>());
  if (stripped.empty()) return false;
  const char last = stripped.back();
  return last == '.' || last == '?' || last == '!';
}

}  // namespace

// A time inside a turn, ends included, has distance 0. The comparison is strict, so among
// overlapping or equally near turns the first in the list wins. Without turns the result is 0.
int speaker_at(double t, const Turns& turns) {
  int best = 0;
  double best_distance = NO_TURN_DISTANCE;
  for (const Turn& turn : turns) {
    const double d =
        turn.start <= t && t <= turn.end ? 0.0 : std::min(std::fabs(t - turn.start), std::fabs(t - turn.end));
    if (d < best_distance) {
      best_distance = d;
      best = turn.label;
    }
  }
  return best;
}

int refine(double t, int spk, const std::optional<VoiceMap>& voice) {
  if (!voice) return spk;
  const std::vector<int>& ids = voice->ids;
  const auto own = std::find(ids.begin(), ids.end(), spk);
  // A label without a centroid has no column to compare with, so it is kept.
  if (own == ids.end()) return spk;
  const std::vector<double>& centers = voice->centers;
  // Binary search relies on ascending centres. With centres 9.25, 9.75, 10.25 and 10.75, a word at
  // 10 uses 9.75 and 10.25, while one at 9.75 uses the first three.
  const size_t lo = std::lower_bound(centers.begin(), centers.end(), t - REFINE_STEP) - centers.begin();
  const size_t hi =
      std::lower_bound(centers.begin(), centers.end(), t + REFINE_STEP + UPPER_TOLERANCE) - centers.begin();
  if (hi <= lo) return spk;

  // At most a handful of windows and of voices: sum in place.
  std::vector<float> avg(ids.size(), 0.0f);
  for (size_t w = lo; w < hi; ++w) {
    const float* row = voice->row(w);
    for (size_t k = 0; k < ids.size(); ++k) avg[k] += row[k];
  }
  const float rows = static_cast<float>(hi - lo);
  for (float& a : avg) a /= rows;
  const size_t best = std::max_element(avg.begin(), avg.end()) - avg.begin();
  // Another voice must beat the word's own label by the margin; merely scoring higher is not
  // enough.
  const float lead = avg[best] - avg[own - ids.begin()];
  return static_cast<double>(lead) >= REFINE_MARGIN ? ids[best] : spk;
}

std::vector<int> snap_to_sentences(const Json& words, const std::vector<int>& labels, int edge) {
  if (!words.is_array() || words.size() != labels.size())
    throw std::invalid_argument("one label per word is needed");
  std::vector<int> out = labels;
  const size_t n = out.size();
  // Per label of one sentence: its summed word time and its first word.
  struct Share {
    int label;
    double seconds;
  };
  std::vector<Share> shares;
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    // The test for the last word comes first, since the pause test reads words[j + 1].
    while (!(j + 1 == n || ends_sentence(words[j]) ||
             number(words[j + 1], "start") - number(words[j], "end") >= SENTENCE_PAUSE))
      ++j;

    shares.clear();
    for (size_t w = i; w <= j; ++w) {
      const double seconds = number(words[w], "end") - number(words[w], "start");
      auto it = std::find_if(shares.begin(), shares.end(), [&](const Share& s) { return s.label == out[w]; });
      if (it == shares.end())
        shares.push_back({out[w], seconds});
      else
        it->seconds += seconds;
    }
    if (shares.size() >= 2) {
      // Shares are in order of first word and the comparison is strict, so on equal time the label
      // heard first wins.
      const Share* main = &shares.front();
      for (const Share& s : shares)
        if (s.seconds > main->seconds) main = &s;
      const int label = main->label;
      // Neither search needs a bound, because `label` occurs at least once between i and j.
      size_t first = i, last = j;
      while (out[first] != label) ++first;
      while (out[last] != label) --last;
      const long head = static_cast<long>(first - i), tail = static_cast<long>(j - last);
      // Labels 1 1 2 2 2 1 with 2 as main give head 2 and tail 1: an `edge` of 2 turns all into 2,
      // an `edge` of 1 changes just the last. Other labels between first and last stay.
      if (head <= edge) std::fill(out.begin() + i, out.begin() + first, label);
      if (tail <= edge) std::fill(out.begin() + last + 1, out.begin() + j + 1, label);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace velatone::engine::detail
