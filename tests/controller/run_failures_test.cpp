// A run that cannot go on stops with exit status 1 and says why: a line that
// cannot be opened in time with --cycles, a snapshot that cannot be written.
// What a crashed run left beside its files is removed at the start, and a
// missing rule folder is pointed out.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"
#include "tests/controller/trace_records.h"

namespace controller_test {
namespace {

TEST(RunFailure, ASerialDeviceThatIsNotThereStopsARunWithCycles) {
  WorkDir dir;
  const Finished run =
      run_program(dir, {KIVREL_HOST_PATH, "--plugin", KIVREL_PLUGIN_PATH, "--rtu",
                        dir.At("no-such-port"), "--cycles", "1", "--connect-timeout", "0.5"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("line " + dir.At("no-such-port") + ": cannot connect for 0.5 s: "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; stopping"), std::string::npos) << run.err;
}

TEST(RunFailure, ASnapshotThatCannotBeWrittenStopsTheRun) {
  ScriptedServer server;
  WorkDir dir;
  const Finished run =
      run_program(dir, host_args(server, {"--cycles", "3", "--snapshot", "missing/s.json",
                                          "--history", "h.db", "--verbose"}));
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string failure = "unit 1: snapshot: cannot write " + dir.At("missing/s.json");
  const auto said = run.err.find(failure);
  EXPECT_NE(said, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(failure, said + 1), std::string::npos) << "said twice: " << run.err;
  // The history, written before the snapshot, holds each cycle reported done.
  std::size_t done = 0;
  for (const auto& line : controller_test::lines_of(run.err))
    done += line.find(" done in ") != std::string::npos ? 1 : 0;
  EXPECT_GE(history_records(dir, "h.db", "block").size(), done) << run.err;
}

// The id of a process that has ended.
pid_t ended_process() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(Start, RemovesTheTemporaryFilesOfARunThatEnded) {
  ScriptedServer server;
  WorkDir dir;
  const std::string left = "s.json.tmp." + std::to_string(ended_process()) + ".0";
  const std::string in_use = "s.json.tmp." + std::to_string(getpid()) + ".0";
  dir.Write(left, "{");
  dir.Write(in_use, "{");
  dir.Write("s.json.other", "{");
  const Finished run =
      run_program(dir, host_args(server, {"--cycles", "1", "--snapshot", "s.json"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(dir.Has(left));
  EXPECT_TRUE(dir.Has(in_use));
  EXPECT_TRUE(dir.Has("s.json.other"));
  EXPECT_NE(run.err.find("removed " + dir.At(left)), std::string::npos) << run.err;
}

TEST(Start, SaysWhenThereIsNoRuleFolder) {
  const std::string warning = "no ini/ folder under the working directory";
  ScriptedServer server;
  WorkDir without;
  const Finished bare = run_program(without, host_args(server, {"--cycles", "1"}));
  ASSERT_EQ(bare.status, 0) << bare.err;
  EXPECT_NE(bare.err.find(warning), std::string::npos) << bare.err;
  WorkDir with;
  std::filesystem::create_directory(with.At("ini"));
  const Finished ruled = run_program(with, host_args(server, {"--cycles", "1"}));
  ASSERT_EQ(ruled.status, 0) << ruled.err;
  EXPECT_EQ(ruled.err.find(warning), std::string::npos) << ruled.err;
}

}  // namespace
}  // namespace controller_test
