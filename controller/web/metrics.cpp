#include "controller/web/metrics.h"

#include <cctype>
#include <cstdio>
#include <iterator>

#include "controller/web/unit_view.h"

namespace controller::web {
namespace {

struct StateFamily {
  const char* name;
  const char* type;
  const char* help;
  double (*value)(const UnitStatus&);
};

constexpr StateFamily kStateFamilies[] = {
    {"kivrel_unit_online", "gauge", "Whether the unit answers its polls (1) or is offline (0).",
     [](const UnitStatus& u) { return u.online ? 1.0 : 0.0; }},
    {"kivrel_cycles_completed_total", "counter", "Polling cycles completed since the start.",
     [](const UnitStatus& u) { return static_cast<double>(u.cycles_completed); }},
    {"kivrel_cycles_failed_total", "counter", "Polling cycles failed since the start.",
     [](const UnitStatus& u) { return static_cast<double>(u.cycles_failed); }},
    {"kivrel_requests_retried_total", "counter", "Requests sent again within their cycle since the start.",
     [](const UnitStatus& u) { return static_cast<double>(u.requests_retried); }},
    {"kivrel_last_cycle_duration_seconds", "gauge", "How long the last completed cycle took.",
     [](const UnitStatus& u) { return u.last_cycle_seconds; }},
    {"kivrel_active_alarms", "gauge", "Alarms active now.",
     [](const UnitStatus& u) { return static_cast<double>(u.active_alarms.size()); }},
};

struct UnitSuffix {
  const char* unit;
  const char* suffix;
};
constexpr UnitSuffix kUnitSuffixes[] = {{"°C", "_celsius"}, {"%RH", "_percent"}};

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

std::string sample(const std::string& name, unsigned device_id, double value) {
  return name + "{device_id=\"" + std::to_string(device_id) + "\"} " + number(value) + "\n";
}

std::string header(const std::string& name, const std::string& type, const std::string& help) {
  return "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The measurements are the main values that are numbers, in the table's order.
struct Measurement {
  std::string name;
  std::string label;
  std::string unit;
};

std::vector<Measurement> measurements(const std::vector<std::vector<MainValue>>& per_unit) {
  std::vector<Measurement> found;
  for (const auto& values : per_unit)
    for (const auto& value : values) {
      if (!value.raw.isNumeric() || value.unit.empty()) continue;
      bool known = false;
      for (const auto& m : found) known = known || m.label == value.label;
      if (!known) found.push_back({measurement_name(value.label, value.unit), value.label, value.unit});
    }
  return found;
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

std::string metrics_text(const std::vector<UnitStatus>& units) {
  std::string text;
  for (const auto& family : kStateFamilies) {
    text += header(family.name, family.type, family.help);
    for (const auto& unit : units) text += sample(family.name, unit.device_id, family.value(unit));
  }
  std::vector<std::vector<MainValue>> values;
  for (const auto& unit : units) values.push_back(unit_values(unit));
  for (const auto& m : measurements(values)) {
    text += header(m.name, "gauge", m.label + ", in " + m.unit + ", from the last completed cycle.");
    for (std::size_t i = 0; i < units.size(); ++i)
      if (const MainValue* value = value_labelled(values[i], m.label); value && value->raw.isNumeric())
        text += sample(m.name, units[i].device_id, value->raw.asDouble());
  }
  return text;
}

}  // namespace controller::web
