#include "controller/host_setting.h"

#include <algorithm>
#include <iterator>

#include "controller/startup_error.h"

namespace controller {

namespace {

// where is the path below hostSetting, with its leading dot, or empty for the member itself:
// ".level.x" with "must be an integer" gives: configuration: "hostSetting".level.x must be an
// integer.
[[noreturn]] void refuse(const std::string& where, const std::string& why) {
  throw StartupError("configuration: \"hostSetting\"" + where + " " + why);
}

const Json::Value& object_member(const Json::Value& parent, const char* name,
                                 const std::string& where) {
  const Json::Value& member = parent[name];
  if (!member.isNull() && !member.isObject()) refuse(where + "." + name, "must be an object");
  return member;
}

float number_of(const Json::Value& value, const std::string& where) {
  if (!value.isNumeric()) refuse(where, "must be a number");
  // The value is narrowed to float, which holds whole numbers exactly only up to 16777216:
  // 16777217 is stored as 16777216.
  return value.asFloat();
}

void fill_levels(VelkVDevice& device, const Json::Value& levels) {
  for (const auto& key : levels.getMemberNames()) {
    const Json::Value& level = levels[key];
    if (!level.isInt()) refuse(".level." + key, "must be an integer");
    device.level_map_[key] = level.asInt();
  }
}

void fill_values(VelkVDevice& device, const Json::Value& values) {
  for (const auto& key : values.getMemberNames())
    device.value_map_[key] = number_of(values[key], ".value." + key);
}

// One analog-report test: the field that enables it when present.
struct ReportTest {
  // Also the name of the JSON member. The two pointers to members below say which flag and which
  // amount of a BAOSetting it fills.
  const char* field;
  bool VelkVDevice::BAOSetting::*enabled;
  float VelkVDevice::BAOSetting::*amount;
};

// Both loops of fill_reports run over this table, so a row added here is read and also accepted as
// a known name.
const ReportTest kReportTests[] = {
    {"abs_delta", &VelkVDevice::BAOSetting::abs_enabled, &VelkVDevice::BAOSetting::abs_delta},
    {"pct_delta", &VelkVDevice::BAOSetting::pct_enabled, &VelkVDevice::BAOSetting::pct_delta},
    {"period_minutes", &VelkVDevice::BAOSetting::period_enabled,
     &VelkVDevice::BAOSetting::period_minutes},
};

// For an alarm id with {"abs_delta": 0.5}, abs_enabled becomes true and abs_delta 0.5, and the
// other two tests keep what a new BAOSetting holds.
void fill_reports(VelkVDevice& device, const Json::Value& reports) {
  for (const auto& alarm_id : reports.getMemberNames()) {
    const std::string where = ".ao." + alarm_id;
    const Json::Value& fields = reports[alarm_id];
    if (!fields.isObject()) refuse(where, "must be an object");
    VelkVDevice::BAOSetting setting;
    for (const auto& test : kReportTests) {
      // Presence enables a test, not its amount: 0 enables it too. A null counts as present and is
      // then refused as not a number.
      if (!fields.isMember(test.field)) continue;
      setting.*test.enabled = true;
      setting.*test.amount = number_of(fields[test.field], where + "." + test.field);
    }
    for (const auto& name : fields.getMemberNames())
      if (std::none_of(std::begin(kReportTests), std::end(kReportTests),
                       [&](const ReportTest& test) { return name == test.field; }))
        refuse(where + "." + name, "is not a report setting");
    // Stored only once all its fields have passed, replacing the whole entry the id may have had.
    device.ao_setting_map_[alarm_id] = setting;
  }
}

}  // namespace

// config has to be an object or null, since it is looked up by name. Without a hostSetting the
// device is left untouched.
void apply_host_setting(VelkVDevice& device, const Json::Value& config) {
  const Json::Value& setting = config["hostSetting"];
  if (setting.isNull()) return;
  if (!setting.isObject()) refuse("", "must be an object");
  // Unknown names are looked for before any table is filled, so a misspelt table name leaves the
  // device unchanged.
  for (const auto& name : setting.getMemberNames())
    if (name != "level" && name != "value" && name != "ao")
      refuse("." + name, "is not a host table (level, value or ao)");
  fill_levels(device, object_member(setting, "level", ""));
  fill_values(device, object_member(setting, "value", ""));
  fill_reports(device, object_member(setting, "ao", ""));
}

}  // namespace controller
