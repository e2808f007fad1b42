// Test doubles of the application's hooks, and a reader of the host log.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/app.h"

namespace velatone::host {

// Records nothing; counts the re-sends of stored parts.
class FakeRecording : public RecordingControl {
 public:
  bool recording = false;
  double seconds = 0;  // elapsed() while recording
  std::optional<std::string> problem;  // write_problem() while recording
  int starts = 0, stops = 0;
  std::atomic<int> retries{0};
  bool active() const override { return recording; }
  double elapsed() const override { return recording ? seconds : 0; }
  std::optional<std::string> write_problem() const override { return recording ? problem : std::nullopt; }
  void start(const StartOptions&) override { ++starts; }
  void stop() override { ++stops; }
  void keep() override {}
  void mic_info() override {}
  void mic_volume(float) override {}
  void retry_stored_parts() override { ++retries; }
};

// Every line of logs/"native.log" once the queued lines are written; empty
// when there is no file.
std::vector<Json> native_log_lines(const std::filesystem::path& logs);

}  // namespace velatone::host
