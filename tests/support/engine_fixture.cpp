/*
 * Runs the engine on the fixture's temporary folder and reads back what it did, either from the
 * parsed log file or from a list of session ids. A replacement job fills that list on the engine's
 * worker thread while the test thread reads it, so both sides take its mutex.
 */
#include "support/engine_fixture.h"

#include <cstdlib>
#include <sstream>
#include <thread>

#include "diagnostics/activity_log.h"
#include "engine/store/engine.h"
#include "engine/store/jobs.h"
#include "engine/store/progress.h"
#include "engine/store/sessions.h"
#include "support/wait.h"

namespace velatone::testing {

void EngineTest::SetUp() { start_engine(with_log); }

void EngineTest::start_engine(bool log) {
  // The probe and the data folder must be in place before setup() runs.
  engine::set_machine_probe(&probe);
  setenv("TALLOWMERE_DATA", dir_.path().c_str(), 1);
  engine::setup();
  if (log) diagnostics::setup();
}

void EngineTest::TearDown() {
  diagnostics::reset();
  engine::shutdown();
  // The probe is a member of this fixture, so the engine must not keep its address past the test.
  engine::set_machine_probe(nullptr);
  unsetenv("TALLOWMERE_DATA");
}

std::vector<Json> EngineTest::log_lines() const {
  std::vector<Json> out;
  std::filesystem::path file = dir_.path() / "logs" / "engine.log";
  if (!std::filesystem::exists(file)) return out;
  std::istringstream in(read_text(file));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

void EngineTest::note_jobs() {
  // The job holds its own share of the list instead of `this`, so a late call still has a live
  // list to write to.
  engine::set_process_job([noted = noted_](const std::string& sid, const Json&) {
    std::lock_guard lock(noted->m);
    noted->ids.push_back(sid);
  });
}

std::vector<std::string> EngineTest::noted_jobs() {
  auto busy = [] {
    for (const Json& s : engine::list_sessions())
      if (!engine::get_progress(s["id"]).is_null()) return true;
    return false;
  };
  // The worker notes a job on its own thread: wait for every job to settle.
  testing::wait_until([&] { return !busy(); });
  // Locked only after the wait: a job needs this mutex to note its id, and could not finish if it
  // were held.
  std::lock_guard lock(noted_->m);
  return noted_->ids;
}

std::vector<Json> EngineTest::log_events(const std::string& ev) const {
  std::vector<Json> out;
  for (auto& line : log_lines())
    if (line["ev"] == ev) out.push_back(line);
  return out;
}

}  // namespace velatone::testing
