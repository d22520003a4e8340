// Bad command lines and bad configurations: one clear line on standard error,
// exit status 2, and no output file written.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/controller/program_run.h"

namespace controller_test {
namespace {

// A file put into the working directory before the start. The name may lead through folders, as
// "r/ini/kivrel.yaml" does, and an empty file "c/x" is how a case gets a folder named c.
struct File {
  std::string name;
  std::string content;
};

// One faulty start and the complaint expected for it. Everything else about the start is filled in
// by with_outputs, so a row holds only what is wrong and what that needs around it.
struct BadStart {
  const char* label;
  std::vector<std::string> args;  // after the program and the outputs
  std::vector<File> files;        // in the working directory beforehand
  // Compared as a substring, so a row can leave out the part of the message that comes from the
  // system or from a library.
  const char* says;               // part of the one line on standard error
};

void PrintTo(const BadStart& c, std::ostream* out) { *out << c.label; }

// Compares whole arguments: "--cycles" is found in {"--cycles", "0"}, but would not be found in
// {"--cycles=0"}.
bool names(const std::vector<std::string>& args, const char* flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// Completes a case's arguments to a start that would be sound but for the fault under test. A
// default is left out when the case names the same option, because an option given twice is an
// error of its own and would hide the one expected. The trace and the history are added without
// such a check, so a case must not name them.
std::vector<std::string> with_outputs(const std::vector<std::string>& args) {
  std::vector<std::string> all = {KIVREL_HOST_PATH, "--trace", "t.jsonl", "--history", "h.db"};
  // Limits the run to one cycle, so that a start wrongly accepted does not go on polling until it
  // is killed.
  if (!names(args, "--cycles")) all.insert(all.end(), {"--cycles", "1"});
  // With --units the snapshot file and the plug-in belong to the entries.
  if (!names(args, "--units")) all.insert(all.end(), {"--snapshot", "s.json"});
  // Without the second test, MissingPlugin and NoGetProviders would name two plug-ins, and the
  // complaint would be about the repeated option.
  if (!names(args, "--units") && !names(args, "--plugin"))
    all.insert(all.end(), {"--plugin", KIVREL_PLUGIN_PATH});
  if (!names(args, "--interval")) all.insert(all.end(), {"--interval", "0"});
  // The case's own arguments come last. MissingValue depends on it: its "--slave" has to be the
  // final word of the command line, as any default after it would stand where the value belongs.
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// A well-formed line for the cases whose fault lies elsewhere. It must stay above kBadStarts: that
// table calls tcp_and while it is being initialised, and objects of one source file are
// initialised in the order they are defined.
const std::vector<std::string> kTcp = {"--tcp", "127.0.0.1:9"};

std::vector<std::string> tcp_and(std::vector<std::string> more) {
  more.insert(more.begin(), kTcp.begin(), kTcp.end());
  return more;
}

class StartupError : public testing::TestWithParam<BadStart> {};

// Writes the case's files, runs the host once, and then checks three things: the exit status, the
// single line on standard error, and that the directory holds the same names as before.
TEST_P(StartupError, SaysWhatIsWrongInOneLineAndWritesNothing) {
  const BadStart& c = GetParam();
  WorkDir dir;
  std::vector<std::string> before;
  for (const auto& file : c.files) {
    dir.Write(file.name, file.content);
    // Keeps only the first part of the path, because the comparison below is about entries of the
    // working directory itself: "r/ini/kivrel.yaml" counts as "r". A name without a slash, such as
    // "c.json", is kept whole, since substr then runs to the end.
    before.push_back(std::string(file.name).substr(0, std::string(file.name).find('/')));
  }
  std::vector<std::string> args = with_outputs(c.args);
  // NO_PROVIDERS in a row stands for the path of the plug-in that lacks get_providers. Only an
  // argument equal to the whole word is replaced, and the contents of files are left alone.
  std::replace(args.begin(), args.end(), std::string("NO_PROVIDERS"),
               std::string(KIVREL_NO_PROVIDERS_PATH));
  // Ten seconds instead of the usual thirty, as a refused start has no polling to wait for. A
  // program that has to be killed reports -1, which fails the check for 2. The temporary Running
  // is destroyed at the end of this statement, before the directory is looked at.
  const Finished run = Running(dir, args).Wait(std::chrono::seconds(10));
  EXPECT_EQ(run.status, 2) << run.err;
  const auto lines = lines_of(run.err);
  // Has to be an ASSERT: the checks below read lines[0], which does not exist when nothing was
  // said.
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_NE(lines[0].find(" error kivrel-host: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
  std::vector<std::string> after = dir.Names();
  std::sort(before.begin(), before.end());
  // Two files in one folder would give its name twice, while the directory lists it once. unique
  // drops only neighbours that are equal, hence the sort before it.
  before.erase(std::unique(before.begin(), before.end()), before.end());
  std::sort(after.begin(), after.end());
  // Equality works both ways: t.jsonl, h.db and s.json must not have appeared, and the files the
  // case brought along must still be there.
  EXPECT_EQ(after, before);
}

const BadStart kBadStarts[] = {
    // clang-format off
    {"NoLine", {}, {}, "no line given"},
    {"UnknownOption", tcp_and({"--bogus", "1"}), {}, "--bogus: unknown option"},
    {"StrayArgument", tcp_and({"extra"}), {}, "\"extra\": unexpected argument"},
    {"MissingValue", tcp_and({"--slave"}), {}, "--slave: needs a value"},
    {"BadSlave", tcp_and({"--slave", "x"}), {}, "--slave: \"x\" is not an integer"},
    {"BroadcastSlave", tcp_and({"--slave", "0"}), {}, "--slave: \"0\" is not an integer from 1 to 247"},
    {"ReservedSlave", tcp_and({"--slave", "248"}), {}, "--slave: \"248\" is not an integer from 1 to 247"},
    {"TwiceGiven", tcp_and({"--slave", "1", "--slave", "2"}), {}, "--slave: given twice"},
    {"NoPort", {"--tcp", "127.0.0.1"}, {}, "--tcp: \"127.0.0.1\" is not HOST:PORT"},
    {"ZeroTimeout", tcp_and({"--timeout", "0"}), {}, "--timeout: must be more than 0"},
    {"BadInterval", tcp_and({"--interval", "soon"}), {}, "--interval: \"soon\""},
    {"SerialSettingOnTcp", tcp_and({"--baud", "9600"}), {}, "--baud: applies to --rtu and --rtu-tcp only"},
    {"BadParity", {"--rtu", "/dev/null", "--parity", "X"}, {}, "--parity: must be N, E or O"},
    {"BothLines", tcp_and({"--rtu", "/dev/null"}), {}, "--tcp: cannot be combined with --rtu"},
    {"RtuTcpBesideTcp", tcp_and({"--rtu-tcp", "127.0.0.1:9"}), {},
     // clang-format on
     "--rtu-tcp: cannot be combined with --rtu or --tcp"},
    {"RtuTcpNoPort", {"--rtu-tcp", "127.0.0.1"}, {}, "--rtu-tcp: \"127.0.0.1\" is not HOST:PORT"},
    {"UnitsTwoLineKinds",
     {"--units", "u.json"},
     {{"u.json", "[{\"tcp\": \"127.0.0.1:9\", \"rtu_tcp\": \"127.0.0.1:9\"}]"}},
     "needs exactly one of \"rtu\", \"tcp\" and \"rtu_tcp\""},
    {"UnitsOneServerTwoWays",
     {"--units", "u.json"},
     {{"u.json",
       "[{\"device_id\": 1, \"tcp\": \"127.0.0.1:9\"},"
       " {\"device_id\": 2, \"rtu_tcp\": \"127.0.0.1:9\"}]"}},
     "line type or serial settings differ from another unit on 127.0.0.1:9"},
    {"UnresolvableHost",
     {"--tcp", "no-such-host.invalid:502"},
     {},
     "line no-such-host.invalid:502: the host name does not resolve"},
    {"BadSnapshotSync",
     tcp_and({"--snapshot-sync", "yes"}),
     {},
     "--snapshot-sync: must be on or off"},
    {"NoHistoryKept",
     tcp_and({"--history-keep", "0"}),
     {},
     "--history-keep: \"0\" is not a number of days more than 0"},
    {"BadKeyframe",
     tcp_and({"--history-keyframe", "hourly"}),
     {},
     "--history-keyframe: \"hourly\" is not a number of minutes more than 0"},
    {"TooManyRetries",
     tcp_and({"--retries", "11"}),
     {},
     "--retries: \"11\" is not an integer from 0 to 10"},
    {"ModbusServerPort",
     tcp_and({"--modbus-server", "127.0.0.1:65536"}),
     {},
     "--modbus-server takes [ADDRESS:]PORT with PORT 0 to 65535, not \"127.0.0.1:65536\""},
    {"ModbusServerWritesAlone",
     tcp_and({"--modbus-server-writes"}),
     {},
     "--modbus-server-writes: applies to --modbus-server only"},
    {"ModbusServerUnitId",
     tcp_and({"--modbus-server", "0", "--device-id", "248"}),
     {},
     "--modbus-server: the unit with device id 248 cannot be served: Modbus unit ids are 1 to 247"},
    {"BadIoctlWord", tcp_and({"--ioctl", "206:u16:3502,70000"}), {}, "not a 16-bit word"},
    {"BadIoctlForm", tcp_and({"--ioctl", "206:words:1"}), {}, "unknown payload form"},
    {"BadIoctlJson", tcp_and({"--ioctl", "310:json:{"}), {}, "payload is not JSON"},
    {"DeepIoctlJson",
     tcp_and({"--ioctl", "310:json:" + std::string(1000, '[')}),
     {},
     "payload is not JSON"},
    {"MissingPlugin", tcp_and({"--plugin", "./missing.so"}), {}, "cannot load plug-in"},
    {"NoGetProviders", tcp_and({"--plugin", "NO_PROVIDERS"}), {}, "has no get_providers"},
    {"MissingConfig", tcp_and({"--config", "c.json"}), {}, "cannot read configuration c.json"},
    {"UnparseableConfig",
     tcp_and({"--config", "c.json"}),
     {{"c.json", "{\"appSetting\":"}},
     "configuration c.json is not valid JSON"},
    {"ConfigNotObject",
     tcp_and({"--config", "c.json"}),
     {{"c.json", "[1]"}},
     "must be a JSON object"},
    {"ConfigFolder",
     tcp_and({"--config", "c"}),
     {{"c/x", ""}},
     "configuration c is a folder, not a file"},
    {"DeepConfig",
     tcp_and({"--config", "c.json"}),
     {{"c.json", "{\"a\":" + std::string(1000, '[')}},
     "configuration c.json is not valid JSON"},
    {"HostSettingShape",
     tcp_and({"--config", "c.json"}),
     {{"c.json", "{\"hostSetting\": {\"level\": 3}}"}},
     "\"hostSetting\".level must be an object"},
    {"HostSettingValue",
     tcp_and({"--config", "c.json"}),
     {{"c.json", "{\"hostSetting\": {\"ao\": {\"x\": {\"abs_delta\": \"big\"}}}}"}},
     "\"hostSetting\".ao.x.abs_delta must be a number"},
    {"HostSettingHugeLevel",
     tcp_and({"--config", "c.json"}),
     {{"c.json", "{\"hostSetting\": {\"level\": {\"A\": 18446744073709551615}}}"}},
     "\"hostSetting\".level.A must be an integer"},
    {"BrokenRuleFile",
     kTcp,
     {{"ini/kivrel.yaml", "AI: [unclosed\n"}},
     "unit 1: the device refused its configuration"},
    {"BrokenRuleFileInRulesDir",
     tcp_and({"--rules-dir", "r"}),
     {{"r/ini/kivrel.yaml", "AI: [\n"}},
     "unit 1: the device refused its configuration"},
    {"BrokenRuleFileInUnitsRulesDir",
     {"--units", "u.json"},
     {{"u.json", "{\"rules_dir\": \"r\", \"units\": [{\"tcp\": \"127.0.0.1:9\"}]}"},
      {"r/ini/kivrel.yaml", "AI: [\n"}},
     "unit 1: the device refused its configuration"},
    {"MissingRulesDir", tcp_and({"--rules-dir", "r"}), {}, "rules folder r: No such file"},
    {"UnitsUnknownTopMember",
     {"--units", "u.json"},
     {{"u.json", "{\"unit\": [{\"tcp\": \"127.0.0.1:9\"}]}"}},
     "u.json: unknown member \"unit\""},
    {"UnitsRulesDirNotText",
     {"--units", "u.json"},
     {{"u.json", "{\"rules_dir\": 1, \"units\": [{\"tcp\": \"127.0.0.1:9\"}]}"}},
     "\"rules_dir\" must be the name of a folder"},
    {"ZeroCycles", tcp_and({"--cycles", "0"}), {}, "--cycles: \"0\" is not an integer from 1"},
    {"MqttNotAUrl",
     tcp_and({"--mqtt", "tcp://b:1883"}),
     {},
     "--mqtt: \"tcp://b:1883\" is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
    {"MqttPasswordOnTheCommandLine",
     tcp_and({"--mqtt", "mqtt://b", "--mqtt-password", "pw"}),
     {},
     "--mqtt-password: a password is never given on the command line"},
    {"MqttUserWithoutBroker", tcp_and({"--mqtt-user", "u"}), {}, "--mqtt-user: needs --mqtt"},
    {"MqttMissingCa",
     tcp_and({"--mqtt", "mqtts://b", "--mqtt-ca", "ca.pem"}),
     {},
     "cannot read --mqtt-ca ca.pem"},
    {"MqttMissingPasswordFile",
     tcp_and({"--mqtt", "mqtt://b", "--mqtt-user", "u", "--mqtt-password-file", "pw"}),
     {},
     "cannot read --mqtt-password-file pw"},
    {"MqttOutboxMaxZero",
     tcp_and({"--mqtt", "mqtt://b", "--mqtt-outbox-max", "0"}),
     {},
     "--mqtt-outbox-max: \"0\" is not an integer from 1"},
    {"UnitsMqttUnknownMember",
     {"--units", "u.json"},
     {{"u.json",
       "{\"mqtt\": {\"url\": \"mqtt://b\", \"password\": \"pw\"},"
       " \"units\": [{\"tcp\": \"127.0.0.1:9\"}]}"}},
     "u.json: \"mqtt\": unknown member \"password\""},
    {"UnitsMqttWithoutUrl",
     {"--units", "u.json"},
     {{"u.json", "{\"mqtt\": {\"prefix\": \"a/b\"}, \"units\": [{\"tcp\": \"127.0.0.1:9\"}]}"}},
     "u.json: \"mqtt\": needs \"url\""},
    {"UnitsNotifyUnknownMember",
     {"--units", "u.json"},
     {{"u.json",
       "{\"notify\": [{\"type\": \"webhook\", \"url\": \"https://h\", \"secret_file\": \"s\","
       " \"secret\": \"x\"}], \"units\": [{\"tcp\": \"127.0.0.1:9\"}]}"},
      {"s", "secret\n"}},
     "u.json: \"notify\" target 1: unknown member \"secret\""},
    {"UnitsNotifyMissingMember",
     {"--units", "u.json"},
     {{"u.json",
       "{\"notify\": [{\"type\": \"email\", \"url\": \"smtp://h\", \"to\": [\"a@b\"]}],"
       " \"units\": [{\"tcp\": \"127.0.0.1:9\"}]}"}},
     "u.json: \"notify\" target 1: needs \"from\""},
    {"NotifyNotAnObject", tcp_and({"--notify", "https://h"}), {}, "--notify: not a JSON object"},
    {"NotifySecretFileMissing",
     tcp_and(
         {"--notify", "{\"type\": \"webhook\", \"url\": \"https://h\", \"secret_file\": \"s\"}"}),
     {},
     "--notify: cannot read \"secret_file\" s"},
    {"UnitsSnmpNotAnObject",
     {"--units", "u.json"},
     {{"u.json", "{\"snmp\": true, \"units\": [{\"tcp\": \"127.0.0.1:9\"}]}"}},
     "u.json: \"snmp\" must be an object"},
    // clang-format off
    {"UnitsSnmpUnknownMember", {"--units", "u.json"},
     {{"u.json", "{\"snmp\": {\"community\": \"public\"}, \"units\": [{\"tcp\": \"127.0.0.1:9\"}]}"}},
     // clang-format on
     "u.json: \"snmp\": unknown member \"community\""},
    {"UnitsSnmpEmptySocket",
     {"--units", "u.json"},
     {{"u.json", "{\"snmp\": {\"agentx\": \"\"}, \"units\": [{\"tcp\": \"127.0.0.1:9\"}]}"}},
     "u.json: \"snmp\": \"agentx\" must be the master agent's socket"},
    {"SnmpGivenTwice", tcp_and({"--snmp", "--snmp"}), {}, "--snmp: given twice"},
    {"QuietAndVerbose", tcp_and({"--quiet", "--verbose"}), {}, "--verbose: cannot be combined"},
    {"ValueForASwitch", tcp_and({"--quiet=yes"}), {}, "--quiet: takes no value"},
    {"MissingCache", tcp_and({"--cache", "c.bin"}), {}, "cannot read cache c.bin"},
    {"ShortCache",
     tcp_and({"--cache", "c.bin"}),
     {{"c.bin", "0123456789"}},
     "did not take the cached block c.bin (10 bytes)"},
    // clang-format off
    {"CacheFolder", tcp_and({"--cache", "c"}), {{"c/x", ""}}, "cache c is a folder, not a file"},
    {"UnitsWithUnitFlag", {"--units", "u.json", "--slave", "2"},
     {{"u.json", "[{\"tcp\": \"127.0.0.1:9\", \"snapshot\": \"s.json\"}]"}}, "--slave: describes one unit"},
    {"UnitsNotAList", {"--units", "u.json"}, {{"u.json", "{}"}}, "must be a JSON list of units"},
    {"UnitsBadMember", {"--units", "u.json"},
     {{"u.json", "[{\"tcp\": \"127.0.0.1:9\"}, {\"tcp\": \"127.0.0.1:9\", \"slave\": \"x\"}]"}},
     // clang-format on
     "u.json: unit 2: \"slave\" must be an integer"},
    {"UnitsWithReservedSlave",
     {"--units", "u.json"},
     {{"u.json", "[{\"tcp\": \"127.0.0.1:9\", \"slave\": 255}]"}},
     "u.json: unit 1: \"slave\" must be an integer from 1 to 247"},
    {"UnitsHugeId",
     {"--units", "u.json"},
     {{"u.json", "[{\"tcp\": \"127.0.0.1:9\", \"device_id\": 18446744073709551615}]"}},
     "u.json: unit 1: \"device_id\" must be an integer from 0 to 4294967295"},
    {"UnitsFolder", {"--units", "u"}, {{"u/x", ""}}, "units file u is a folder, not a file"},
    {"UnitsSameId",
     {"--units", "u.json"},
     {{"u.json", "[{\"tcp\": \"127.0.0.1:9\"}, {\"tcp\": \"127.0.0.1:9\", \"slave\": 2}]"}},
     "device id 1 given twice"},
};

// The label becomes the last part of the test's name, as in
// Cases/StartupError.SaysWhatIsWrongInOneLineAndWritesNothing/NoLine. GoogleTest therefore needs
// it to be unique in the table and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StartupError, testing::ValuesIn(kBadStarts),
                         [](const auto& info) { return std::string(info.param.label); });

// The history command is held to the same rules as a start: status 2 and one line on standard
// error.
TEST(HistoryListing, OfAMissingFileIsAnError) {
  WorkDir dir;
  const Finished run = run_program(dir, {KIVREL_HOST_PATH, "history", "missing.db"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
  // SQLite creates a missing file when it opens one for writing, so an empty directory shows that
  // asking for a listing left no new database behind.
  EXPECT_TRUE(dir.Names().empty());
}

// Help that was asked for is no error: it goes to standard output with status 0. The quoted words
// are part of the check, so rewording that passage of the help text means changing this test with
// it.
TEST(HelpText, NamesTheRuleFileFolder) {
  WorkDir dir;
  const Finished run = run_program(dir, {KIVREL_HOST_PATH, "--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("\"./ini/\" relative to the working directory"), std::string::npos);
}

}  // namespace
}  // namespace controller_test
