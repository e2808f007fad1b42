// The two pending sample buffers shared by the capture threads and the
// writer: appended to by the microphone and the computer's sound, taken
// from the front once a second. One lock guards both; it is held only to
// append one buffer or to take one flush's samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velatone::host {

// The computer's sound may lag or lead the microphone by less than this
// before the leading source is written alone.
inline constexpr std::size_t kMaxLead = 32000;
// Pending samples kept per source at most (30 s); the oldest go first.
inline constexpr std::size_t kMaxBacklog = 480000;

struct Taken {
  std::vector<float> mic;
  std::vector<float> sys;
  std::size_t n = 0;  // frames to write; either source may hold fewer
  std::size_t mic_dropped = 0;  // samples dropped for the backlog bound since the last take
  std::size_t sys_dropped = 0;
};

class PendingSamples {
 public:
  explicit PendingSamples(std::size_t max_backlog = kMaxBacklog) : max_backlog_(max_backlog) {}

  // Empties both buffers and marks the computer's sound as not running.
  void reset();
  void set_sys_on(bool on);
  void append_mic(const float* samples, std::size_t count);
  void append_sys(const float* samples, std::size_t count);

  // Takes one flush's samples into `out` (its vectors are reused). A
  // regular flush writes what the microphone holds, but waits for the
  // computer's sound while it lags by less than kMaxLead, and writes the
  // computer's sound alone once it leads by kMaxLead or more; the final
  // flush takes everything. `remaining` (-1: no limit) caps the frames;
  // at 0, everything pending is dropped.
  void take(bool final, std::int64_t remaining, Taken& out);

  std::size_t mic_size() const;
  std::size_t sys_size() const;

 private:
  static void append(std::vector<float>& to, const float* samples, std::size_t count, std::size_t max,
                     std::size_t& dropped);
  mutable std::mutex mutex_;
  std::vector<float> mic_, sys_;
  bool sys_on_ = false;
  std::size_t max_backlog_;
  std::size_t mic_dropped_ = 0, sys_dropped_ = 0;
};

}  // namespace velatone::host
