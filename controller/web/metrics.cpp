#include "controller/web/metrics.h"

#include <cctype>
#include <cmath>

#include "controller/local_time.h"
#include "controller/shortest_number.h"
#include "controller/web/unit_view.h"
#include "kivrel/snapshot/catalogue.h"

namespace controller::web {
namespace {

namespace link = kivrel::link;
namespace snapshot = kivrel::snapshot;

// What the controller knows of a unit whether or not it answers.
struct StateFamily {
  const char* name;
  const char* type;
  const char* help;
  bool (*known)(const UnitStatus&);  // whether the unit has a sample
  double (*value)(const UnitStatus&);
};

bool always(const UnitStatus&) { return true; }
bool cycle_completed(const UnitStatus& u) { return u.last_cycle.has_value(); }

constexpr StateFamily kStateFamilies[] = {
    {"kivrel_unit_online", "gauge", "Whether the unit answers its polls (1) or is offline (0).",
     always, [](const UnitStatus& u) { return u.online ? 1.0 : 0.0; }},
    {"kivrel_cycles_completed_total", "counter", "Polling cycles completed since the start.",
     always, [](const UnitStatus& u) { return static_cast<double>(u.cycles_completed); }},
    {"kivrel_cycles_failed_total", "counter", "Polling cycles failed since the start.", always,
     [](const UnitStatus& u) { return static_cast<double>(u.cycles_failed); }},
    {"kivrel_requests_retried_total", "counter",
     "Requests sent again within their cycle since the start.", always,
     [](const UnitStatus& u) { return static_cast<double>(u.requests_retried); }},
    {"kivrel_last_cycle_timestamp_seconds", "gauge",
     "When the last completed cycle ended, in seconds since 1970; none before the first.",
     cycle_completed, [](const UnitStatus& u) { return unix_seconds(*u.last_cycle); }},
    {"kivrel_last_cycle_duration_seconds", "gauge",
     "How long the last completed cycle took; none before the first.", cycle_completed,
     [](const UnitStatus& u) { return u.last_cycle_seconds; }},
    {"kivrel_active_alarms", "gauge", "Alarms active now.", always,
     [](const UnitStatus& u) { return static_cast<double>(u.active_alarms.size()); }},
};

// The states a series shows from the snapshot, each from one catalogue row.
// A two-state or register-test row is 1 for its second text, 0 for its
// first; an enumeration row is one sample of 1 with its text as `state`. A
// row without help continues the family of the row above.
struct SnapshotSeries {
  const char* name;
  const char* help;
  link::Point source;
  const char* compressor;  // the `compressor` label's value; null for none
};

constexpr SnapshotSeries kSnapshotSeries[] = {
    {"kivrel_unit_on", "Whether the unit is switched on (1) or off (0).", link::bit(8001), nullptr},
    {"kivrel_compressor_on", "Whether the compressor is commanded on (1) or off (0).",
     link::bit(8131), "1"},
    {"kivrel_compressor_on", nullptr, link::bit(8163), "2"},
    {"kivrel_compressor_state", "The compressor's state, as the unit names it (value 1).",
     link::reg(8118), "1"},
    {"kivrel_compressor_state", nullptr, link::reg(8150), "2"},
};

struct UnitSuffix {
  const char* unit;
  const char* suffix;
};
constexpr UnitSuffix kUnitSuffixes[] = {{"°C", "_celsius"}, {"%RH", "_percent"}};

std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return shortest_text(value);
}

std::string label_value(const std::string& text) {
  std::string quoted;
  for (const char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    quoted += c;
  }
  return quoted;
}

// Labels after device_id: `,name="value"` each, quoted already.
std::string sample(const std::string& name, unsigned device_id, const std::string& labels,
                   double value) {
  return name + "{device_id=\"" + std::to_string(device_id) + "\"" + labels + "} " + number(value) +
         "\n";
}

std::string label(const char* name, const std::string& value) {
  return std::string(",") + name + "=\"" + label_value(value) + "\"";
}

std::string header(const std::string& name, const std::string& type, const std::string& help) {
  return "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Values are exported from a unit that answers and has completed a cycle
// since it last went offline, so that none outlives the cycle it came from:
// an offline unit's series end, as an exporter's do for a target it cannot
// read. A unit coming back is online before the cycle that brought it back
// is told, and until then its last values are still the old ones.
bool values_current(const UnitStatus& unit) {
  if (!unit.online || !unit.last_cycle) return false;
  for (auto event = unit.recent_communication.rbegin(); event != unit.recent_communication.rend();
       ++event)
    if (!event->online) return *unit.last_cycle > event->time;
  return true;
}

// The unit's snapshot document, for those units whose values are current.
struct UnitValues {
  const UnitStatus* unit;
  Json::Value document;
  std::vector<MainValue> values;
};

// The measurements are the main values that are numbers, in the table's order.
struct Measurement {
  std::string name;
  std::string label;
  std::string unit;
};

std::vector<Measurement> measurements(const std::vector<UnitValues>& units) {
  std::vector<Measurement> found;
  for (const auto& unit : units)
    for (const auto& value : unit.values) {
      if (!value.raw.isNumeric() || value.unit.empty()) continue;
      bool known = false;
      for (const auto& m : found) known = known || m.label == value.label;
      if (!known)
        found.push_back({measurement_name(value.label, value.unit), value.label, value.unit});
    }
  return found;
}

void append_state_families(const std::vector<UnitStatus>& units, std::string& text) {
  for (const auto& family : kStateFamilies) {
    text += header(family.name, family.type, family.help);
    for (const auto& unit : units)
      if (family.known(unit)) text += sample(family.name, unit.device_id, "", family.value(unit));
  }
}

void append_alarms(const std::vector<UnitStatus>& units, std::string& text) {
  text += header("kivrel_alarm_active", "gauge",
                 "Each alarm active now (value 1), by its alarm point, name and level.");
  for (const auto& unit : units)
    for (const auto& alarm : unit.active_alarms)
      text += sample("kivrel_alarm_active", unit.device_id,
                     label("alarm_id", alarm.alarm_id) + label("name", alarm.name) +
                         label("level", std::to_string(alarm.level)),
                     1);
}

void append_snapshot_series(const std::vector<UnitValues>& units, std::string& text) {
  for (const auto& series : kSnapshotSeries) {
    if (series.help != nullptr) text += header(series.name, "gauge", series.help);
    const snapshot::Row& row = catalogue_row(series.source);
    const std::string compressor = series.compressor ? label("compressor", series.compressor) : "";
    for (const auto& unit : units) {
      const Json::Value& value = unit.document[row.key];
      if (!value.isString()) continue;
      const std::string shown = value.asString();
      if (row.kind == snapshot::Kind::Enumeration)
        text += sample(series.name, unit.unit->device_id, compressor + label("state", shown), 1);
      else if (shown == row.texts.first || shown == row.texts.second)
        text += sample(series.name, unit.unit->device_id, compressor, shown == row.texts.second);
    }
  }
}

void append_modes(const std::vector<UnitValues>& units, std::string& text) {
  text += header("kivrel_operating_mode", "gauge",
                 "Whether the unit is in the mode (1) or not (0), as the unit names its modes.");
  for (const auto& unit : units)
    snapshot::for_each_row([&](const snapshot::Row& row) {
      if (!names_a_mode(row)) return;
      const Json::Value& value = unit.document[row.key];
      if (!value.isString()) return;
      text += sample("kivrel_operating_mode", unit.unit->device_id, label("mode", mode_of(row)),
                     value.asString() == row.texts.second);
    });
}

void append_measurements(const std::vector<UnitValues>& units, std::string& text) {
  for (const auto& m : measurements(units)) {
    text +=
        header(m.name, "gauge", m.label + ", in " + m.unit + ", from the last completed cycle.");
    for (const auto& unit : units)
      if (const MainValue* value = value_labelled(unit.values, m.label);
          value && value->raw.isNumeric())
        text += sample(m.name, unit.unit->device_id, "", value->raw.asDouble());
  }
}

}  // namespace

std::string measurement_name(const std::string& label, const std::string& unit) {
  std::string name = "kivrel_";
  for (const unsigned char c : label) {
    if (std::isalnum(c))
      name += static_cast<char>(std::tolower(c));
    else if (name.back() != '_')
      name += '_';
  }
  while (name.back() == '_') name.pop_back();
  for (const auto& known : kUnitSuffixes)
    if (unit == known.unit) name += known.suffix;
  return name;
}

std::string metrics_text(const std::vector<UnitStatus>& units, const std::string& version) {
  std::string text = header("kivrel_build_info", "gauge", "The controller's version (value 1).") +
                     "kivrel_build_info{version=\"" + label_value(version) + "\"} 1\n";
  append_state_families(units, text);
  append_alarms(units, text);
  std::vector<UnitValues> current;
  for (const auto& unit : units) {
    if (!values_current(unit)) continue;
    Json::Value document = snapshot_document(unit);
    if (!document.isObject()) continue;
    auto values = main_values(document);
    current.push_back({&unit, std::move(document), std::move(values)});
  }
  append_snapshot_series(current, text);
  append_modes(current, text);
  append_measurements(current, text);
  return text;
}

}  // namespace controller::web
