// The recorder's writer: mixes the microphone and the computer's sound,
// writes numbered part files and applies the recording rules (silence
// warning, automatic stops, quiet microphone). Plain logic: the recorder
// runs every call on its one writer thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "recording/part_file.h"

namespace velatone::host {

inline constexpr std::int64_t kFramesPerSecond = 16000;
inline constexpr float kSoundLevel = 0.01f;
inline constexpr float kQuietMicLevel = 0.02f;
inline constexpr std::int64_t kQuietMicSeconds = 10;

// The frame limits of one recording.
struct FrameLimits {
  std::int64_t part = 0;     // frames per part
  std::int64_t silence = 0;  // frames of silence before the warning; 0: no silence rules
  std::int64_t max = 0;      // length limit in frames; 0: none
  bool operator==(const FrameLimits&) const = default;
};

// Parts last max(split_seconds, 60) seconds, at most kMaxPartFrames frames.
// A silence or length value whose frame count would not fit 64 bits is
// taken as mistyped: that rule is off.
FrameLimits frame_limits(std::int64_t split_seconds, std::int64_t silence_minutes, std::int64_t max_seconds);

// The loudness of one flush: the highest root mean square over its blocks
// of 1600 samples, of the mix and of the microphone alone.
struct Levels {
  float mix = 0;
  float mic = 0;
};

// Mixes n frames into `out`: microphone plus computer sound (missing
// samples are 0), clipped to -1..1 (not a number counts as 1), times 32767
// truncated. Measures the unclipped mix and the microphone.
Levels mix_samples(const float* mic, std::size_t mic_count, const float* sys, std::size_t sys_count,
                   std::size_t n, std::int16_t* out);

struct WriterCallbacks {
  std::function<void(const Part&)> part;
  std::function<void(std::int64_t minutes)> silence;
  std::function<void(const std::string& reason)> auto_stop;
  std::function<void()> quiet_mic;
  // Writing to disk failed, with the error's full description and its
  // code; called once per run of failures, at its first.
  std::function<void(const std::string& error, std::error_code code)> write_failed;
  // A run of failures ended, with the frames it lost: `resumed` when a
  // writing step succeeded again, false when the recording ended first.
  std::function<void(std::int64_t frames_lost, bool resumed)> write_ended;
};

class PartWriter {
 public:
  // `folder` is the recordings folder; it must stay the same object.
  PartWriter(fs::path folder, WriterCallbacks callbacks);

  // A new recording: new group id, counters and rule flags reset, no part
  // open.
  void prepare(std::int64_t split_seconds, std::int64_t silence_minutes, std::int64_t max_seconds);
  void prepare(const std::string& group, const FrameLimits& limits);

  // Frames that may still be written before the length limit (0 once it
  // is reached); -1 when there is no limit.
  std::int64_t remaining() const;

  // Writes n frames mixed from the two sources (each may hold fewer), then
  // closes the last part (final) or applies the recording rules.
  void write(const float* mic, std::size_t mic_count, const float* sys, std::size_t sys_count, std::size_t n,
             bool final);

  // The user wants to go on: silence counts again from now.
  void keep();

  // Asks once per recording for the recording to be stopped (on_auto_stop
  // with `reason`), unless an automatic stop was already asked for.
  void request_stop(const std::string& reason);

  const std::string& group() const { return group_; }
  std::int64_t total_frames() const { return total_frames_; }
  // Frames of this recording that could not be written.
  std::int64_t lost_frames() const { return lost_total_; }
  const FrameLimits& limits() const { return limits_; }

 private:
  // Opens the next part; a part that cannot be opened leaves its number to
  // the next try, so the numbers stay consecutive over a gap while each
  // name's offset keeps the time.
  void open_part();
  void finish_part(bool final);
  // Closes the open part after a failed write, as the recording's last
  // when `last`; a part that holds no frames is removed and its number used
  // again.
  void close_failed_part(bool last);
  void failed(const std::exception& e);
  void end_failures(bool resumed);
  void apply_rules(const Levels& levels);

  fs::path folder_;
  WriterCallbacks callbacks_;
  std::string group_;
  FrameLimits limits_;
  std::unique_ptr<PartFile> file_;
  std::int64_t part_index_ = 0;
  std::int64_t part_frames_ = 0;  // frames of the current part, written or not
  std::int64_t total_frames_ = 0;
  std::int64_t last_sound_frame_ = 0;
  bool silence_warned_ = false;
  bool auto_stop_sent_ = false;
  float mic_peak_ = 0;
  bool mic_checked_ = false;
  bool failing_ = false;          // in a run of write failures
  bool step_failed_ = false;      // the current writing step had a failure
  std::int64_t frames_lost_ = 0;  // in the current run of failures
  std::int64_t lost_total_ = 0;   // in the whole recording
  std::vector<std::int16_t> out_;
};

}  // namespace velatone::host
