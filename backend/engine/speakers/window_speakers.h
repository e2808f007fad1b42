// The speakers of a recording diarized in windows: the labels of each
// window are matched by voice to those of the windows before it, as the
// parts of one recording are matched, so that one speaker keeps one label.
#pragma once

#include <map>
#include <span>
#include <string>

#include "engine/speakers/parts.h"
#include "engine/speakers/turn.h"
#include "engine/speakers/voice_map.h"

namespace velatone::engine {

class WindowSpeakers {
 public:
  // Takes the turns of the next window (`samples` its audio, `turns` in
  // seconds of the window, sorted by start; `offset` the window's start in
  // the recording) and returns them, still in seconds of the window, with
  // the labels of the whole recording. The first window keeps its labels. A later
  // window's label whose centroid is at least GROUP_MATCH similar to a
  // label's voice so far (the sum of its windows' centroids) takes that
  // label, the most similar pairs first, each label once; every other
  // label gets a new number. `emb` gives the voices of the centroid
  // windows. Passes on what `emb` throws.
  Turns add(std::span<const float> samples, const Turns& turns, double offset, const VoiceFunction& emb);

  // Joins the two labels whose voices so far are the most similar, again
  // and again, until at most `count` labels with a voice remain (a fixed
  // speaker count makes each window hold that many, whoever spoke in it).
  // The label first heard stays. Returns each label that went and the label
  // it joined.
  std::map<int, int> join_down_to(int count);

  // The centroid of every label so far, from its longest turns over all
  // windows, as centroids() takes them from one stretch of audio.
  Centroids centroids() const;

 private:
  LabelTurnVoices turns_;  // every label's turns with their voices, longest first
  SpeakerVoiceMap known_;  // "S" + label: the sum of its windows' centroids
  int next_ = 0;           // the next new label
  bool first_ = true;
};

}  // namespace velatone::engine
