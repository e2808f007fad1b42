/*
 * Opens mono float input streams through PortAudio and hands each captured block to the sink its
 * caller gave. Opening starts the library if needed, looks the device up and builds a stream
 * object, which owns the PortAudio handle until it is closed. PortAudio then calls the static
 * callback, which reaches that object through the user pointer and passes the block on. Library
 * error codes turn into PortAudioError, with the step that failed in front.
 */
#include <portaudio.h>

#include <mutex>

#include "diagnostics/activity_log.h"
#include "engine/store/audio_input.h"

namespace velatone::engine {

namespace {

void check(PaError err, const std::string& what) {
  if (err != paNoError) throw PortAudioError(what + ": " + Pa_GetErrorText(err));
}

class PortAudioStream : public InputStream {
 public:
  PortAudioStream(int device, double latency, int rate, BlockSink sink) : sink_(std::move(sink)) {
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = 1;
    in.sampleFormat = paFloat32;
    in.suggestedLatency = latency;
    // The callback gets `this` as its user pointer, so the object must stay at one address while
    // the stream is open; open() builds it behind a unique_ptr.
    check(Pa_OpenStream(&stream_, &in, nullptr, rate, paFramesPerBufferUnspecified, paNoFlag, &PortAudioStream::callback,
                        this),
          "cannot open the input stream");
  }
  ~PortAudioStream() override {
    if (stream_) Pa_CloseStream(stream_);
  }
  void start() override { check(Pa_StartStream(stream_), "cannot start the input stream"); }
  void stop() override {
    if (stream_ && Pa_IsStreamStopped(stream_) == 0) check(Pa_StopStream(stream_), "cannot stop the input stream");
  }
  void close() override {
    if (!stream_) return;
    check(Pa_CloseStream(stream_), "cannot close the input stream");
    // Cleared only once the close succeeded: after a failure the destructor tries again, after a
    // success nothing closes the handle twice.
    stream_ = nullptr;
  }

 private:
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    // Nothing may leave this C callback; a failure is logged and the stream goes on.
    try {
      if (input) static_cast<PortAudioStream*>(user)->sink_(static_cast<const float*>(input), frames);
    } catch (...) {
      try {
        diagnostics::error("audio_callback_failed", std::current_exception());
      } catch (...) {
      }
    }
    return paContinue;
  }

  PaStream* stream_ = nullptr;
  BlockSink sink_;
};

class PortAudioInput : public AudioInput {
 public:
  std::vector<AudioDevice> devices() override {
    init();
    int n = Pa_GetDeviceCount();
    if (n < 0) check(n, "cannot list the audio devices");
    std::vector<AudioDevice> out;
    for (int i = 0; i < n; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      // A device without information still gets an entry, so that a position in the list is the
      // PortAudio index that open() takes.
      out.push_back({info && info->name ? info->name : "", info ? info->maxInputChannels : 0});
    }
    return out;
  }

  std::unique_ptr<InputStream> open(std::optional<int> device, int rate, BlockSink sink) override {
    init();
    int index = device ? *device : Pa_GetDefaultInputDevice();
    if (index == paNoDevice) throw PortAudioError("no default input device");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info) throw PortAudioError("no audio device " + std::to_string(index));
    return std::make_unique<PortAudioStream>(index, info->defaultHighInputLatency, rate, std::move(sink));
  }

 private:
  void init() {
    std::lock_guard lock(m_);
    if (ready_) return;
    check(Pa_Initialize(), "cannot start the audio library");
    // Set only after success, so a failed start of the library is tried again on the next call.
    ready_ = true;
  }
  std::mutex m_;
  bool ready_ = false;
};

}  // namespace

AudioInput& portaudio_input() {
  static PortAudioInput* input = new PortAudioInput;  // never torn down: streams may outlive main
  return *input;
}

}  // namespace velatone::engine
