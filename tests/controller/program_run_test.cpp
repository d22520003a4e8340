// The harness that runs the controller: what a run reports is its own, even
// when it is killed before the program gets to start.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/controller/program_run.h"

namespace controller_test {
namespace {

using namespace std::chrono_literals;

TEST(Running, KilledAtOnceLeavesNoOutputOfTheRunBefore) {
  WorkDir dir;
  {
    Running before(dir, {"/bin/sh", "-c", "echo before >&2; echo before"});
    ASSERT_EQ(before.Wait().err, "before\n");
  }
  Running program(dir, {"/bin/sleep", "30"});
  EXPECT_FALSE(program.WaitForError("before", 1ms));
  program.Signal(SIGKILL);
  const Finished killed = program.Wait();
  EXPECT_EQ(killed.out, "");
  EXPECT_EQ(killed.err, "");
}

}  // namespace
}  // namespace controller_test
