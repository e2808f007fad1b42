// Whether the host may talk to the backend's port: open only while the
// window shows a page of our own backend child, checked; every use checks
// again that the port's listener is still the child's. The bridge, part
// uploads and re-sends all pass here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "core/readiness.h"

namespace velatone::host {

class EngineGate {
 public:
  // `owner` tells who listens on the backend's port for the child `pid`.
  explicit EngineGate(std::function<PortOwner(int pid)> owner);

  // Calls `handler` (on the thread that found it) with what holds the port
  // when a check closes the gate: another program, or nothing.
  void on_lost(std::function<void(PortOwner holder)> handler);

  // The page of the checked child `pid` is shown: the gate opens.
  void open(int pid);
  // Nothing may be sent until the next open().
  void close();
  bool is_open() const;

  // Any thread: true when the gate is open and the port's listener is still
  // the child's; otherwise false, and a listener that changed closes the
  // gate and is reported.
  bool check();
  // A connection to the port reached a server that is not ours: the gate
  // closes and it is reported as another program.
  void refused();

  // Blocks until check() passes (true) or `stop` holds (false); `stop` is
  // asked at least every `poll`.
  bool wait(const std::function<bool()>& stop,
            std::chrono::milliseconds poll = std::chrono::milliseconds(100));

 private:
  // Closes the gate opened as `generation`, if it still is, and reports.
  void lose(unsigned generation, PortOwner holder);

  std::function<PortOwner(int)> owner_;
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  std::function<void(PortOwner)> lost_;
  bool open_ = false;
  int pid_ = 0;
  unsigned generation_ = 0;  // counts openings
};

}  // namespace velatone::host
