// The device settings: rule mode, rule file search and loading, the tables
// each mode fills, the threshold settings of modes 3 and 5, and failures.
// Every test runs in a fresh working directory of its own.

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kivrel/kivrel.h"
#include "tests/support/host_double.h"

namespace {

namespace fs = std::filesystem;
using test_support::HostDouble;

// Texts of the worked examples.
const std::string kReturnAirKey = "室内机组状态回风温度";
const std::string kReturnAirName = "回风温度";
// The slash belongs to the key; both file forms have to carry it through to the tables unchanged.
const std::string kPowerFaultKey = "室内机组状态电源故障/A路电源故障";
const std::string kPowerFaultName = "电源故障";
const std::string kReturnAirRuleKey = "室内机组状态回风温度_1";

// Both example texts hold the same entries as key and "id,name", so the tests can expect equal
// tables from either form. Constants in one source file are initialised from top to bottom, so
// these must stay below the keys and names they are built from.
const std::string kExampleYaml = "AI:\n  " + kReturnAirKey + ": 0401001001," + kReturnAirName +
                                 "\nALARM:\n  " + kPowerFaultKey + ": 0401002001," +
                                 kPowerFaultName + "\n";
const std::string kExampleIni = "[AI]\n" + kReturnAirKey + "=0401001001," + kReturnAirName +
                                "\n[ALARM]\n" + kPowerFaultKey + "=0401002001," + kPowerFaultName +
                                "\n";

// Reads the JSON written in a test. A syntax error is reported with the parser's message and the
// text, but the test goes on with whatever was read.
Json::Value json(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << text;
  return value;
}

Json::Value mode_config(int mode) {
  Json::Value config;
  config["appSetting"]["b_mode"] = mode;
  return config;
}

// A newline at the end adds no empty last element, while blank lines in between are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines from the first one equal to `first` on; none when it is absent.
std::vector<std::string> lines_from(const std::string& text, const std::string& first) {
  std::vector<std::string> lines = lines_of(text);
  lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), first));
  return lines;
}

// The search lines of data id 12 in the folder, up to the file name line.
std::vector<std::string> search_lines(const std::string& folder, std::size_t tests,
                                      const std::string& taken) {
  // The order is the rule under test: the top folder before the operator's, within a folder the
  // data id before the type, and for each of these yaml before ini. Changing it changes what every
  // search case expects.
  const std::vector<std::string> candidates = {
      "./ini/12.yaml",
      "./ini/12.ini",
      "./ini/kivrel.yaml",
      "./ini/kivrel.ini",
      "./ini/" + folder + "/12.yaml",
      "./ini/" + folder + "/12.ini",
      "./ini/" + folder + "/kivrel.yaml",
      "./ini/" + folder + "/kivrel.ini",
  };
  std::vector<std::string> lines;
  // The count includes the candidate that was taken, as the search stops there. It indexes the
  // list directly and so must not exceed its 8 entries.
  for (std::size_t i = 0; i < tests; ++i) lines.push_back("test ini/yaml:" + candidates[i]);
  // When nothing is taken, the not-found line comes first and the file name line still follows,
  // with no name after the colon.
  if (taken.empty()) lines.push_back("data_id:12 model:kivrel b ini not found");
  lines.push_back("parse ini/yaml filename:" + taken);
  return lines;
}

// Table cases print as their names.
template <class Case, class = decltype(Case::name)>
std::ostream& operator<<(std::ostream& out, const Case& c) {
  // The unnamed template parameter limits this operator to types with a member called name, so it
  // does not compete for other types that are streamed.
  return out << c.name;
}

// A device with data id 12 on a test host, in a working directory of its own.
class DeviceSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and pattern holds
    // the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "kivrel-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    // The old directory is remembered before the change. From here on the relative ./ini names,
    // both in Write and in the device's search, resolve inside the temporary folder, so no test
    // sees the rule files of another.
    previous_ = fs::current_path();
    fs::current_path(directory_);
    // The id appears in the file names searched, such as ./ini/12.yaml, and in logged lines such
    // as "AI 12", so the expected texts in this file depend on it.
    device.device_id_ = 12;
    host.Attach(device);
  }
  void TearDown() override {
    // The process leaves the folder before deleting it; otherwise the next test would start from a
    // working directory that no longer exists.
    fs::current_path(previous_);
    fs::remove_all(directory_);
  }

  static void Write(const std::string& name, const std::string& content) {
    // An output stream creates the file but not its folders.
    fs::create_directories(fs::path(name).parent_path());
    // The temporary stream closes at the end of this statement, so the content is complete before
    // InitSetting reads it. Writing the same name again replaces the old content, which the tests
    // with two calls rely on.
    std::ofstream(name) << content;
  }
  // Runs InitSetting; returns what it wrote on standard output.
  std::string Init(const Json::Value& config) {
    testing::internal::CaptureStdout();
    try {
      result = device.InitSetting(config);
    } catch (...) {
      // GoogleTest allows one capture of standard output at a time, so it must be ended before the
      // error leaves; otherwise the next capture would abort the run.
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }
  // Runs InitSetting, which must fail; returns its error.
  std::exception_ptr InitFailing(const Json::Value& config) {
    testing::internal::CaptureStdout();
    std::exception_ptr error;
    try {
      device.InitSetting(config);
    } catch (...) {
      // The pointer stays null when nothing was thrown. Callers therefore assert it before they
      // pass it to is, which cannot take a null one.
      error = std::current_exception();
    }
    testing::internal::GetCapturedStdout();
    return error;
  }
  // The host double records the call to the host's own settings step. A rule file error has to end
  // InitSetting before that step, so this tells a complete run from one that was cut short.
  bool HostSettingsRan() const { return !host.Calls("SPModbus::InitSetting").empty(); }

  HostDouble host;
  Kivrel device;
  // Starts at -1 so that a result of 0 can come only from a call of InitSetting that returned.
  int result = -1;

 private:
  fs::path directory_;
  fs::path previous_;
};

// ---- Rule file search

struct SearchCase {
  // Becomes the suffix of the test name, so it must be unique within the table and made of
  // characters GoogleTest accepts there, such as letters and digits.
  const char* name;
  int mode;
  const char* folder;  // of the operator
  std::vector<std::string> files;
  std::size_t tests;  // candidates tested
  std::string taken;
};

class RuleFileSearch : public DeviceSettings, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(RuleFileSearch, TakesTheFirstCandidateThatExists) {
  const SearchCase& c = GetParam();
  // Each file gets content of its own form. A file of the wrong form could raise a parser error in
  // Init and hide which candidate was taken.
  for (const std::string& file : c.files)
    Write(file, fs::path(file).extension() == ".ini" ? kExampleIni : kExampleYaml);
  // The mode is set directly and the config is null, so InitSetting keeps the mode and writes no
  // mode line; its output begins with the first candidate tested.
  device.b_mode_ = c.mode;
  std::vector<std::string> lines = lines_of(Init(Json::Value()));
  // Cuts off what is logged after the search. What remains is one line per candidate, the file
  // name line and, if nothing was taken, the not-found line: 2 + 1 + 0 = 3 lines for IdBeforeType,
  // 8 + 1 + 1 = 10 for NothingThere. The minimum keeps resize from padding short output with empty
  // lines.
  lines.resize(std::min(lines.size(), c.tests + 1 + c.taken.empty()));
  EXPECT_EQ(lines, search_lines(c.folder, c.tests, c.taken));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Candidates, RuleFileSearch,
    ::testing::Values(
        SearchCase{"IdBeforeType", 1, "unicom", {"./ini/12.ini", "./ini/kivrel.yaml"}, 2,
                   "./ini/12.ini"},
        SearchCase{"YamlBeforeIni", 1, "unicom", {"./ini/12.ini", "./ini/12.yaml"}, 1,
                   "./ini/12.yaml"},
        SearchCase{"TopBeforeFolder", 1, "unicom", {"./ini/unicom/12.yaml", "./ini/kivrel.ini"}, 4,
                   "./ini/kivrel.ini"},
        SearchCase{"FolderById", 1, "unicom", {"./ini/unicom/kivrel.yaml", "./ini/unicom/12.ini"},
                   6, "./ini/unicom/12.ini"},
        SearchCase{"MobileType", 3, "mobile", {"./ini/mobile/kivrel.yaml"}, 7,
                   "./ini/mobile/kivrel.yaml"},
        SearchCase{"TelecomLast", 2, "telecom", {"./ini/telecom/kivrel.ini"}, 8,
                   "./ini/telecom/kivrel.ini"},
        SearchCase{"OtherModeUsesUnicom", 5, "unicom",
                   {"./ini/mobile/12.yaml", "./ini/unicom/kivrel.ini"}, 8, "./ini/unicom/kivrel.ini"},
        SearchCase{"OtherFolderIsNotSearched", 1, "unicom", {"./ini/mobile/kivrel.yaml"}, 8, ""},
        SearchCase{"OtherIdIsNotTaken", 1, "unicom", {"./ini/13.yaml", "./ini/unicom/13.ini"}, 8,
                   ""},
        SearchCase{"NothingThere", 0, "unicom", {}, 8, ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(DeviceSettings, WithoutARuleFileLeavesTheTablesAndStillRunsTheHostSettings) {
  // Mode 1 searches the unicom folder, so a file in the mobile folder must not be found.
  Write("./ini/mobile/kivrel.yaml", kExampleYaml);
  device.ai_map_["old"] = {"1", "one"};
  device.alarm_id_map_["old"] = "2";
  const Json::Value config = mode_config(1);
  // The config sets the mode, so a mode line comes first and is skipped here. The comparison runs
  // to the end of the output, which shows that nothing is logged after the empty file name.
  EXPECT_EQ(lines_from(Init(config), "test ini/yaml:./ini/12.yaml"), search_lines("unicom", 8, ""));
  EXPECT_EQ(device.ai_map_, (device::AiTable{{"old", {"1", "one"}}}));
  EXPECT_EQ(device.alarm_id_map_, (device::TextTable{{"old", "2"}}));
  ASSERT_EQ(host.Calls("SPModbus::InitSetting").size(), 1u);
  EXPECT_EQ(host.Calls("SPModbus::InitSetting")[0]["args"][0], config);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(static_cast<std::uint32_t>(device.data_.device_id), 12u);
}

// ---- Rule file content

TEST_F(DeviceSettings, Mode1YamlLogsEveryStep) {
  Write("./ini/12.yaml", kExampleYaml);
  device.b_mode_ = 1;
  // With YAML the alarm entries are logged while they are parsed, ahead of the AI table. The alarm
  // line shows the id alone, as mode 1 drops the name after the comma.
  EXPECT_EQ(lines_of(Init(Json::Value())),
            (std::vector<std::string>{
                "test ini/yaml:./ini/12.yaml",
                "parse ini/yaml filename:./ini/12.yaml",
                "before load",
                "after load",
                "before parse alarm",
                "parse alarm:" + kPowerFaultKey + " >> 0401002001",
                "after parse alarm",
                "AI 12",
                "first:" + kReturnAirKey + " second:0401001001 name:" + kReturnAirName,
            }));
}

TEST_F(DeviceSettings, Mode1IniLogsTheAiTable) {
  Write("./ini/12.ini", kExampleIni);
  device.b_mode_ = 1;
  // The INI form logs neither its loading nor the alarm entries, so the two forms differ in output
  // even where they fill the same tables.
  EXPECT_EQ(lines_of(Init(Json::Value())),
            (std::vector<std::string>{
                "test ini/yaml:./ini/12.yaml",
                "test ini/yaml:./ini/12.ini",
                "parse ini/yaml filename:./ini/12.ini",
                "AI 12",
                "first:" + kReturnAirKey + " second:0401001001 name:" + kReturnAirName,
            }));
}

struct ContentCase {
  const char* name;
  int mode;
  std::string file;
  std::string content;
  // Both tables are given in full, as they stand after one call on a fresh device. An entry too
  // many fails the case just as a missing one does.
  device::AiTable ai;
  device::TextTable alarm_ids;
};

class RuleFileContent : public DeviceSettings, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(RuleFileContent, FillsTheTablesOfTheMode) {
  const ContentCase& c = GetParam();
  Write(c.file, c.content);
  device.b_mode_ = c.mode;
  Init(Json::Value());
  EXPECT_EQ(device.ai_map_, c.ai);
  EXPECT_EQ(device.alarm_id_map_, c.alarm_ids);
  EXPECT_TRUE(HostSettingsRan());
}

const device::AiTable kExampleAi = {{kReturnAirKey, {"0401001001", kReturnAirName}}};
// Mode 1 stores just the part before the comma as the alarm id.
const device::TextTable kExampleAlarmIds = {{kPowerFaultKey, "0401002001"}};
const std::string kMode3Yaml = "ALARM:\n  " + kReturnAirRuleKey + ": 0401001001,upper\n";
const std::string kMode3Ini = "[ALARM]\n" + kReturnAirRuleKey + "=0401001001,upper\n";
// Mode 3 stores the value whole, so "0401001001,upper" keeps its comma and the word after it. This
// is why Mode3TakesNoAi expects id and name together for a file written for mode 1.
const device::TextTable kMode3AlarmIds = {{kReturnAirRuleKey, "0401001001,upper"}};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    SameInBothForms, RuleFileContent,
    ::testing::Values(
        ContentCase{"Mode1Yaml", 1, "./ini/unicom/kivrel.yaml", kExampleYaml, kExampleAi,
                    kExampleAlarmIds},
        ContentCase{"Mode1Ini", 1, "./ini/unicom/kivrel.ini", kExampleIni, kExampleAi,
                    kExampleAlarmIds},
        ContentCase{"Mode3Yaml", 3, "./ini/mobile/kivrel.yaml", kMode3Yaml, {}, kMode3AlarmIds},
        ContentCase{"Mode3Ini", 3, "./ini/mobile/kivrel.ini", kMode3Ini, {}, kMode3AlarmIds},
        ContentCase{"Mode3TakesNoAi", 3, "./ini/12.yaml", kExampleYaml, {},
                    {{kPowerFaultKey, "0401002001," + kPowerFaultName}}},
        ContentCase{"Mode2TakesNothing", 2, "./ini/12.yaml", kExampleYaml, {}, {}},
        ContentCase{"Mode2IniTakesNothing", 2, "./ini/12.ini", kExampleIni, {}, {}},
        ContentCase{"Mode5TakesNothing", 5, "./ini/12.ini", kExampleIni, {}, {}},
        ContentCase{"YamlWithoutAlarm", 1, "./ini/12.yaml",
                    "AI:\n  " + kReturnAirKey + ": 0401001001," + kReturnAirName + "\n",
                    kExampleAi, {}},
        ContentCase{"OtherSectionsIgnored", 1, "./ini/12.ini",
                    "[DI]\nx=1,y\n" + kExampleIni + "[AO]\nz=2,w\n", kExampleAi,
                    kExampleAlarmIds}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct SplitCase {
  const char* name;
  std::string value;
  // The part before the first comma, or the whole value when there is none.
  std::string first;
  // The rest after the first comma, further commas included: "04,a,b" gives "04" and "a,b".
  // Without a comma this is the whole value again, so an entry with just an id gets that id as its
  // name.
  std::string second;
};

class RuleValueSplit : public DeviceSettings, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(RuleValueSplit, CutsTheValueAtItsFirstComma) {
  const SplitCase& c = GetParam();
  // The same value stands in both sections, so one call shows the pair kept for AI and the single
  // part kept for ALARM.
  Write("./ini/12.ini", "[AI]\nkey=" + c.value + "\n[ALARM]\nkey=" + c.value + "\n");
  device.b_mode_ = 1;
  Init(Json::Value());
  EXPECT_EQ(device.ai_map_, (device::AiTable{{"key", {c.first, c.second}}}));
  EXPECT_EQ(device.alarm_id_map_, (device::TextTable{{"key", c.first}}));
}

INSTANTIATE_TEST_SUITE_P(Values, RuleValueSplit,
                         ::testing::Values(SplitCase{"NoComma", "0401001001", "0401001001",
                                                     "0401001001"},
                                           SplitCase{"TwoCommas", "04,a,b", "04", "a,b"},
                                           SplitCase{"LeadingComma", ",name", "", "name"},
                                           SplitCase{"TrailingComma", "04,", "04", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceSettings, AnEntryReplacesTheOneOfAnEarlierCallAndOthersStay) {
  device.b_mode_ = 1;
  Write("./ini/12.ini", "[AI]\na=1,one\nb=2,two\n[ALARM]\nx=10,ten\n");
  Init(Json::Value());
  // This replaces the file, so a and x are no longer in it. Their entries from the first call have
  // to stay, while b changes from "2,two" to "3,three" and y is added.
  Write("./ini/12.ini", "[AI]\nb=3,three\n[ALARM]\ny=20,twenty\n");
  Init(Json::Value());
  EXPECT_EQ(device.ai_map_, (device::AiTable{{"a", {"1", "one"}}, {"b", {"3", "three"}}}));
  EXPECT_EQ(device.alarm_id_map_, (device::TextTable{{"x", "10"}, {"y", "20"}}));
}

// ---- Failures

using boost::property_tree::ini_parser_error;
using boost::property_tree::ptree_bad_path;

// Tells whether the error is of type Error or derived from it, by throwing it again and seeing
// which handler takes it. The pointer must not be null. Being a plain function for each type, it
// can stand in the failure table as a function pointer.
template <class Error>
bool is(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error&) {
    return true;
  } catch (...) {
    return false;
  }
}

TEST_F(DeviceSettings, Mode1IniWithoutAiFailsBeforeAnyAlarmEntryButYamlDoesNot) {
  Write("./ini/12.ini", "[ALARM]\n" + kPowerFaultKey + "=0401002001," + kPowerFaultName + "\n");
  device.b_mode_ = 1;
  const std::exception_ptr error = InitFailing(Json::Value());
  ASSERT_TRUE(error);
  EXPECT_TRUE(is<ptree_bad_path>(error));
  // The alarm section is valid, yet its table is empty: in the INI form AI is read first, and its
  // absence ends the call.
  EXPECT_TRUE(device.alarm_id_map_.empty());
  EXPECT_FALSE(HostSettingsRan());

  // The INI file is still there, but 12.yaml comes before 12.ini in the search, so the second call
  // reads this file. The YAML form accepts a missing AI section.
  Write("./ini/12.yaml", "ALARM:\n  " + kPowerFaultKey + ": 0401002001," + kPowerFaultName + "\n");
  Init(Json::Value());
  EXPECT_TRUE(device.ai_map_.empty());
  EXPECT_EQ(device.alarm_id_map_, kExampleAlarmIds);
  EXPECT_TRUE(HostSettingsRan());
}

// What stands at the rule file's name.
enum class Entry { File, Folder, Socket };

struct FailureCase {
  const char* name;
  int mode;
  std::string file;
  Entry entry;
  std::string content;
  // One instance of is, naming the library error the case must raise. The errors have to arrive
  // unwrapped, as the type itself is tested.
  bool (*expected)(const std::exception_ptr&);
  device::AiTable ai;  // entries made before the error
};

// A file that exists but cannot be opened, whoever runs the test.
void make_socket(const std::string& name) {
  fs::create_directories(fs::path(name).parent_path());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The relative name keeps the path short enough for the small fixed array of a socket address.
  // The strict comparison leaves one byte for the terminating zero, which the zeroed struct
  // already holds.
  ASSERT_LT(name.size(), sizeof address.sun_path);
  name.copy(address.sun_path, name.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Binding is what creates the file at this name. It stays after the descriptor is closed, so the
  // device finds it later, and it goes when TearDown removes the folder.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

class RuleFileFailure : public DeviceSettings, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RuleFileFailure, RaisesTheLibraryErrorAndStops) {
  const FailureCase& c = GetParam();
  switch (c.entry) {
    case Entry::File: Write(c.file, c.content); break;
    case Entry::Folder: fs::create_directories(c.file); break;
    case Entry::Socket: make_socket(c.file); break;
  }
  device.b_mode_ = c.mode;
  const std::exception_ptr error = InitFailing(Json::Value());
  ASSERT_TRUE(error);
  EXPECT_TRUE(c.expected(error));
  EXPECT_EQ(device.ai_map_, c.ai);
  EXPECT_FALSE(HostSettingsRan());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    RuleFiles, RuleFileFailure,
    ::testing::Values(
        FailureCase{"YamlSyntaxInMode2", 2, "./ini/12.yaml", Entry::File, "AI: [unclosed\n",
                    is<YAML::ParserException>, {}},
        FailureCase{"YamlValueNotScalar", 1, "./ini/12.yaml", Entry::File,
                    "AI:\n  a: 1,x\n  b: [1, 2]\n", is<YAML::BadConversion>, {{"a", {"1", "x"}}}},
        FailureCase{"YamlAlarmNotScalar", 3, "./ini/12.yaml", Entry::File, "ALARM:\n  a: {b: c}\n",
                    is<YAML::BadConversion>, {}},
        FailureCase{"YamlUnopenable", 1, "./ini/12.yaml", Entry::Socket, "", is<YAML::BadFile>, {}},
        FailureCase{"YamlFolder", 1, "./ini/12.yaml", Entry::Folder, "", is<YAML::BadFile>, {}},
        FailureCase{"IniSyntax", 2, "./ini/12.ini", Entry::File, "[AI\n", is<ini_parser_error>, {}},
        FailureCase{"IniUnopenable", 1, "./ini/12.ini", Entry::Socket, "", is<ini_parser_error>, {}},
        FailureCase{"IniFolder", 1, "./ini/12.ini", Entry::Folder, "", is<ini_parser_error>, {}},
        // The INI reader drops a section without keys.
        FailureCase{"IniEmptyAiInMode1", 1, "./ini/12.ini", Entry::File, "[AI]\n[ALARM]\na=1,x\n",
                    is<ptree_bad_path>, {}},
        FailureCase{"IniWithoutAlarmInMode1", 1, "./ini/12.ini", Entry::File, "[AI]\na=1,x\n",
                    is<ptree_bad_path>, {{"a", {"1", "x"}}}},
        FailureCase{"IniWithoutAlarmInMode3", 3, "./ini/12.ini", Entry::File, "[AI]\na=1,x\n",
                    is<ptree_bad_path>, {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// ---- Rule mode

struct ModeCase {
  const char* name;
  std::string config;
  int mode;     // after InitSetting, from 5 before
  bool logged;  // the mode line is written
};

class RuleMode : public DeviceSettings, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RuleMode, IsReadFromTheTextOfBMode) {
  const ModeCase& c = GetParam();
  // Starting from 5 separates a mode that was left alone from one read as 0, which is what a text
  // without digits gives.
  device.b_mode_ = 5;
  const std::vector<std::string> lines = lines_of(Init(json(c.config)));
  EXPECT_EQ(device.b_mode_, c.mode);
  const std::string mode_line = "InitSetting 12 b_mode_:" + std::to_string(c.mode);
  // When a mode is taken from the config, its line comes before the search; otherwise the first
  // line is already the first candidate. No rule file is written here, so the search runs the same
  // way in every case.
  EXPECT_EQ(lines.at(0), c.logged ? mode_line : "test ini/yaml:./ini/12.yaml");
}

// The value is taken as text and read up to the first character that does not fit a whole number:
// "  -2x" gives -2, 2.75 gives 2 and "x3" gives 0. A number beyond the range of int is held at
// INT_MAX. Null, a list or an absent member is no text and leaves the mode at 5, without a mode
// line.
INSTANTIATE_TEST_SUITE_P(
    Configs, RuleMode,
    ::testing::Values(
        ModeCase{"Number", R"({"appSetting": {"b_mode": 3}})", 3, true},
        ModeCase{"Text", R"({"appSetting": {"b_mode": "3"}})", 3, true},
        ModeCase{"TextWithoutDigits", R"({"appSetting": {"b_mode": "x3"}})", 0, true},
        ModeCase{"BlanksSignAndTail", R"({"appSetting": {"b_mode": "  -2x"}})", -2, true},
        ModeCase{"RealNumber", R"({"appSetting": {"b_mode": 2.75}})", 2, true},
        ModeCase{"BeyondInt", R"({"appSetting": {"b_mode": "99999999999"}})", INT_MAX, true},
        ModeCase{"Absent", R"({"appSetting": {}})", 5, false},
        ModeCase{"Null", R"({"appSetting": {"b_mode": null}})", 5, false},
        ModeCase{"NoText", R"({"appSetting": {"b_mode": [3]}})", 5, false},
        ModeCase{"AppSettingNotAnObject", R"({"appSetting": [3]})", 5, false},
        ModeCase{"ConfigNotAnObject", R"([3])", 5, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceSettings, ModeWithoutDigitsUsesUnicomAndFillsNoTable) {
  // The text "mobile" is not a folder name here: it has no digits, so the mode becomes 0, which
  // searches the unicom folder like mode 1.
  Write("./ini/unicom/kivrel.yaml", kExampleYaml);
  // The threshold entry is complete and would fill the upper table in mode 5, so an empty table
  // shows that mode 0 passes over it.
  const std::string output = Init(json(R"({"appSetting": {"b_mode": "mobile"},
      "thresholdSetting": {"a": {"ID": "04", "SignalName": "s", "UpValue": 1,
                                 "UpReconverValue": 1, "UpAlarmLevel": 1,
                                 "NMAlarmID": "n"}}})"));
  // The heading of the AI table is logged although the table is empty, and no entry line follows
  // it.
  EXPECT_EQ(lines_of(output).back(), "AI 12");
  EXPECT_EQ(device.b_mode_, 0);
  EXPECT_TRUE(device.ai_map_.empty() && device.alarm_id_map_.empty() &&
              device.alarm_text_map_.empty() && device.signal_name_map_.empty());
  EXPECT_TRUE(device.up_threshold_map_.empty());
}

// ---- Mode 3: signal names and alarm texts

TEST_F(DeviceSettings, Mode3BuildsAlarmTextsAndReportsMissingFields) {
  // The first id gets a level and a value beforehand, so its log line must show 2 and 30.5, while
  // ids without them show 0.
  device.level_map_["0401001001"] = 2;
  device.value_map_["0401001001"] = 30.5f;
  // The four entries are a complete one, one with a name alone, one with null members and one that
  // is not an object.
  const std::string output = Init(json(R"({"appSetting": {"b_mode": 3},
      "thresholdSetting": {
        "0401001001": {"SignalName": "回风温度", "NMAlarmID": "N1", "ID": "I1",
                       "SignalNumber": 7},
        "0401002001": {"SignalName": "S2"},
        "0401003001": {"NMAlarmID": null, "ID": "I3", "SignalName": null},
        "0401004001": "not an object"}})"));
  // A text is NMAlarmID, ID and SignalNumber, each followed by a semicolon: N1, I1 and 7 give
  // "N1;I1;7;". A missing or null field is reported and leaves its place empty but keeps its
  // semicolon, so an entry with just ID I3 gives ";I3;;". The entry that is not an object is
  // announced and then passed over.
  EXPECT_EQ(lines_from(output, "here 1"), (std::vector<std::string>{
                                              "here 1",
                                              "here 2",
                                              "here 0401001001",
                                              "mobile:0401001001:N1;I1;7; level:2 value:30.5",
                                              "here 0401002001",
                                              "12 NMAlarmID is missing",
                                              "12 ID is missing",
                                              "12 SignalNumber is missing",
                                              "mobile:0401002001:;;; level:0 value:0",
                                              "here 0401003001",
                                              "12 NMAlarmID is missing",
                                              "12 SignalNumber is missing",
                                              "mobile:0401003001:;I3;; level:0 value:0",
                                              "here 0401004001",
                                          }));
  // A null SignalName makes no entry and, unlike the other three fields, is not reported as
  // missing. The alarm text of that id is still built.
  EXPECT_EQ(device.signal_name_map_,
            (device::TextTable{{"0401001001", kReturnAirName}, {"0401002001", "S2"}}));
  EXPECT_EQ(device.alarm_text_map_,
            (device::TextTable{
                {"0401001001", "N1;I1;7;"}, {"0401002001", ";;;"}, {"0401003001", ";I3;;"}}));
  // The host tables are read by key: the ids they lacked are entered with 0.
  EXPECT_EQ(device.level_map_,
            (std::map<std::string, int>{{"0401001001", 2}, {"0401002001", 0}, {"0401003001", 0}}));
  EXPECT_EQ(device.value_map_, (std::map<std::string, float>{
                                   {"0401001001", 30.5f}, {"0401002001", 0}, {"0401003001", 0}}));
  EXPECT_TRUE(HostSettingsRan());
}

TEST_F(DeviceSettings, Mode3WithoutThresholdSettingOnlySaysHere1) {
  // An absent thresholdSetting and a null one must behave alike: both stop after the first line.
  for (const char* config : {R"({"appSetting": {"b_mode": 3}})",
                             R"({"appSetting": {"b_mode": 3}, "thresholdSetting": null})"}) {
    EXPECT_EQ(lines_from(Init(json(config)), "here 1"), (std::vector<std::string>{"here 1"}))
        << config;
  }
  // A list is not null, so it gets as far as "here 2", but its element is not taken as an entry.
  EXPECT_EQ(
      lines_from(Init(json(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": [1]})")), "here 1"),
      (std::vector<std::string>{"here 1", "here 2"}));
  EXPECT_TRUE(device.alarm_text_map_.empty());
}

TEST_F(DeviceSettings, Mode3KeepsTheEntriesOfAnEarlierCall) {
  Write("./ini/mobile/kivrel.ini", "[ALARM]\nt_1=01,upper\n");
  Init(json(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {
      "01": {"SignalName": "a", "NMAlarmID": "x"}}})"));
  // The second call brings another rule key and another threshold id. Mode 3 adds them to what the
  // first call left, whereas mode 5 starts its level tables anew.
  Write("./ini/mobile/kivrel.ini", "[ALARM]\nh_1=02,lower\n");
  Init(json(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {
      "02": {"SignalName": "b"}}})"));
  EXPECT_EQ(device.alarm_id_map_, (device::TextTable{{"h_1", "02,lower"}, {"t_1", "01,upper"}}));
  EXPECT_EQ(device.signal_name_map_, (device::TextTable{{"01", "a"}, {"02", "b"}}));
  EXPECT_EQ(device.alarm_text_map_, (device::TextTable{{"01", "x;;;"}, {"02", ";;;"}}));
}

// ---- Mode 5: four-level limits

TEST_F(DeviceSettings, Mode5EntersTheGivenLevels) {
  // The tables are keyed by SignalName; the name of the member that holds the settings plays no
  // part.
  const std::string output = Init(json(R"({"appSetting": {"b_mode": 5},
      "thresholdSetting": {"ignored name": {"ID": "0401001001", "SignalName": "室内机组状态回风温度",
          "UpValue": 30, "UpReconverValue": 28, "UpAlarmLevel": 2,
          "LowValue": 15, "LowReconverValue": 17, "LowAlarmLevel": 2}}})"));
  EXPECT_EQ(lines_of(output).back(), "parse ini/yaml filename:");
  // An entry holds the alarm id, the limit, the value for recovery, the raised flag and the level.
  // The alarm id is ID with a suffix for the kind of limit: 001 for Up, 002 for Up2, 003 for Low
  // and 004 for Low2, so 0401001001 becomes 0401001001001 here.
  EXPECT_EQ(device.up_threshold_map_,
            (device::LevelTable{{kReturnAirKey, {"0401001001001", 30.0f, 28.0f, false, 2}}}));
  EXPECT_EQ(device.low_threshold_map_,
            (device::LevelTable{{kReturnAirKey, {"0401001001003", 15.0f, 17.0f, false, 2}}}));
  EXPECT_TRUE(device.up2_threshold_map_.empty());
  EXPECT_TRUE(device.low2_threshold_map_.empty());
  EXPECT_TRUE(HostSettingsRan());
}

TEST_F(DeviceSettings, Mode5SkipsIncompleteLevelsAndMembers) {
  // A level needs its value, its UpReconverValue or the like, and its alarm level. In a, Up2 lacks
  // the alarm level; in d, a null and a list count as missing. Member c has no usable ID, so its
  // otherwise complete Up level is dropped, and e is not an object.
  Init(json(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
      "a": {"ID": "A", "SignalName": "sa",
            "UpValue": "30.5", "UpReconverValue": " 28", "UpAlarmLevel": "3x",
            "Up2Value": 40, "Up2ReconverValue": 38,
            "LowValue": "", "LowReconverValue": 17, "LowAlarmLevel": 1,
            "Low2Value": "abc", "Low2ReconverValue": -1.5, "Low2AlarmLevel": 4},
      "b": {"ID": "B", "SignalName": "",
            "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
      "c": {"ID": null, "SignalName": "sc",
            "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
      "d": {"ID": "D", "SignalName": "sd",
            "Up2Value": 2, "Up2ReconverValue": null, "Up2AlarmLevel": 1,
            "LowValue": 5, "LowReconverValue": 6, "LowAlarmLevel": [1]},
      "e": "not an object"}})"));
  // Numbers may be given as text and are read from the front: "30.5" gives 30.5, " 28" gives 28
  // and "3x" gives 3.
  EXPECT_EQ(device.up_threshold_map_,
            (device::LevelTable{{"sa", {"A001", 30.5f, 28.0f, false, 3}}}));
  EXPECT_TRUE(device.up2_threshold_map_.empty());
  EXPECT_TRUE(device.low_threshold_map_.empty());
  // The text "abc" is present, so the level counts as complete, but it has no digits and yields a
  // limit of 0.
  EXPECT_EQ(device.low2_threshold_map_,
            (device::LevelTable{{"sa", {"A004", 0.0f, -1.5f, false, 4}}}));
}

TEST_F(DeviceSettings, Mode5RebuildsItsTablesOnEveryCall) {
  // The alarm texts belong to mode 3; this entry shows that mode 5 clears none but its own tables.
  device.alarm_text_map_["kept"] = "t;";
  Init(json(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
      "a": {"ID": "A", "SignalName": "s1", "UpValue": 30, "UpReconverValue": 28,
            "UpAlarmLevel": 2, "LowValue": 15, "LowReconverValue": 17, "LowAlarmLevel": 2}}})"));
  std::get<3>(device.up_threshold_map_.at("s1")) = true;  // raised by a cycle
  Init(json(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
      "a": {"ID": "A", "SignalName": "s1", "UpValue": 31, "UpReconverValue": 29,
            "UpAlarmLevel": 1},
      "b": {"ID": "B", "SignalName": "s2", "Up2Value": 50, "Up2ReconverValue": 45,
            "Up2AlarmLevel": 3}}})"));
  // The entry is built anew, with the limits 31 and 29 and level 1, and the raised flag set above
  // is false again. An alarm state therefore does not outlast a call of InitSetting.
  EXPECT_EQ(device.up_threshold_map_,
            (device::LevelTable{{"s1", {"A001", 31.0f, 29.0f, false, 1}}}));
  EXPECT_EQ(device.up2_threshold_map_,
            (device::LevelTable{{"s2", {"B002", 50.0f, 45.0f, false, 3}}}));
  // The first call entered a Low level for s1. The second config has none, so the old entry must
  // go.
  EXPECT_TRUE(device.low_threshold_map_.empty());
  EXPECT_EQ(device.alarm_text_map_, (device::TextTable{{"kept", "t;"}}));
  // Even a config without thresholdSetting empties the tables, so the clearing must not depend on
  // there being entries to read.
  Init(json(R"({"appSetting": {"b_mode": 5}})"));
  EXPECT_TRUE(device.up_threshold_map_.empty() && device.up2_threshold_map_.empty());
}

}  // namespace
