// One connection to the PulseAudio server on a threaded main loop of its
// own. Every pa_* call on the context or its objects is made with the loop
// locked (Lock below); callbacks run on the loop's thread with it locked.
#pragma once

#include <pulse/pulseaudio.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace velatone::host {

class PulseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PulseConnection {
 public:
  explicit PulseConnection(std::string client_name);
  // Stops the loop; every stream must be gone by then.
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the loop locked: the context, connected (again, after the server
  // went away) and ready. Throws PulseError when the server cannot be
  // reached.
  pa_context* context();
  // With the loop locked: waits for `op` to end (it is released); false
  // when the connection failed meanwhile.
  bool wait(pa_operation* op);
  // With the loop locked: waits until `done` answers true, waking at every
  // signal() and at every change of the context's state.
  void wait_until(const std::function<bool()>& done);
  // From a callback: wakes the waiters.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // With the loop locked: the server's default source and sink names ("" for none).
  struct Defaults {
    std::string source;
    std::string sink;
  };
  Defaults defaults();

  std::string last_error();

 private:
  void disconnect();
  std::string name_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace velatone::host
