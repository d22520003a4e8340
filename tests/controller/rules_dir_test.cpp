// The folder of the rule files: --rules-dir or the units file's "rules_dir"
// is where the devices find ini/, while every other file named stays
// relative to the folder the program started in.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/controller/program_run.h"
#include "tests/controller/scripted_server.h"
#include "tests/controller/trace_records.h"

namespace controller_test {
namespace {

// Both tests look for this text on standard error to tell whether the rule file was found. It
// names ./ini/ even when the file lies in r/ini/, as the device's own path does not change.
constexpr const char* kParsed = "parse ini/yaml filename:./ini/unicom/kivrel.yaml";

struct RulesCase {
  const char* name;
  std::vector<std::string> args;  // {PORT} stands for the server's port
  const char* units_file;         // nullptr: none
};

void PrintTo(const RulesCase& c, std::ostream* out) { *out << c.name; }

std::string with_port(std::string text, int port) {
  const std::string mark = "{PORT}";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
    text.replace(at, mark.size(), std::to_string(port));
  return text;
}

class RulesDir : public testing::TestWithParam<RulesCase> {};

TEST_P(RulesDir, IsWhereTheDeviceFindsItsRuleFile) {
  const RulesCase& c = GetParam();
  ScriptedServer server;
  WorkDir dir;
  dir.Write("c.json", "{\"appSetting\": {\"b_mode\": 1}}");
  dir.Write("r/ini/unicom/kivrel.yaml", "AI:\n");
  if (c.units_file != nullptr) dir.Write("u.json", with_port(c.units_file, server.port()));
  std::vector<std::string> args = {KIVREL_HOST_PATH, "--cycles", "1",        "--interval", "0",
                                   "--trace",        "t.jsonl",  "--verbose"};
  for (const auto& arg : c.args) args.push_back(with_port(arg, server.port()));
  const Finished run = run_program(dir, args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(kParsed), std::string::npos) << run.err;
  EXPECT_TRUE(dir.Has("s.json"));
  EXPECT_TRUE(dir.Has("t.jsonl"));
}

// OptionBeforeUnitsFile names a folder that does not exist in its units file, so the run succeeds
// only if --rules-dir wins. The raw strings are interrupted to let the compiler join in the
// plug-in path, which is a macro.
const RulesCase kRulesCases[] = {
    {"Option",
     {"--rules-dir", "r", "--tcp", "127.0.0.1:{PORT}", "--plugin", KIVREL_PLUGIN_PATH, "--config",
      "c.json", "--snapshot", "s.json"},
     nullptr},
    {"UnitsFile",
     {"--units", "u.json"},
     R"({"rules_dir": "r", "units": [{"tcp": "127.0.0.1:{PORT}", "config": "c.json",
         "snapshot": "s.json", "plugin": ")" KIVREL_PLUGIN_PATH R"("}]})"},
    {"OptionBeforeUnitsFile",
     {"--units", "u.json", "--rules-dir", "r"},
     R"({"rules_dir": "missing", "units": [{"tcp": "127.0.0.1:{PORT}", "config": "c.json",
         "snapshot": "s.json", "plugin": ")" KIVREL_PLUGIN_PATH R"("}]})"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RulesDir, testing::ValuesIn(kRulesCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the cases above: the same rule file in r, but no option, so it must stay
// unread while the run still succeeds.
TEST(RulesDir, IsNotWhereTheDeviceLooksWithoutTheOption) {
  ScriptedServer server;
  WorkDir dir;
  dir.Write("c.json", "{\"appSetting\": {\"b_mode\": 1}}");
  dir.Write("r/ini/unicom/kivrel.yaml", "AI:\n");
  const Finished run =
      run_program(dir, host_args(server, {"--cycles", "1", "--config", "c.json", "--verbose"}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find(kParsed), std::string::npos) << run.err;
}

}  // namespace
}  // namespace controller_test
