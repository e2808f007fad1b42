/*
 * Turns PulseAudio's callbacks into blocking calls on one context that is built when first needed.
 * context() answers the ready context or connects a new one; callers start an operation on it and
 * hand it to wait(), which sleeps until a callback signals. Sleeping releases the loop's lock, so
 * other threads and callbacks can change state meanwhile, and each condition is checked again
 * after waking. None of the waiting methods may run on the loop's own thread, which would then
 * wait for itself.
 */
#include "recording/linux/pulse_connection.h"

namespace velatone::host {

namespace {

void on_context_state(pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); }

}  // namespace

PulseConnection::PulseConnection(std::string client_name) : name_(std::move(client_name)) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) throw PulseError("cannot create the sound server's main loop");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    // The destructor does not run when the constructor throws, so the loop is freed here.
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    throw PulseError("cannot start the sound server's main loop");
  }
}

PulseConnection::~PulseConnection() {
  {
    Lock lock(*this);
    disconnect();
  }
  // The lock must be released by now: stopping joins the loop's thread, which needs the lock to
  // finish.
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseConnection::disconnect() {
  if (!context_) return;
  // Removed first, so that the state change caused by disconnecting does not call back.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

std::string PulseConnection::last_error() {
  return context_ ? pa_strerror(pa_context_errno(context_)) : "not connected";
}

pa_context* PulseConnection::context() {
  if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
  // A context that failed or was ended cannot be connected again, so it is replaced by a new one.
  disconnect();
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name_.c_str());
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), name_.c_str(), props);
  pa_proplist_free(props);
  if (!context_) throw PulseError("cannot create a sound server context");
  pa_context_set_state_callback(context_, on_context_state, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // Read before disconnect(), which clears context_ and would turn the reason into "not
    // connected".
    std::string error = last_error();
    disconnect();
    throw PulseError("cannot reach the sound server: " + error);
  }
  for (;;) {
    pa_context_state_t state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) return context_;
    if (!PA_CONTEXT_IS_GOOD(state)) {
      std::string error = last_error();
      disconnect();
      throw PulseError("cannot reach the sound server: " + error);
    }
    pa_threaded_mainloop_wait(loop_);
  }
}

bool PulseConnection::wait(pa_operation* op) {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
      // Cancelling keeps the callback from running later, when the caller's data on the stack is
      // gone.
      pa_operation_cancel(op);
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

void PulseConnection::wait_until(const std::function<bool()>& done) {
  while (!done()) pa_threaded_mainloop_wait(loop_);
}

PulseConnection::Defaults PulseConnection::defaults() {
  // The callback writes here from the loop's thread; wait() returns after the operation has ended
  // or been cancelled, so a local is enough.
  struct Data {
    PulseConnection* self;
    Defaults defaults;
  } data{this, {}};
  auto cb = [](pa_context*, const pa_server_info* info, void* p) {
    auto* d = static_cast<Data*>(p);
    if (info) {
      d->defaults.source = info->default_source_name ? info->default_source_name : "";
      d->defaults.sink = info->default_sink_name ? info->default_sink_name : "";
    }
    d->self->signal();
  };
  pa_context* c = context();
  if (!wait(pa_context_get_server_info(c, cb, &data))) throw PulseError("the sound server did not answer: " + last_error());
  return data.defaults;
}

}  // namespace velatone::host
