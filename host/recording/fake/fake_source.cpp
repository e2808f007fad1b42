/*
 * Lets a test play both of the recorder's streams from its own calls. A start stores the sink and
 * the lost handler in mic_ or sys_ and marks that stream running; a push or a loss then runs them
 * on the calling thread. One mutex guards both streams and stays locked during those calls, so a
 * stop returns after a delivery in progress has ended, and a sink or handler must not call back
 * into a method that takes the lock.
 */
#include "recording/fake/fake_source.h"

#include "recording/rec_error.h"

namespace velatone::host {

void FakeSource::probe_microphone() {
  if (!has_microphone) throw RecError(1, kNoMicrophone);
}

void FakeSource::start_microphone(SampleSink sink, LostHandler lost) {
  // Thrown before the stream is touched: a failed start leaves the old stream and its count as
  // they were.
  if (mic_start_error) std::rethrow_exception(mic_start_error);
  std::lock_guard lock(mutex_);
  // The new Stream is built from the old count before it replaces it, so starts runs 0, 1, 2
  // across restarts.
  mic_ = Stream{std::move(sink), std::move(lost), true, mic_.starts + 1};
}

void FakeSource::stop_microphone() {
  // The hook runs before the lock is taken and while the stream still runs, so it can push last
  // samples.
  if (during_mic_stop) during_mic_stop();
  std::lock_guard lock(mutex_);
  mic_.running = false;
}

void FakeSource::start_system(SampleSink sink, LostHandler lost) {
  // Runs first and unlocked, so the hook can still set system_start_error for this very start.
  if (during_system_start) during_system_start();
  if (system_start_error) std::rethrow_exception(system_start_error);
  std::lock_guard lock(mutex_);
  sys_ = Stream{std::move(sink), std::move(lost), true, sys_.starts + 1};
}

void FakeSource::stop_system() {
  std::lock_guard lock(mutex_);
  sys_.running = false;
}

bool FakeSource::push(Stream& stream, const std::vector<float>& samples) {
  // The lock stands for the stream's thread: a stopped stream delivers no more.
  std::lock_guard lock(mutex_);
  if (!stream.running) return false;
  stream.sink(samples.data(), samples.size());
  return true;
}

bool FakeSource::push_mic(const std::vector<float>& samples) { return push(mic_, samples); }
bool FakeSource::push_sys(const std::vector<float>& samples) { return push(sys_, samples); }

void FakeSource::lose(Stream& stream) {
  std::lock_guard lock(mutex_);
  if (!stream.running) return;
  // Cleared before the handler runs, so one start reports at most one loss.
  stream.running = false;
  stream.lost();
}

void FakeSource::lose_mic() { lose(mic_); }
void FakeSource::lose_sys() { lose(sys_); }

bool FakeSource::mic_running() const {
  std::lock_guard lock(mutex_);
  return mic_.running;
}
bool FakeSource::sys_running() const {
  std::lock_guard lock(mutex_);
  return sys_.running;
}
int FakeSource::mic_starts() const {
  std::lock_guard lock(mutex_);
  return mic_.starts;
}
int FakeSource::sys_starts() const {
  std::lock_guard lock(mutex_);
  return sys_.starts;
}

}  // namespace velatone::host
