/*
 * Guards use of the backend's port by asking, at each check, who listens there now. open() starts
 * a numbered opening; check() and refused() note that number, and lose() closes the gate only if
 * it is still current, so a late result cannot close a newer opening. The mutex covers the state
 * but is released before the owner query and the loss handler run.
 */
#include "core/engine_gate.h"

namespace velatone::host {

EngineGate::EngineGate(std::function<PortOwner(int pid)> owner) : owner_(std::move(owner)) {}

void EngineGate::on_lost(std::function<void(PortOwner)> handler) {
  std::lock_guard lock(mutex_);
  lost_ = std::move(handler);
}

void EngineGate::open(int pid) {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
    pid_ = pid;
    ++generation_;
  }
  opened_.notify_all();
}

void EngineGate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool EngineGate::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

bool EngineGate::check() {
  int pid = 0;
  unsigned generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    pid = pid_;
    generation = generation_;
  }
  PortOwner holder = owner_(pid);  // reads /proc: outside the lock
  if (holder == PortOwner::child) return true;
  lose(generation, holder);
  return false;
}

void EngineGate::refused() {
  unsigned generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    generation = generation_;
  }
  lose(generation, PortOwner::other);
}

void EngineGate::lose(unsigned generation, PortOwner holder) {
  std::function<void(PortOwner)> report;
  {
    std::lock_guard lock(mutex_);
    if (!open_ || generation != generation_) return;  // closed, or opened again meanwhile
    open_ = false;
    report = lost_;
  }
  // The copied handler runs without the lock, so it may call the gate again without deadlock.
  if (report) report(holder);
}

bool EngineGate::wait(const std::function<bool()>& stop, std::chrono::milliseconds poll) {
  for (;;) {
    if (stop && stop()) return false;
    {
      std::unique_lock lock(mutex_);
      // The timeout returns to the top of the loop, so `stop` is asked even when the gate never
      // opens.
      if (!opened_.wait_for(lock, poll, [this] { return open_; })) continue;
    }
    if (stop && stop()) return false;
    if (check()) return true;
  }
}

}  // namespace velatone::host
