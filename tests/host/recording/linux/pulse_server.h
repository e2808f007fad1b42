// A private PulseAudio server for one test: its own runtime and home
// folders, null sinks only, and this process's clients pointed at it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace velatone::host::testing {

class PulseServer {
 public:
  // Starts the server with the native protocol and `modules` ("name args").
  explicit PulseServer(const std::vector<std::string>& modules);
  ~PulseServer();

  // Runs pactl against the server; throws when it fails.
  std::string pactl(const std::vector<std::string>& args);
  // Plays `seconds` of a sine tone of `hz` (amplitude 0.5) on `sink`;
  // returns when it has been played.
  void play_tone(const std::string& sink, double hz, double seconds);

  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  velatone::testing::TempDir dir_;
  int pid_ = 0;
};

// Whether the pulseaudio program exists here.
bool pulseaudio_available();

// The power of `hz` in 16 kHz samples (Goertzel), per sample.
double tone_power(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t count, double hz);

}  // namespace velatone::host::testing
