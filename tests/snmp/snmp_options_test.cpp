// Where the subagent finds the master agent: --snmp with or without its
// socket, and the units file's "snmp" object, which the flag overrides.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "controller/command_line.h"
#include "controller/snmp/snmp_options.h"
#include "controller/unit_config.h"
#include "tests/simulator/process.h"

namespace controller {
namespace {

// An empty optional in socket means that SNMP stays off, which is not the same as the standard
// socket.
struct SocketCase {
  const char* name;
  std::vector<std::string> args;  // after the program
  std::string units_file;         // its text; empty: no units file
  std::optional<std::string> socket;
};

void PrintTo(const SocketCase& c, std::ostream* out) { *out << c.name; }

class MasterAgentSocket : public ::testing::TestWithParam<SocketCase> {};

// Runs the whole way from the argument list to the run's units, so the command line and the units
// file are judged together.
TEST_P(MasterAgentSocket, IsTheFlagsElseTheUnitsFilesElseNone) {
  const SocketCase& c = GetParam();
  sim_test::TemporaryDirectory dir;
  std::vector<std::string> args{"kivrel-host"};
  for (const auto& arg : c.args) args.push_back(arg);
  if (!c.units_file.empty()) {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the file is read.
    std::ofstream(dir.path() + "/u.json") << c.units_file;
    args.insert(args.end(), {"--units", dir.path() + "/u.json"});
  }
  // Filled after args is complete: the pointers lead into its strings, and a later push_back could
  // move them.
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  const CommandLine command = parse_command_line(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(run_units_of(command.run, "kivrel.so").snmp, c.socket);
}

// Has to stay above kSockets, which copies it while the file's variables are initialised in order.
const std::string kDefault = snmp::kDefaultAgentxSocket;
// A member without its braces; each case adds them, with or without an "snmp" object in front.
constexpr const char* kUnits = R"("units": [{"tcp": "127.0.0.1:9"}])";

const SocketCase kSockets[] = {
    // clang-format off
    {"NoFlag", {"--tcp", "127.0.0.1:9"}, "", std::nullopt},
    {"FlagAlone", {"--tcp", "127.0.0.1:9", "--snmp"}, "", kDefault},
    {"FlagBeforeAnotherOption", {"--snmp", "--tcp", "127.0.0.1:9"}, "", kDefault},
    {"FlagWithSocket", {"--snmp", "/run/snmp/agentx", "--tcp", "127.0.0.1:9"}, "", "/run/snmp/agentx"},
    // clang-format on
    {"FlagWithTcpSocket",
     {"--tcp", "127.0.0.1:9", "--snmp=tcp:127.0.0.1:705"},
     "",
     "tcp:127.0.0.1:705"},
    {"UnitsFileWithoutSnmp", {}, std::string("{") + kUnits + "}", std::nullopt},
    {"UnitsFileStandardSocket", {}, std::string(R"({"snmp": {}, )") + kUnits + "}", kDefault},
    {"UnitsFileSocket",
     {},
     std::string(R"({"snmp": {"agentx": "/srv/agentx"}, )") + kUnits + "}",
     "/srv/agentx"},
    {"FlagOverUnitsFile",
     {"--snmp", "/run/agentx"},
     std::string(R"({"snmp": {"agentx": "/srv/agentx"}, )") + kUnits + "}",
     "/run/agentx"},
};

INSTANTIATE_TEST_SUITE_P(Sockets, MasterAgentSocket, ::testing::ValuesIn(kSockets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace controller
