// The usual options of a command-line program, the same on both programs.

#include <gtest/gtest.h>

#include <string>

#include "command_output.h"

namespace {

// Runs both programs through the shell with their help and version options and checks that each
// exits with 0 and begins its standard output with the expected text. Each row of kConventions
// becomes one test, named after its first field.
struct ConventionCase {
  const char* name;
  std::string command;
  std::string begins;  // what standard output begins with
};

void PrintTo(const ConventionCase& c, std::ostream* out) { *out << c.name; }

class Convention : public testing::TestWithParam<ConventionCase> {};

TEST_P(Convention, PrintsAndSucceeds) {
  const ConventionCase& c = GetParam();
  // Standard error is thrown away, so a usage text printed there leaves the output empty and fails
  // the test.
  const CommandOutput printed = output_of(c.command + " 2>/dev/null");
  EXPECT_EQ(printed.status, 0) << c.command;
  // Compares the beginning only, and substr accepts output shorter than that. The version rows
  // include the newline, so nothing may follow the version on its line.
  EXPECT_EQ(printed.text.substr(0, c.begins.size()), c.begins) << printed.text;
}

// The quotes keep a path with spaces one shell word. Both strings must be defined above the table
// that is built from them.
const std::string kHost = std::string("'") + KIVREL_HOST_PATH + "'";
const std::string kSim = std::string("'") + KIVREL_SIM_PATH + "'";

const ConventionCase kConventions[] = {
    {"HostShortHelp", kHost + " -h", "Usage: kivrel-host "},
    {"HostHelp", kHost + " --help", "Usage: kivrel-host "},
    {"HostShortVersion", kHost + " -V", "kivrel-host " KIVREL_VERSION "\n"},
    {"HostVersion", kHost + " --version", "kivrel-host " KIVREL_VERSION "\n"},
    {"HostHistoryHelp", kHost + " history --help", "Usage: kivrel-host history "},
    {"HostHistoryShortHelp", kHost + " history -h", "Usage: kivrel-host history "},
    {"HostCtlHelp", kHost + " ctl --help", "Usage: kivrel-host ctl "},
    {"HostReplayHelp", kHost + " replay --help", "Usage: kivrel-host replay "},
    {"HostValuesHelp", kHost + " values --help", "Usage: kivrel-host values "},
    {"HostValuesShortHelp", kHost + " values -h", "Usage: kivrel-host values "},
    {"SimShortHelp", kSim + " -h", "Usage: kivrel-sim "},
    {"SimHelp", kSim + " --help", "Usage: kivrel-sim "},
    {"SimShortVersion", kSim + " -V", "kivrel-sim " KIVREL_VERSION "\n"},
    {"SimVersion", kSim + " --version", "kivrel-sim " KIVREL_VERSION "\n"},
};

INSTANTIATE_TEST_SUITE_P(Options, Convention, testing::ValuesIn(kConventions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
