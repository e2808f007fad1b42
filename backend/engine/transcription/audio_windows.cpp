#include "engine/transcription/audio_windows.h"

#include <algorithm>
#include <limits>

#include "engine/store/environment.h"

namespace velatone::engine::detail {

namespace {

constexpr size_t FRAME = SR / 10;  // energy is summed over 0.1 s frames
constexpr size_t QUIET_FRAMES = 5;  // the quiet stretch: half a second

}  // namespace

size_t quiet_cut(const std::vector<float>& samples) {
  const size_t n = samples.size();
  const size_t search = std::min<size_t>(n / 10, static_cast<size_t>(CUT_SEARCH_SECONDS * SR));
  const size_t frames = search / FRAME;
  if (frames < QUIET_FRAMES) return n;
  const size_t from = n - frames * FRAME;
  std::vector<double> energy(frames, 0.0);
  for (size_t f = 0; f < frames; ++f)
    for (size_t i = from + f * FRAME; i < from + (f + 1) * FRAME; ++i)
      energy[f] += static_cast<double>(samples[i]) * samples[i];
  double best = std::numeric_limits<double>::infinity();
  size_t at = frames - QUIET_FRAMES;
  for (size_t f = 0; f + QUIET_FRAMES <= frames; ++f) {
    double sum = 0;
    for (size_t j = f; j < f + QUIET_FRAMES; ++j) sum += energy[j];
    if (sum <= best) {  // the latest of equally quiet stretches
      best = sum;
      at = f;
    }
  }
  return from + at * FRAME + QUIET_FRAMES * FRAME / 2;
}

AudioWindows::AudioWindows(const std::filesystem::path& path, size_t window)
    : path_(path), window_(std::max<size_t>(window, SR)), reader_(std::make_unique<AudioReader>(path)) {
  header_samples_ = reader_->header_samples();
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  file_bytes_ = ec ? 0 : static_cast<size_t>(bytes);
}

std::vector<float>* AudioWindows::next() {
  if (ended_) return nullptr;
  const size_t start = windows_.empty() ? 0 : windows_.back().start + windows_.back().size;
  // What the header says is left, shared evenly among the fewest windows
  // that hold it, so that no window is a short remnant.
  size_t target = window_;
  if (header_samples_ > start) {
    const size_t left = header_samples_ - start;
    const size_t count = (left + window_ - 1) / window_;
    target = std::max<size_t>((left + count - 1) / count, std::min<size_t>(SR, window_));
  }
  // One window's buffer at a time: the last one goes before the next is
  // made, at its full size at once.
  samples_ = std::vector<float>();
  std::vector<float> fresh;
  // Room for the window, though never more than one sample per byte of the
  // file: a small file whose header claims hours takes little.
  fresh.reserve(std::max(std::min(target, file_bytes_), carry_.size()) + 1);
  fresh.insert(fresh.end(), carry_.begin(), carry_.end());
  carry_ = std::vector<float>();
  samples_ = std::move(fresh);
  if (samples_.size() < target) reader_->read(samples_, target - samples_.size());
  // One sample more tells a full window from the recording's last.
  if (samples_.size() >= target && reader_->read(carry_, 1) == 1) {
    const size_t cut = quiet_cut(samples_);
    carry_.insert(carry_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(cut), samples_.end());
    samples_.resize(cut);
  } else {
    ended_ = true;
  }
  if (ended_ && samples_.empty() && !windows_.empty()) {
    held_ = std::numeric_limits<size_t>::max();  // nothing is held
    read_to_ = windows_.size();
    return nullptr;
  }
  windows_.push_back({start, samples_.size()});
  if (ended_) {
    held_ = windows_.size() - 1;
    read_to_ = windows_.size();
  }
  return &samples_;
}

size_t AudioWindows::total_samples() const {
  return windows_.empty() ? 0 : windows_.back().start + windows_.back().size;
}

std::vector<float>& AudioWindows::window(size_t k) {
  if (k == held_) return samples_;
  if (k < read_to_) {
    reader_ = std::make_unique<AudioReader>(path_);
    read_to_ = 0;
  }
  for (; read_to_ <= k; ++read_to_) {
    samples_.clear();
    samples_.reserve(windows_.at(read_to_).size);
    reader_->read(samples_, windows_.at(read_to_).size);
  }
  held_ = k;
  return samples_;
}

}  // namespace velatone::engine::detail
