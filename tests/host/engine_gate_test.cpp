#include "core/engine_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace velatone::host {
namespace {

using namespace std::chrono_literals;

// The gate passes only while open and while the port's listener is the
// child's; a listener that changed closes it and is reported once.
TEST(EngineGate, PassesOnlyOurCheckedChild) {
  struct Case {
    const char* name;
    PortOwner holder;
    bool passes;
    std::vector<PortOwner> reported;
  };
  const std::vector<Case> cases = {
      {"our child", PortOwner::child, true, {}},
      {"another program", PortOwner::other, false, {PortOwner::other}},
      {"nothing", PortOwner::none, false, {PortOwner::none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> asked;
    EngineGate gate([&](int pid) {
      asked.push_back(pid);
      return c.holder;
    });
    std::vector<PortOwner> reported;
    gate.on_lost([&](PortOwner h) { reported.push_back(h); });
    EXPECT_FALSE(gate.check());  // closed: nothing is asked
    EXPECT_TRUE(asked.empty());
    gate.open(42);
    EXPECT_EQ(gate.check(), c.passes);
    EXPECT_EQ(gate.check(), c.passes);
    EXPECT_EQ(gate.is_open(), c.passes);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(asked.front(), 42);
  }
}

// A refused connection closes the gate and is reported as another program;
// a report about an earlier opening is dropped.
TEST(EngineGate, RefusedClosesTheOpeningItCameFrom) {
  EngineGate gate([](int) { return PortOwner::child; });
  std::vector<PortOwner> reported;
  gate.on_lost([&](PortOwner h) { reported.push_back(h); });
  gate.refused();  // closed already: nothing to report
  gate.open(1);
  gate.refused();
  gate.refused();
  EXPECT_FALSE(gate.is_open());
  EXPECT_EQ(reported, std::vector<PortOwner>{PortOwner::other});
  gate.close();
  gate.open(2);
  EXPECT_TRUE(gate.check());
}

// wait() holds a sender until the gate opens with our child, and lets it go
// when it is told to stop.
TEST(EngineGate, WaitEndsOnOpeningOrStop) {
  std::atomic<PortOwner> holder{PortOwner::other};
  EngineGate gate([&](int) { return holder.load(); });
  std::atomic<bool> stop{false}, done{false}, passed{false};
  std::atomic<int> polls{0};
  std::thread sender([&] {
    passed = gate.wait([&] { return ++polls, stop.load(); }, 5ms);
    done = true;
  });
  ASSERT_TRUE(testing::wait_until([&] { return polls >= 3; }));
  gate.open(7);  // another program holds the port: the check fails, the gate closes
  int before = polls;
  ASSERT_TRUE(testing::wait_until([&] { return polls >= before + 3 && !gate.is_open(); }));
  EXPECT_FALSE(done.load());
  holder = PortOwner::child;
  gate.open(7);
  ASSERT_TRUE(testing::wait_until([&] { return done.load(); }));
  sender.join();
  EXPECT_TRUE(passed.load());

  gate.close();
  done = false;
  std::thread stopped([&] {
    passed = gate.wait([&] { return stop.load(); }, 5ms);
    done = true;
  });
  stop = true;
  ASSERT_TRUE(testing::wait_until([&] { return done.load(); }));
  stopped.join();
  EXPECT_FALSE(passed.load());
}

}  // namespace
}  // namespace velatone::host
