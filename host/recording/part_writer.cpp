/*
 * Turns the recorder's sample chunks into a chain of part files and watches the recording's length
 * and loudness. write() drives it: it mixes a chunk, spreads it over as many parts as needed, then
 * either closes the last part or passes the measured levels to the rules. The frame counters
 * advance for lost samples as well, so part offsets stay true to recording time over a disk
 * failure. failed() starts a run of failures and end_failures() ends it, each with one callback.
 * prepare() must come before the first write(), since it sets the group and the limits.
 */
#include "recording/part_writer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "recording/rec_error.h"

namespace velatone::host {

namespace {

// A tenth of a second at 16 kHz.
constexpr std::size_t kBlock = 1600;
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

// a * b, or 0 when the product does not fit 64 bits.
std::int64_t frames_or_off(std::int64_t a, std::int64_t b) {
  // Tested by division, because a signed product that overflows is undefined. b must be positive.
  if (a > kMax64 / b || a < kMin64 / b) return 0;
  return a * b;
}

}  // namespace

FrameLimits frame_limits(std::int64_t split_seconds, std::int64_t silence_minutes, std::int64_t max_seconds) {
  FrameLimits limits;
  std::int64_t seconds = std::max<std::int64_t>(split_seconds, 60);
  // Compared in seconds so that the product cannot overflow: 134217 seconds give 2147472000
  // frames, while 134218 already take kMaxPartFrames.
  limits.part = seconds > kMaxPartFrames / kFramesPerSecond ? kMaxPartFrames : seconds * kFramesPerSecond;
  limits.silence = frames_or_off(silence_minutes, 60 * kFramesPerSecond);
  limits.max = frames_or_off(max_seconds, kFramesPerSecond);
  return limits;
}

Levels mix_samples(const float* mic, std::size_t mic_count, const float* sys, std::size_t sys_count,
                   std::size_t n, std::int16_t* out) {
  Levels levels;
  double sum_sq = 0, mic_sq = 0;
  std::size_t block_start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float m = i < mic_count ? mic[i] : 0.0f;
    float s = i < sys_count ? sys[i] : 0.0f;
    float sum = m + s;
    // Written as !(sum < 1) so that not-a-number falls into the first branch; converting it to an
    // integer below would be undefined.
    float clipped = !(sum < 1.0f) ? 1.0f : sum < -1.0f ? -1.0f : sum;
    // 0.5 becomes 16383 and -1 becomes -32767, so -32768 is never written.
    out[i] = static_cast<std::int16_t>(static_cast<std::int32_t>(clipped * 32767.0f));
    sum_sq += static_cast<double>(sum) * sum;
    mic_sq += static_cast<double>(m) * m;
    // The last block may be short and is averaged over its own length: 4000 samples make blocks of
    // 1600, 1600 and 800.
    if (i - block_start + 1 == kBlock || i + 1 == n) {
      double len = static_cast<double>(i - block_start + 1);
      levels.mix = std::max(levels.mix, static_cast<float>(std::sqrt(sum_sq / len)));
      levels.mic = std::max(levels.mic, static_cast<float>(std::sqrt(mic_sq / len)));
      sum_sq = mic_sq = 0;
      block_start = i + 1;
    }
  }
  return levels;
}

PartWriter::PartWriter(fs::path folder, WriterCallbacks callbacks)
    : folder_(std::move(folder)), callbacks_(std::move(callbacks)) {}

void PartWriter::prepare(std::int64_t split_seconds, std::int64_t silence_minutes, std::int64_t max_seconds) {
  prepare(new_group_id(), frame_limits(split_seconds, silence_minutes, max_seconds));
}

// The previous recording must have been ended by a final write(): a part still open is dropped at
// the end of this method without reaching callbacks_.part.
void PartWriter::prepare(const std::string& group, const FrameLimits& limits) {
  group_ = group;
  limits_ = limits;
  part_index_ = part_frames_ = total_frames_ = 0;
  last_sound_frame_ = 0;
  silence_warned_ = auto_stop_sent_ = mic_checked_ = false;
  mic_peak_ = 0;
  failing_ = step_failed_ = false;
  frames_lost_ = lost_total_ = 0;
  file_.reset();
}

std::int64_t PartWriter::remaining() const {
  if (limits_.max <= 0) return -1;
  return std::max<std::int64_t>(0, limits_.max - total_frames_);
}

void PartWriter::write(const float* mic, std::size_t mic_count, const float* sys, std::size_t sys_count,
                       std::size_t n, bool final) {
  Levels levels;
  step_failed_ = false;
  if (n > 0) {
    out_.resize(n);
    levels = mix_samples(mic, mic_count, sys, sys_count, n, out_.data());
    std::size_t w = 0;
    while (w < n) {
      // A full part closes only when more samples come, so the last part of
      // a recording is always the one the final flush closes.
      if (file_ && part_frames_ >= limits_.part) finish_part(false);
      if (!file_) open_part();
      // With a limit of 960000 and 959000 frames in the part, a chunk of 1600 puts 1000 here and
      // 600 into the next part. The limit must be above 0, or k would stay 0 and the loop would
      // not end.
      std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(limits_.part - part_frames_, n - w));
      bool written = false;
      if (file_) {
        try {
          file_->append(out_.data() + w, k);
          written = true;
        } catch (const std::exception& e) {
          // Keep what the part holds and send it on; the next writing step
          // tries a new part, so recording resumes when the disk allows.
          failed(e);
          // The part is marked last only if this was the final call's last stretch; otherwise the
          // samples still to come may open another part.
          close_failed_part(final && w + k >= n);
        }
      }
      if (!written) {
        // append keeps nothing of a failed call, so the whole stretch counts as lost.
        frames_lost_ += static_cast<std::int64_t>(k);
        lost_total_ += static_cast<std::int64_t>(k);
      }
      part_frames_ += static_cast<std::int64_t>(k);
      total_frames_ += static_cast<std::int64_t>(k);
      w += k;
    }
    if (file_) {
      try {
        // Refreshed on each call with samples, so a part left behind by a sudden end states the
        // frames it held at the last successful refresh.
        file_->write_header();
      } catch (const std::exception& e) {
        failed(e);
      }
    }
    // A run of failures ends only after a step with samples and no failure at all; an empty step
    // proves nothing about the disk.
    if (failing_ && !step_failed_) end_failures(true);
  }
  if (final) {
    // A recording in which nothing came still ends with one empty part
    // marked final; frames that could not be written leave no empty part.
    if (!file_ && total_frames_ == 0) open_part();
    if (file_) finish_part(true);
    // Still failing at the end means the recording ended before writing recovered.
    if (failing_) end_failures(false);
    return;
  }
  apply_rules(levels);
}

void PartWriter::keep() {
  last_sound_frame_ = total_frames_;
  silence_warned_ = false;
}

void PartWriter::request_stop(const std::string& reason) {
  if (auto_stop_sent_) return;
  auto_stop_sent_ = true;
  if (callbacks_.auto_stop) callbacks_.auto_stop(reason);
}

void PartWriter::open_part() {
  part_index_ += 1;
  part_frames_ = 0;
  fs::path path = folder_ / part_file_name(group_, part_index_, total_frames_);
  try {
    file_ = PartFile::create(path);
  } catch (const std::exception& e) {
    file_.reset();
    part_index_ -= 1;
    failed(e);
  }
}

void PartWriter::finish_part(bool final) {
  if (!file_) return;
  try {
    file_->write_header();
  } catch (const std::exception& e) {
    failed(e);
  }
  // Closed before the callback, which releases the lock: a receiver that asks part_file_in_use
  // then no longer finds the part held by this writer.
  file_->close();
  // The difference of the two counters is the part's start. It also holds after a failed append,
  // where neither has yet moved past the failed stretch.
  Part part{file_->path(), group_, part_index_, total_frames_ - part_frames_, final};
  file_.reset();
  if (callbacks_.part) callbacks_.part(part);
}

void PartWriter::close_failed_part(bool last) {
  if (file_->frames() > 0) {
    finish_part(last);
    return;
  }
  // Removed while still open and locked, so nobody takes it for a part
  // left over.
  std::error_code ignored;
  fs::remove(file_->path(), ignored);
  file_.reset();
  part_index_ -= 1;
}

void PartWriter::failed(const std::exception& e) {
  step_failed_ = true;
  if (failing_) return;
  failing_ = true;
  // Reset before write() adds the stretch that failed, so the first loss is counted in this run.
  // An error that is not a system_error leaves the code empty.
  frames_lost_ = 0;
  std::error_code code;
  if (auto* system = dynamic_cast<const std::system_error*>(&e)) code = system->code();
  if (callbacks_.write_failed) callbacks_.write_failed(full_description(e), code);
}

void PartWriter::end_failures(bool resumed) {
  // Copied first because the state is cleared before the callback runs.
  std::int64_t lost = frames_lost_;
  failing_ = false;
  frames_lost_ = 0;
  if (callbacks_.write_ended) callbacks_.write_ended(lost, resumed);
}

void PartWriter::apply_rules(const Levels& levels) {
  if (levels.mix >= kSoundLevel) {
    // Sound anywhere in a flush restarts the silence count from the flush's end.
    last_sound_frame_ = total_frames_;
    silence_warned_ = false;
  }
  std::int64_t silent = total_frames_ - last_sound_frame_;
  if (limits_.silence > 0 && silent >= limits_.silence && !silence_warned_) {
    silence_warned_ = true;
    if (callbacks_.silence) callbacks_.silence(silent / (60 * kFramesPerSecond));
  }
  // Stops at twice the silence limit: with 4800000 frames the warning comes after 5 minutes and
  // the stop after 10. Subtracting avoids doubling a limit that might overflow. When both rules
  // apply, "silence" is the reason given.
  if (limits_.silence > 0 && silent >= limits_.silence && silent - limits_.silence >= limits_.silence)
    request_stop("silence");
  else if (limits_.max > 0 && total_frames_ >= limits_.max)
    request_stop("limit");
  if (!mic_checked_) {
    // The loudest block since the start is kept, and judged once when 160000 frames are reached;
    // one block at kQuietMicLevel is enough to prevent the callback.
    mic_peak_ = std::max(mic_peak_, levels.mic);
    if (total_frames_ >= kQuietMicSeconds * kFramesPerSecond) {
      mic_checked_ = true;
      if (mic_peak_ < kQuietMicLevel && callbacks_.quiet_mic) callbacks_.quiet_mic();
    }
  }
}

}  // namespace velatone::host
