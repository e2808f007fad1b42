#include "common/process.h"

#include <gtest/gtest.h>

namespace velatone {
namespace {

TEST(Process, CapturesBothStreamsAndStatus) {
  ProcessResult r = run_process({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
}

TEST(Process, ArgumentsAreNeverShellText) {
  ProcessResult r = run_process({"printf", "%s", "$(echo no); rm -rf /nothing"});
  EXPECT_EQ(r.out, "$(echo no); rm -rf /nothing");
}

TEST(Process, LargeOutputOnBothPipesDoesNotBlock) {
  ProcessResult r = run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  EXPECT_EQ(r.out.size(), 300000u);
  EXPECT_EQ(r.err.size(), 300000u);
}

TEST(Process, StdinIsEmptyAndSignalsAreNegative) {
  EXPECT_EQ(run_process({"cat"}).out, "");
  EXPECT_EQ(run_process({"sh", "-c", "kill -9 $$"}).status, -9);
}

TEST(Process, MissingProgramCannotStart) {
  EXPECT_THROW(run_process({"velatone-no-such-program"}), ProcessStartError);
}

}  // namespace
}  // namespace velatone
