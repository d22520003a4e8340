// Commands given with --ioctl: writes reach the unit's registers and their
// acknowledgement is read back with code 500.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"
#include "tests/controller/trace_records.h"

namespace controller_test {
namespace {

// Runs the whole controller against a scripted Modbus server and judges it from outside, by the
// requests served, the registers, the call trace and the error output. The WriteCommand cases send
// a write and then code 500 in the same run, so that 500 reads back the result of that write. The
// CommandPayload cases send code 500 alone, with each payload form, and look at the bytes traced.
// Every case has its own server and work directory, so no register value or trace carries over.
struct WriteCase {
  const char* name;
  const char* ioctl;
  ServedRequest write;  // as the unit receives it (function 16: the count)
  int reg;
  int value;
  const char* result;  // code 500's out: the command result, little-endian
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

class WriteCommand : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteCommand, ReachesTheUnitAndIsAcknowledged) {
  const WriteCase& c = GetParam();
  ScriptedServer server;
  WorkDir dir;
  const Finished run =
      run_program(dir, host_args(server, {"--cycles", "2", "--ioctl", c.ioctl, "--ioctl", "500",
                                          "--trace", "t.jsonl"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 49u);
  EXPECT_EQ(requests[24], c.write);
  EXPECT_EQ(server.Register(c.reg), c.value);
  const auto commands = calls_named(trace_of(dir, "t.jsonl"), "DeviceIoControl");
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1]["args"][0], 500);
  EXPECT_EQ(commands[1]["out"], c.result);
  EXPECT_NE(run.err.find(std::string("DeviceIoControl 500: result 0, out_used 4, out ") + c.result),
            std::string::npos)
      << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WriteCommand,
    testing::Values(
        WriteCase{"Code100", "100", {1, 6, 3509, 1}, 3509, 1, "00000000"},
        WriteCase{"Code106", "106:u16:25", {1, 6, 3502, 250}, 3502, 250, "00000000"},
        WriteCase{"Code206", "206:u16:3504,600", {1, 6, 3504, 600}, 3504, 600, "01000000"},
        WriteCase{"Code210", "210:u16:3503,7,8", {1, 16, 3503, 2}, 3504, 8, "01000000"},
        WriteCase{"NamedOff", "off", {1, 6, 3509, 0}, 3509, 0, "00000000"},
        WriteCase{"NamedSupplyTemp", "supply-temp 24.56", {1, 6, 3502, 246}, 3502, 246, "00000000"},
        WriteCase{"NamedWrite", "write 3503 7 8", {1, 16, 3503, 2}, 3504, 8, "01000000"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

// One payload form and the hex it must turn into; the code is 500 in each case, so only the form
// differs.
struct PayloadCase {
  const char* name;
  const char* ioctl;
  const char* bytes;  // as the device receives them, in hex
};

void PrintTo(const PayloadCase& c, std::ostream* out) { *out << c.name; }

class CommandPayload : public testing::TestWithParam<PayloadCase> {};

TEST_P(CommandPayload, ReachesTheDeviceAsTheBytesGiven) {
  ScriptedServer server;
  WorkDir dir;
  const Finished run = run_program(
      dir, host_args(server, {"--cycles", "1", "--ioctl", GetParam().ioctl, "--trace", "t.jsonl"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto commands = calls_named(trace_of(dir, "t.jsonl"), "DeviceIoControl");
  // A missing or repeated call must stop the test here, before the first entry is read.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["args"][1], GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, CommandPayload,
    testing::Values(PayloadCase{"None", "500", ""}, PayloadCase{"Hex", "500:hex:0A1b", "0a1b"},
                    PayloadCase{"Text", "500:text:on", "6f6e"},
                    PayloadCase{"Json", "500:json:{\"a\":1}", "7b2261223a317d"},
                    PayloadCase{"Words", "500:u16:3502,1", "ae0d0100"}),
    [](const testing::TestParamInfo<PayloadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace controller_test
