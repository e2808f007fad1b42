// An AudioSource for tests: the test delivers samples itself and decides
// which starts fail.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "recording/audio_source.h"

namespace velatone::host {

class FakeSource : public AudioSource {
 public:
  // Set before the recorder uses the source.
  bool has_microphone = true;           // false: probe_microphone throws RecError 1
  std::exception_ptr mic_start_error;   // thrown by start_microphone
  std::exception_ptr system_start_error;  // thrown by start_system
  std::function<void()> during_system_start;  // runs inside start_system
  std::function<void()> during_mic_stop;      // runs inside stop_microphone

  void probe_microphone() override;
  void start_microphone(SampleSink sink, LostHandler lost) override;
  void stop_microphone() override;
  void start_system(SampleSink sink, LostHandler lost) override;
  void stop_system() override;

  // Delivers samples as the stream's thread would; false (and nothing
  // delivered) when that stream does not run.
  bool push_mic(const std::vector<float>& samples);
  bool push_sys(const std::vector<float>& samples);
  // The stream ends on its own.
  void lose_mic();
  void lose_sys();

  bool mic_running() const;
  bool sys_running() const;
  int mic_starts() const;
  int sys_starts() const;

 private:
  struct Stream {
    SampleSink sink;
    LostHandler lost;
    bool running = false;
    int starts = 0;
  };
  bool push(Stream& stream, const std::vector<float>& samples);
  void lose(Stream& stream);
  mutable std::mutex mutex_;
  Stream mic_, sys_;
};

}  // namespace velatone::host
