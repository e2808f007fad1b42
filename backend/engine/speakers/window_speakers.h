// The speakers of a recording diarized in windows: the labels of each
// window are matched by voice to those of the windows before it, as the
// parts of one recording are matched, so that one speaker keeps one label.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "engine/speakers/parts.h"
#include "engine/speakers/turn.h"
#include "engine/speakers/voice_map.h"

namespace velatone::engine {

class WindowSpeakers {
 public:
  // `cap`: the most speakers the whole recording has (a fixed speaker count
  // or the number of attendees); none when the diarizer decides.
  explicit WindowSpeakers(std::optional<int> cap = std::nullopt) : cap_(cap) {}

  // Takes the turns of the next window (`samples` its audio, `turns` in
  // seconds of the window, sorted by start; `offset` the window's start in
  // the recording) and returns them, still in seconds of the window, with
  // the labels of the whole recording. The first window keeps its labels. A
  // later window's label whose centroid is at least GROUP_MATCH similar to a
  // label's voice so far (the sum of its windows' centroids) takes that
  // label, the most similar pairs first, each label once. Every other label
  // gets a new number while the recording has fewer than `cap` labels; past
  // that it takes the most similar label that no other label of this window
  // took. `emb` gives the voices of the centroid windows. Passes on what
  // `emb` throws.
  Turns add(std::span<const float> samples, const Turns& turns, double offset, const VoiceFunction& emb);

  // Joins the two labels whose voices so far are the most similar, again
  // and again, until at most `count` labels with a voice remain or every two
  // left were told apart within one window (such labels are never joined).
  // Returns each label that went and the label it joined, which is the one
  // first heard of the two.
  std::map<int, int> join_down_to(int count);

  // The centroid of every label so far, from its longest turns over all
  // windows, as centroids() takes them from one stretch of audio.
  Centroids centroids() const;

 private:
  std::optional<int> cap_;
  LabelTurnVoices turns_;  // every label's turns with their voices, longest first
  SpeakerVoiceMap known_;  // "S" + label: the sum of its windows' centroids, in order of first hearing
  std::map<int, std::set<size_t>> windows_;  // label: the windows it spoke in
  size_t added_ = 0;       // windows added so far
  int next_ = 0;           // the next new label
};

}  // namespace velatone::engine
