// The refusal log's limit: one line per reason a minute, with the count of
// refusals since that reason's previous line.
#include "app/refusal_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace velatone::app {
namespace {

using namespace std::chrono_literals;

TEST(RefusalLog, OneLinePerReasonAMinuteWithTheCountSinceTheLast) {
  struct Step {
    std::chrono::milliseconds at;  // since the start
    std::string reason;
    std::optional<long long> line;  // the count written, none for no line
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string a = "the connection comes from another local user";
  const std::string b = "the owner of the connection cannot be told";
  const std::vector<Case> cases = {
      {"the first refusal is written at once", {{0ms, a, 1}}},
      {"refusals within the minute are kept back, the next one after it carries them",
       {{0ms, a, 1}, {1ms, a, std::nullopt}, {30s, a, std::nullopt}, {59999ms, a, std::nullopt}, {60s, a, 4}}},
      {"the minute counts from the last line, not from the first refusal",
       {{0ms, a, 1}, {60s, a, 1}, {61s, a, std::nullopt}, {119s, a, std::nullopt}, {120s, a, 3}}},
      {"a refusal long after the last line carries only itself", {{0ms, a, 1}, {3600s, a, 1}}},
      {"each reason has its own minute",
       {{0ms, a, 1}, {1s, b, 1}, {2s, a, std::nullopt}, {3s, b, std::nullopt}, {60s, a, 2}, {61s, b, 2}}},
  };
  for (const Case& c : cases) {
    RefusalLog::Clock::time_point start{}, now = start;
    RefusalLog log([&] { return now; });
    for (size_t i = 0; i < c.steps.size(); ++i) {
      now = start + c.steps[i].at;
      EXPECT_EQ(log.count(c.steps[i].reason), c.steps[i].line) << c.name << ", step " << i;
    }
  }
}

// Counts kept back are taken once their reason's minute is over, without a
// later refusal, and all of them at the end.
TEST(RefusalLog, KeptBackCountsAreTakenWhenTheirMinuteIsOver) {
  using Due = std::vector<std::pair<std::string, long long>>;
  const std::string a = "the connection comes from another local user";
  const std::string b = "the owner of the connection cannot be told";
  RefusalLog::Clock::time_point start{}, now = start;
  RefusalLog log([&] { return now; });
  EXPECT_EQ(log.take_due(), Due{});
  log.count(a);  // written at once
  log.count(a);
  log.count(a);
  now = start + 10s;
  log.count(b);  // written at once
  log.count(b);
  now = start + 59s;
  EXPECT_EQ(log.take_due(), Due{});
  now = start + 60s;
  EXPECT_EQ(log.take_due(), (Due{{a, 2}}));
  EXPECT_EQ(log.take_due(), Due{});
  // The line taken starts a's minute again.
  log.count(a);
  now = start + 70s;
  EXPECT_EQ(log.take_due(), (Due{{b, 1}}));
  EXPECT_EQ(log.count(a), std::nullopt);
  EXPECT_EQ(log.take_due(true), (Due{{a, 2}}));
  EXPECT_EQ(log.take_due(true), Due{});
}

}  // namespace
}  // namespace velatone::app
