// A test fixture that runs the engine on a fresh temporary data folder, with
// the activity log writing into it, and fixed machine figures.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/store/environment.h"
#include "support/temp_dir.h"

namespace velatone::testing {

// Machine figures a test sets.
struct FakeProbe : engine::MachineProbe {
  double ram = 16.0;
  double free = 100.0;
  std::string cpu = "Test CPU";
  double ram_gb() override { return ram; }
  double free_gb(const std::filesystem::path&) override { return free; }
  std::string chip() override { return cpu; }
};

class EngineTest : public ::testing::Test {
 protected:
  // Sets TALLOWMERE_DATA to a fresh folder and runs engine set-up; the
  // activity log is set up too unless `with_log` is false.
  void SetUp() override;
  void TearDown() override;
  void start_engine(bool with_log = true);

  const std::filesystem::path& data() const { return dir_.path(); }
  // The lines of "engine.log", parsed.
  std::vector<Json> log_lines() const;
  // Those of them whose event is `ev`.
  std::vector<Json> log_events(const std::string& ev) const;

  // Replaces the transcription job with one that only notes the session ids.
  void note_jobs();
  // The ids noted so far, once no listed session waits or runs any more.
  std::vector<std::string> noted_jobs();

  FakeProbe probe;
  bool with_log = true;

 private:
  TempDir dir_;
  struct Noted {
    std::mutex m;
    std::vector<std::string> ids;
  };
  std::shared_ptr<Noted> noted_ = std::make_shared<Noted>();
};

}  // namespace velatone::testing
