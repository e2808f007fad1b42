/*
 * Records the microphone and the computer's sound as two streams on one connection. A start finds
 * the device's name, and open() connects a stream to it and waits until it is ready; from then on
 * the loop's thread passes samples to the sink and reports a stream that ends by itself. close()
 * serves stops, restarts and failed opens, and runs with the loop locked, so no callback is under
 * way and none follows. Sinks and lost handlers run on the loop's thread and must not start or
 * stop a stream, since that thread may not take the lock.
 */
#include "recording/linux/pulse_source.h"

#include "recording/rec_error.h"

namespace velatone::host {

// What the callbacks of one stream work on. They keep its address, so it stays in one heap object
// from open() to close().
struct PulseSource::Stream {
  PulseConnection* connection = nullptr;
  pa_stream* stream = nullptr;
  SampleSink sink;
  LostHandler lost;
  bool ready = false;  // reached the ready state once
  bool stopping = false;
  bool lost_reported = false;
};

namespace {

// About a tenth of a second of samples per delivery.
constexpr std::uint32_t kFragmentBytes = 1600 * sizeof(float);

void on_stream_state(pa_stream* s, void* p) {
  auto* stream = static_cast<PulseSource::Stream*>(p);
  stream->connection->signal();
  pa_stream_state_t state = pa_stream_get_state(s);
  if (state == PA_STREAM_READY) stream->ready = true;
  // A stream that fails before it was ever ready is reported by open() as an exception; the
  // handler hears only of a later end, once, and not of one that close() asked for.
  if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !stream->stopping &&
      !stream->lost_reported && stream->ready) {
    stream->lost_reported = true;
    // An exception must not travel through the C library that called this function.
    try {
      if (stream->lost) stream->lost();
    } catch (...) {
    }
  }
}

void on_stream_read(pa_stream* s, size_t, void* p) {
  auto* stream = static_cast<PulseSource::Stream*>(p);
  while (pa_stream_readable_size(s) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    // Zero bytes means the buffer is empty and there is nothing to drop. A hole has a size but no
    // data and must still be dropped, or the loop would meet it again and again.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    // A hole (no data) is dropped like any unreadable buffer.
    if (data && !stream->stopping) {
      try {
        // 6400 bytes are 1600 samples, 0.1 s at 16 kHz. The memory is valid until the drop below,
        // so a sink must copy what it keeps.
        stream->sink(static_cast<const float*>(data), bytes / sizeof(float));
      } catch (...) {
      }
    }
    pa_stream_drop(s);
  }
}

struct SourceInfo {
  PulseConnection* connection;
  bool found = false;
  bool monitor = false;
};

struct SinkInfo {
  PulseConnection* connection;
  std::string monitor;
};

}  // namespace

bool is_real_input(PulseConnection& connection, const std::string& source) {
  if (source.empty()) return false;
  SourceInfo info{&connection};
  auto cb = [](pa_context*, const pa_source_info* i, int eol, void* p) {
    auto* d = static_cast<SourceInfo*>(p);
    if (i && eol == 0) {
      d->found = true;
      d->monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    }
    d->connection->signal();
  };
  pa_context* c = connection.context();
  connection.wait(pa_context_get_source_info_by_name(c, source.c_str(), cb, &info));
  // An unknown name or a failed lookup leaves found false and counts as no input.
  return info.found && !info.monitor;
}

PulseSource::PulseSource(std::string client_name) : connection_(std::move(client_name)) {}

// The streams are closed here because destroying the unique_ptr members would free only the Stream
// structs and leave the PulseAudio streams on the connection.
PulseSource::~PulseSource() {
  stop_microphone();
  stop_system();
}

void PulseSource::probe_microphone() {
  PulseConnection::Lock lock(connection_);
  try {
    std::string source = connection_.defaults().source;
    if (!is_real_input(connection_, source)) throw RecError(1, kNoMicrophone);
    // Kept so that the start after a probe records the probed device even if the default has
    // changed in between.
    mic_source_ = source;
  } catch (const PulseError&) {
    // A server that cannot be reached looks to the caller like a missing microphone.
    throw RecError(1, kNoMicrophone);
  }
}

std::unique_ptr<PulseSource::Stream> PulseSource::open(const std::string& device, const char* name,
                                                       SampleSink sink, LostHandler lost) {
  auto stream = std::make_unique<Stream>();
  stream->connection = &connection_;
  stream->sink = std::move(sink);
  stream->lost = std::move(lost);
  pa_context* c = connection_.context();
  pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 16000, 1};
  stream->stream = pa_stream_new(c, name, &format, nullptr);
  if (!stream->stream) throw PulseError(std::string("cannot record ") + name + ": " + connection_.last_error());
  pa_stream_set_state_callback(stream->stream, on_stream_state, stream.get());
  pa_stream_set_read_callback(stream->stream, on_stream_read, stream.get());
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // These three matter for playback only; the value leaves them to the server.
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = kFragmentBytes;
  std::string error;
  // With PA_STREAM_DONT_MOVE the server does not shift the stream to another device when this one
  // goes away; the stream ends and the lost handler is called. PA_STREAM_ADJUST_LATENCY lets the
  // device's latency follow fragsize.
  if (pa_stream_connect_record(stream->stream, device.c_str(), &attr, static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
    error = connection_.last_error();
  } else {
    // A failed state must end the wait as well, or a refused stream would block the caller for
    // good.
    connection_.wait_until([&] {
      pa_stream_state_t state = pa_stream_get_state(stream->stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (pa_stream_get_state(stream->stream) != PA_STREAM_READY) error = connection_.last_error();
  }
  if (!error.empty()) {
    // Closed by hand: freeing the Stream alone would leave a PulseAudio stream whose callbacks
    // point to it.
    close(stream);
    throw PulseError(std::string("cannot record ") + name + ": " + error);
  }
  return stream;
}

void PulseSource::close(std::unique_ptr<Stream>& stream) {
  if (!stream) return;
  stream->stopping = true;
  if (stream->stream) {
    // Both callbacks go before the disconnect, whose state change would otherwise reach a Stream
    // that is about to be freed.
    pa_stream_set_state_callback(stream->stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream->stream, nullptr, nullptr);
    pa_stream_disconnect(stream->stream);
    pa_stream_unref(stream->stream);
  }
  stream.reset();
}

void PulseSource::start_microphone(SampleSink sink, LostHandler lost) {
  PulseConnection::Lock lock(connection_);
  close(mic_);
  if (mic_source_.empty()) {
    mic_source_ = connection_.defaults().source;
    if (!is_real_input(connection_, mic_source_)) throw RecError(1, kNoMicrophone);
  }
  mic_ = open(mic_source_, "Microphone", std::move(sink), std::move(lost));
}

void PulseSource::stop_microphone() {
  PulseConnection::Lock lock(connection_);
  close(mic_);
}

void PulseSource::start_system(SampleSink sink, LostHandler lost) {
  PulseConnection::Lock lock(connection_);
  close(sys_);
  std::string sink_name = connection_.defaults().sink;
  if (sink_name.empty()) throw RecError(2, "");
  SinkInfo info{&connection_, {}};
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* p) {
    auto* d = static_cast<SinkInfo*>(p);
    // A sink's monitor is the source that carries what is played on it; its name is copied because
    // it ends with the call.
    if (i && eol == 0 && i->monitor_source_name) d->monitor = i->monitor_source_name;
    d->connection->signal();
  };
  connection_.wait(pa_context_get_sink_info_by_name(connection_.context(), sink_name.c_str(), cb, &info));
  // Also catches a failed lookup, which leaves the name empty.
  if (info.monitor.empty()) throw RecError(2, "");
  sys_ = open(info.monitor, "Computer sound", std::move(sink), std::move(lost));
}

void PulseSource::stop_system() {
  PulseConnection::Lock lock(connection_);
  close(sys_);
}

}  // namespace velatone::host
