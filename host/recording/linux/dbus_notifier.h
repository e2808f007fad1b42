// Notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). The call is made
// asynchronously: post() never waits for the service, so a silent service
// cannot hold anyone up; nothing is shown where no service runs.
#pragma once

#include <functional>

#include "recording/microphone.h"

namespace velatone::host {

class DbusNotifier : public Notifier {
 public:
  // `run_on_main` queues a task on the thread that runs the GLib main loop,
  // where the service's answer is taken in; empty: the call is made on the
  // calling thread and answered in its thread-default main context.
  explicit DbusNotifier(std::function<void(std::function<void()>)> run_on_main = {});
  void post(const std::string& title, const std::string& body) override;

 private:
  std::function<void(std::function<void()>)> run_on_main_;
};

}  // namespace velatone::host
