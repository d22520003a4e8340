// The controller's messages as a person reads them later: on a terminal and
// in a file with their local time and level, in the journal with a priority
// prefix, and as many as --quiet or --verbose asks for.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"
#include "tests/controller/trace_records.h"

namespace controller_test {
namespace {

// East of UTC by five and a half hours, so the offset shows its minutes.
constexpr const char* kZone = "KVL-5:30";
const std::regex kTimedLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+05:30 (error|warning|info|debug) unit 1: .+)");
const std::regex kJournalLine(R"(<[3467]>unit 1: .+)");

enum class Stderr { Terminal, File, Journal };

struct LogCase {
  const char* name;
  Stderr stderr_is;
  std::vector<std::string> flags;
  const std::regex* every_line;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

void PrintTo(const LogCase& c, std::ostream* out) { *out << c.name; }

// Reads a pseudo-terminal's master side until every slave is closed.
std::string drain(int master) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// Runs the controller for one completed cycle with its standard error where
// the case says, and returns what it wrote there.
std::string messages_of(const LogCase& c, const ScriptedServer& server, const WorkDir& dir) {
  std::vector<std::string> args = host_args(server, {"--cycles", "1"});
  args.insert(args.end(), c.flags.begin(), c.flags.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int err_fd = -1;
  int master = -1;
  if (c.stderr_is == Stderr::Terminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
    err_fd = open(ptsname(master), O_RDWR | O_NOCTTY);
  } else {
    err_fd = open(dir.At("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (err_fd < 0) return "cannot open standard error";
  struct stat status {};
  fstat(err_fd, &status);
  struct stat folder {};
  stat(dir.path().c_str(), &folder);
  // Another stream on the same device names the folder's inode.
  const std::string journal_stream =
      std::to_string(status.st_dev) + ":" +
      std::to_string(c.stderr_is == Stderr::Journal ? status.st_ino : folder.st_ino);

  const pid_t pid = fork();
  if (pid == 0) {
    const int out_fd = open("/dev/null", O_WRONLY);
    if (out_fd < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    setenv("TZ", kZone, 1);
    setenv("JOURNAL_STREAM", journal_stream.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err_fd);
  std::string text;
  if (master >= 0) {
    text = drain(master);
    close(master);
  }
  int exit_status = 0;
  waitpid(pid, &exit_status, 0);
  if (master < 0) text = dir.Read("err");
  if (!WIFEXITED(exit_status) || WEXITSTATUS(exit_status) != 0) text += "\nexit status wrong";
  return text;
}

class LogFormat : public testing::TestWithParam<LogCase> {};

TEST_P(LogFormat, ShowsWhatTheCaseAsks) {
  const LogCase& c = GetParam();
  // The first request is refused: a warning, then a completed cycle.
  ScriptedServer server([](std::size_t index, modbus_mapping_t&) {
    return index == 0 ? Behaviour::Refuse : Behaviour::Answer;
  });
  WorkDir dir;
  // A rule folder, so that no line is about its absence.
  std::filesystem::create_directory(dir.At("ini"));
  const std::string text = messages_of(c, server, dir);
  std::vector<std::string> lines = lines_of(text);
  for (auto& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's line ends
  ASSERT_FALSE(lines.empty()) << text;
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, *c.every_line)) << line;
  for (const auto& wanted : c.present)
    EXPECT_NE(text.find(wanted), std::string::npos) << wanted << "\n" << text;
  for (const auto& unwanted : c.absent)
    EXPECT_EQ(text.find(unwanted), std::string::npos) << unwanted << "\n" << text;
}

const LogCase kLogCases[] = {
    {"Terminal",
     Stderr::Terminal,
     {},
     &kTimedLine,
     {"+05:30 warning unit 1: function 1 at "},
     {" debug ", "cycle 1 done", "device:"}},
    {"FileWithAnotherJournalStream",
     Stderr::File,
     {},
     &kTimedLine,
     {"+05:30 warning unit 1: function 1 at "},
     {" debug ", "cycle 1 done", "device:"}},
    {"Journal",
     Stderr::Journal,
     {},
     &kJournalLine,
     {"<4>unit 1: function 1 at "},
     {"<7>", "cycle 1 done", "device:"}},
    {"JournalQuiet",
     Stderr::Journal,
     {"--quiet"},
     &kJournalLine,
     {"<4>unit 1: function 1 at "},
     {"<6>", "<7>"}},
    {"JournalVerbose",
     Stderr::Journal,
     {"--verbose"},
     &kJournalLine,
     {"<4>unit 1: function 1 at ", "<7>unit 1: cycle 1 done in ",
      "<7>unit 1: function 3 at 3501 count ", "<7>unit 1: device: rvSize is "},
     {}},
    {"TerminalVerbose",
     Stderr::Terminal,
     {"--verbose"},
     &kTimedLine,
     {"+05:30 debug unit 1: function 3 at 3501 count ", "+05:30 debug unit 1: cycle 1 done in "},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LogFormat, testing::ValuesIn(kLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace controller_test
