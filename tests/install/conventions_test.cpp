// The usual options of a command-line program, the same on both programs.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace {

struct Printed {
  int status = -1;
  std::string out;
};

Printed run(const std::string& command) {
  Printed printed;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return printed;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    printed.out.append(buffer, got);
  const int status = pclose(pipe);
  printed.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return printed;
}

struct ConventionCase {
  const char* name;
  std::string command;
  std::string begins;  // what standard output begins with
};

void PrintTo(const ConventionCase& c, std::ostream* out) { *out << c.name; }

class Convention : public testing::TestWithParam<ConventionCase> {};

TEST_P(Convention, PrintsAndSucceeds) {
  const ConventionCase& c = GetParam();
  const Printed printed = run(c.command);
  EXPECT_EQ(printed.status, 0) << c.command;
  EXPECT_EQ(printed.out.substr(0, c.begins.size()), c.begins) << printed.out;
}

const std::string kHost = std::string("'") + KIVREL_HOST_PATH + "'";
const std::string kSim = std::string("'") + KIVREL_SIM_PATH + "'";

const ConventionCase kConventions[] = {
    {"HostShortHelp", kHost + " -h", "Usage: kivrel-host "},
    {"HostHelp", kHost + " --help", "Usage: kivrel-host "},
    {"HostShortVersion", kHost + " -V", "kivrel-host " KIVREL_VERSION "\n"},
    {"HostVersion", kHost + " --version", "kivrel-host " KIVREL_VERSION "\n"},
    {"HostHistoryHelp", kHost + " history --help", "Usage: kivrel-host history "},
    {"HostHistoryShortHelp", kHost + " history -h", "Usage: kivrel-host history "},
    {"SimShortHelp", kSim + " -h", "Usage: kivrel-sim "},
    {"SimHelp", kSim + " --help", "Usage: kivrel-sim "},
    {"SimShortVersion", kSim + " -V", "kivrel-sim " KIVREL_VERSION "\n"},
    {"SimVersion", kSim + " --version", "kivrel-sim " KIVREL_VERSION "\n"},
};

INSTANTIATE_TEST_SUITE_P(Options, Convention, testing::ValuesIn(kConventions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
