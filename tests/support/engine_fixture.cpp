#include "support/engine_fixture.h"

#include <cstdlib>
#include <sstream>

#include "diagnostics/activity_log.h"
#include "engine/engine.h"

namespace velatone::testing {

void EngineTest::SetUp() { start_engine(with_log); }

void EngineTest::start_engine(bool log) {
  engine::set_machine_probe(&probe);
  setenv("TALLOWMERE_DATA", dir_.path().c_str(), 1);
  engine::setup();
  if (log) diagnostics::setup();
}

void EngineTest::TearDown() {
  diagnostics::reset();
  engine::shutdown();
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

std::vector<Json> EngineTest::log_events(const std::string& ev) const {
  std::vector<Json> out;
  for (auto& line : log_lines())
    if (line["ev"] == ev) out.push_back(line);
  return out;
}

}  // namespace velatone::testing
