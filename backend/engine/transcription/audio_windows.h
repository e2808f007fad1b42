// A recording taken in windows of at most a given length, so that the job
// never holds more than one window's samples: the first sweep finds the
// windows as it reads, later sweeps read the same windows again.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/store/audio.h"

namespace velatone::engine::detail {

// Windows end at the quietest half second of their last tenth (at most
// this many seconds of it), so that a cut falls between words if it can.
inline constexpr double CUT_SEARCH_SECONDS = 60;

class AudioWindows {
 public:
  struct Window {
    size_t start = 0;  // samples at SR from the recording's start
    size_t size = 0;
  };

  // Opens the recording at `path` for windows of at most `window` samples
  // (at least one second). Throws AudioReadError as AudioReader does.
  AudioWindows(const std::filesystem::path& path, size_t window);

  // The recording's length in samples as its header promises.
  size_t header_samples() const { return header_samples_; }

  // The first sweep: the samples of the next window, which ends at the
  // quietest half second of its last part unless it holds the rest of the
  // recording; nullptr once the recording has been read. What the header
  // says is left is shared evenly among the fewest windows that can hold
  // it, so that no window is a short remnant. A recording
  // without samples has one empty window. The samples stay valid until the
  // next call.
  std::vector<float>* next();

  // The windows found by the first sweep, in order.
  const std::vector<Window>& windows() const { return windows_; }
  size_t total_samples() const;

  // After the first sweep: the samples of window `k`, read again (a lone
  // window is kept from the first sweep). Windows are asked for in order
  // within a sweep; asking for an earlier one starts a new sweep. The
  // caller may change the samples; they stay valid until the next call.
  std::vector<float>& window(size_t k);

 private:
  std::filesystem::path path_;
  size_t window_;
  size_t header_samples_ = 0;
  size_t file_bytes_ = 0;
  std::unique_ptr<AudioReader> reader_;
  std::vector<Window> windows_;
  std::vector<float> samples_;  // the window last handed out
  std::vector<float> carry_;    // read past the last cut, for the next window
  bool ended_ = false;          // the first sweep is over
  size_t held_ = static_cast<size_t>(-1);  // the window in samples_ after the first sweep
  size_t read_to_ = 0;          // windows the current reader has passed
};

// The cut of a full window of `samples` (more follow): the middle of its
// quietest half second within the last tenth, or CUT_SEARCH_SECONDS.
size_t quiet_cut(const std::vector<float>& samples);

}  // namespace velatone::engine::detail
