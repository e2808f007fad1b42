/*
 * Keeps the newest samples of two sources up to a limit and hands a flush matching front slices of
 * both. Appending discards from the front and counts the loss; take() picks one frame count for
 * both buffers, copies at most that many from each, erases them and passes on the loss counts,
 * which restart at zero. The public methods lock and the private append() relies on its caller for
 * that.
 */
#include "recording/pending_samples.h"

#include <algorithm>
#include <utility>

namespace velatone::host {

void PendingSamples::reset() {
  std::lock_guard lock(mutex_);
  mic_.clear();
  sys_.clear();
  sys_on_ = false;
  mic_dropped_ = sys_dropped_ = 0;
}

void PendingSamples::set_sys_on(bool on) {
  std::lock_guard lock(mutex_);
  sys_on_ = on;
}

void PendingSamples::append(std::vector<float>& to, const float* samples, std::size_t count, std::size_t max,
                            std::size_t& dropped) {
  // Needs its own branch because the trim below would erase more than the buffer holds. With max
  // 10, 4 held and 12 given, 4 + 2 count as dropped and the last 10 given stay.
  if (count >= max) {
    dropped += to.size() + (count - max);
    to.assign(samples + (count - max), samples + count);
    return;
  }
  if (to.size() + count > max) {
    std::size_t excess = to.size() + count - max;
    to.erase(to.begin(), to.begin() + static_cast<std::ptrdiff_t>(excess));
    dropped += excess;
  }
  to.insert(to.end(), samples, samples + count);
}

void PendingSamples::append_mic(const float* samples, std::size_t count) {
  std::lock_guard lock(mutex_);
  append(mic_, samples, count, max_backlog_, mic_dropped_);
}

void PendingSamples::append_sys(const float* samples, std::size_t count) {
  std::lock_guard lock(mutex_);
  append(sys_, samples, count, max_backlog_, sys_dropped_);
}

void PendingSamples::take(bool final, std::int64_t remaining, Taken& out) {
  std::lock_guard lock(mutex_);
  std::size_t mic_n = mic_.size(), sys_n = sys_.size();
  std::size_t n = mic_n;
  if (final) {
    n = std::max(mic_n, sys_n);
  } else if (sys_on_) {
    // Microphone 16000 and system 12000 give 12000; the other 4000 wait. With system 0 and
    // microphone 40000 the gap is too wide to wait, so n stays 40000.
    if (sys_n < mic_n && mic_n - sys_n < kMaxLead) n = sys_n;
    else if (sys_n > mic_n && sys_n - mic_n >= kMaxLead) n = sys_n;
  }
  if (remaining >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(remaining));
  // At 0 remaining, n is 0 and nothing is copied out, yet both buffers are emptied.
  std::size_t take_mic = remaining == 0 ? mic_n : std::min(n, mic_n);
  std::size_t take_sys = remaining == 0 ? sys_n : std::min(n, sys_n);
  out.n = n;
  out.mic.assign(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(std::min(n, mic_n)));
  out.sys.assign(sys_.begin(), sys_.begin() + static_cast<std::ptrdiff_t>(std::min(n, sys_n)));
  mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(take_mic));
  sys_.erase(sys_.begin(), sys_.begin() + static_cast<std::ptrdiff_t>(take_sys));
  out.mic_dropped = std::exchange(mic_dropped_, 0);
  out.sys_dropped = std::exchange(sys_dropped_, 0);
}

std::size_t PendingSamples::mic_size() const {
  std::lock_guard lock(mutex_);
  return mic_.size();
}

std::size_t PendingSamples::sys_size() const {
  std::lock_guard lock(mutex_);
  return sys_.size();
}

}  // namespace velatone::host
