/*
 * Holds the texts as compile-time string views, which refer to literals and need no setup at
 * start. Three nested namespaces split them by use, so a name such as kMobile can stand for a
 * different text in each. log_line streams its pieces with nothing between them, so blanks and
 * colons belong to the constants. The mode table in device/rule_modes.h takes its folder names
 * from here.
 */
#pragma once
// Every fixed text of the device settings in one place: log lines, the
// configuration members, rule file places and sections.

#include <iostream>
#include <string_view>

namespace device::setting_text {

// The pieces of the progress lines InitSetting writes on standard output,
// in the order they are written.
namespace log {
inline constexpr std::string_view kMode = "InitSetting ";
inline constexpr std::string_view kModeValue = " b_mode_:";
inline constexpr std::string_view kTestCandidate = "test ini/yaml:";
inline constexpr std::string_view kNotFoundId = "data_id:";
inline constexpr std::string_view kNotFoundType = " model:";
inline constexpr std::string_view kNotFoundEnd = " b ini not found";
inline constexpr std::string_view kFileName = "parse ini/yaml filename:";
inline constexpr std::string_view kBeforeLoad = "before load";
inline constexpr std::string_view kAfterLoad = "after load";
inline constexpr std::string_view kBeforeAlarm = "before parse alarm";
inline constexpr std::string_view kAlarmEntry = "parse alarm:";
inline constexpr std::string_view kAlarmArrow = " >> ";
inline constexpr std::string_view kAfterAlarm = "after parse alarm";
inline constexpr std::string_view kAiTable = "AI ";
inline constexpr std::string_view kAiKey = "first:";
inline constexpr std::string_view kAiAlarmId = " second:";
inline constexpr std::string_view kAiName = " name:";
inline constexpr std::string_view kHere1 = "here 1";
inline constexpr std::string_view kHere2 = "here 2";
inline constexpr std::string_view kHereMember = "here ";
inline constexpr std::string_view kNMAlarmIdMissing = " NMAlarmID is missing";
inline constexpr std::string_view kIdMissing = " ID is missing";
inline constexpr std::string_view kSignalNumberMissing = " SignalNumber is missing";
inline constexpr std::string_view kMobile = "mobile:";
inline constexpr std::string_view kMobileText = ":";
inline constexpr std::string_view kMobileLevel = " level:";
inline constexpr std::string_view kMobileValue = " value:";
}  // namespace log

// Members of the configuration object.
namespace config {
inline constexpr std::string_view kAppSetting = "appSetting";
inline constexpr std::string_view kRuleMode = "b_mode";
inline constexpr std::string_view kThresholdSetting = "thresholdSetting";
inline constexpr std::string_view kSignalName = "SignalName";
inline constexpr std::string_view kNMAlarmId = "NMAlarmID";
inline constexpr std::string_view kId = "ID";
inline constexpr std::string_view kSignalNumber = "SignalNumber";
// RunComparisonEngine appends the member's value straight to the alarm text, so a text A closed by
// this piece reads "A;5" for the value 5.
inline constexpr std::string_view kAlarmTextPieceEnd = ";";
inline constexpr std::string_view kUpValue = "UpValue";
inline constexpr std::string_view kUpRecover = "UpReconverValue";
inline constexpr std::string_view kUpLevel = "UpAlarmLevel";
// The four suffixes differ, so one base text A gives four distinct texts: A001, A002, A003 and
// A004.
inline constexpr std::string_view kUpSuffix = "001";
inline constexpr std::string_view kUp2Value = "Up2Value";
inline constexpr std::string_view kUp2Recover = "Up2ReconverValue";
inline constexpr std::string_view kUp2Level = "Up2AlarmLevel";
inline constexpr std::string_view kUp2Suffix = "002";
inline constexpr std::string_view kLowValue = "LowValue";
inline constexpr std::string_view kLowRecover = "LowReconverValue";
inline constexpr std::string_view kLowLevel = "LowAlarmLevel";
inline constexpr std::string_view kLowSuffix = "003";
inline constexpr std::string_view kLow2Value = "Low2Value";
inline constexpr std::string_view kLow2Recover = "Low2ReconverValue";
inline constexpr std::string_view kLow2Level = "Low2AlarmLevel";
inline constexpr std::string_view kLow2Suffix = "004";
}  // namespace config

// Where rule files are looked for, and what they hold.
namespace rule_file {
// Relative, so it resolves against the process's working directory. It brings its own slash, while
// the folder names below need kFolderEnd after them, as in "./ini/unicom/".
inline constexpr std::string_view kRoot = "./ini/";
inline constexpr std::string_view kFolderEnd = "/";
inline constexpr std::string_view kYaml = ".yaml";
inline constexpr std::string_view kIni = ".ini";
// rule_mode gives this folder to modes 1 and 5 and to values it does not list, kTelecom to 2 and
// kMobile to 3.
inline constexpr std::string_view kUnicom = "unicom";
inline constexpr std::string_view kTelecom = "telecom";
inline constexpr std::string_view kMobile = "mobile";
// The mode table has only mode 1 take this section; ALARM serves mode 1 for its alarm ids and mode
// 3 with whole values.
inline constexpr std::string_view kAiSection = "AI";
inline constexpr std::string_view kAlarmSection = "ALARM";
// Mode 3 values stay whole here and are split later at text::kValueSeparator, also a comma, so a
// new separator in the rule files has to change both.
inline constexpr std::string_view kFieldSeparator = ",";
}  // namespace rule_file

// Writes one progress line, its pieces in order, on standard output.
template <class... Pieces>
void log_line(const Pieces&... pieces) {
  (std::cout << ... << pieces) << '\n';
}

}  // namespace device::setting_text
