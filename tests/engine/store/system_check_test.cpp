/*
 * Checks the figures and the level the engine reports for a machine's memory and disk. Two tests
 * hand the values straight to system_check_for, one goes through system_check with the fixture's
 * probe, and the last reads the real machine.
 */
#include <gtest/gtest.h>

#include "engine/store/environment.h"
#include "support/engine_fixture.h"

namespace velatone::engine {
namespace {

TEST(SystemCheck, LevelsAndFigures) {
  constexpr double GIB = 1.0;
  // Halves round to even: 16.5 GB shows as 16 and 0.25 as 0.2. Short disk outranks short memory,
  // so 4 GB of RAM with 1.0 free is low_disk. The hours fit about 8.9 per GB above the first 0.5:
  // 1.5 * 8.9 = 13.35 gives 13.
  struct Case {
    double ram, free;
    const char* level;
    int ram_gb;
    double free_gb;
    int hours;
  } cases[] = {
      {16, 0.4, "no_disk", 16, 0.4, 0},
      {16, 0.5, "low_disk", 16, 0.5, 0},
      {16, 2.0, "ok", 16, 2.0, 13},
      {16, 10.0, "ok", 16, 10.0, 85},
      {8, 100.0, "low_memory", 8, 100.0, 886},
      {15.5, 100.0, "ok", 16, 100.0, 886},
      {16.5, 100.0, "ok", 16, 100.0, 886},
      {8.5, 100.0, "low_memory", 8, 100.0, 886},
      {16, 0.25, "no_disk", 16, 0.2, 0},
      {16, 0.35, "no_disk", 16, 0.3, 0},
      {4, 1.0 * GIB, "low_disk", 4, 1.0, 4},
  };
  for (const auto& c : cases) {
    Json r = system_check_for(c.ram, c.free, "  Test CPU \n");
    EXPECT_EQ(r["level"], c.level) << c.ram << " " << c.free;
    EXPECT_EQ(r["ram_gb"], c.ram_gb) << c.ram;
    EXPECT_DOUBLE_EQ(r["free_gb"].get<double>(), c.free_gb) << c.free;
    EXPECT_EQ(r["record_hours_free"], c.hours) << c.free;
    EXPECT_EQ(r["chip"], "Test CPU");
  }
}

TEST(SystemCheck, KeyOrder) {
  Json r = system_check_for(16, 10, "x");
  std::vector<std::string> keys;
  // Fails if Json sorts its keys: free_gb would then come second.
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"chip", "ram_gb", "free_gb", "record_hours_free", "ram_min_gb",
                                            "ram_recommended_gb", "level"}));
  EXPECT_EQ(r["ram_min_gb"], 8);
  EXPECT_EQ(r["ram_recommended_gb"], 16);
}

class SystemCheckOnMachine : public testing::EngineTest {};

TEST_F(SystemCheckOnMachine, UsesTheProbeAndCreatesData) {
  probe.free = 1.0;
  // Removed first, so the directory found below must come from system_check itself.
  std::filesystem::remove_all(data());
  Json r = system_check();
  EXPECT_TRUE(std::filesystem::is_directory(data()));
  EXPECT_EQ(r["level"], "low_disk");
  EXPECT_EQ(r["chip"], "Test CPU");
}

TEST(RealMachine, ReportsPlausibleFigures) {
  // With no probe installed, machine_probe() must still answer; the bounds are loose because the
  // host varies.
  set_machine_probe(nullptr);
  EXPECT_GT(machine_probe().ram_gb(), 0.1);
  EXPECT_GE(machine_probe().free_gb("/"), 0.0);
  machine_probe().chip();  // readable; may be empty on some machines
}

}  // namespace
}  // namespace velatone::engine
