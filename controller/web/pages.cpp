#include "controller/web/pages.h"

#include <kainjow/mustache.hpp>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "controller/local_time.h"
#include "controller/web/history_plots.h"
#include "controller/web/unit_view.h"
#include "controller/web/web_files.h"

namespace controller::web {
namespace {

using kainjow::mustache::data;
using kainjow::mustache::mustache;
using kainjow::mustache::partial;

// The overview's columns after the unit and its state: main values by label.
constexpr const char* kOverviewValues[] = {"On/off",
                                           "Operating mode",
                                           "Return-air temperature",
                                           "Return-air humidity",
                                           "Supply-air temperature set point",
                                           "Humidity set point"};

// A template of controller/web/files/, parsed once; its partials are the
// files of their names.
std::string render(const char* file, data values) {
  thread_local std::map<std::string, mustache> parsed;
  auto found = parsed.find(file);
  if (found == parsed.end()) {
    found = parsed.emplace(file, mustache(std::string(web_file(file)))).first;
    if (!found->second.is_valid())
      throw std::logic_error(std::string(file) + ": " + found->second.error_message());
  }
  for (const char* name : {"unit_summary", "unit_events"})
    values.set(name,
               partial([name] { return std::string(web_file(std::string(name) + ".mustache")); }));
  return found->second.render(values);
}

// The body is HTML that render already produced. Only a unit page passes an object as unit; the
// default, data(false), is no object, so other pages get neither the unit nor its script.
std::string page(const std::string& title, const std::string& body, data unit = data(false)) {
  data values;
  values.set("title", title);
  values.set("style", std::string(web_file("page.css")));
  values.set("body", body);
  if (unit.is_object()) {
    values.set("unit", unit);
    values.set("script", std::string(web_file("unit.js")));
  }
  return render("page.mustache", values);
}

// 1.234 becomes "1.23"; snprintf cuts a longer text at the buffer's end instead of writing past
// it.
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

// A value without a unit gets no trailing space; "21.5" with "°C" becomes "21.5 °C".
std::string shown_value(const MainValue& value) {
  return value.value + (value.unit.empty() ? "" : " " + value.unit);
}

std::string state_of(const UnitStatus& unit) { return unit.online ? "online" : "offline"; }

std::string last_cycle_of(const UnitStatus& unit) {
  return unit.last_cycle ? readable_time_text(*unit.last_cycle) : "-";
}

// Cells follow kOverviewValues one for one, and a value the unit lacks still takes a cell, as "-".
// Leaving it out would shift the later cells under the wrong headings, which overview_page builds
// from the same array.
data overview_row(const UnitStatus& unit) {
  const auto values = unit_values(unit);
  data cells(data::type::list);
  for (const char* label : kOverviewValues) {
    const MainValue* value = value_labelled(values, label);
    data cell;
    cell.set("label", label);
    cell.set("text", value ? shown_value(*value) : "-");
    cells.push_back(cell);
  }
  data row;
  row.set("id", std::to_string(unit.device_id));
  row.set("state", state_of(unit));
  row.set("since", readable_time_text(unit.since));
  row.set("cells", cells);
  row.set("alarm_count", std::to_string(unit.active_alarms.size()));
  row.set("last_cycle", last_cycle_of(unit));
  return row;
}

std::string scalar_text(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isBool()) return value.asBool() ? "true" : "false";
  if (value.isDouble()) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value.asDouble());
    return text;
  }
  if (value.isNumeric()) return value.asString();
  // Null and arrays end here; asString would throw on an array.
  return "-";
}

data values_list(const UnitStatus& unit) {
  data list(data::type::list);
  for (const auto& value : unit_values(unit)) {
    data item;
    item.set("label", value.label);
    item.set("text", shown_value(value));
    list.push_back(item);
  }
  return list;
}

data alarms_list(const UnitStatus& unit) {
  data list(data::type::list);
  for (const auto& alarm : unit.active_alarms) {
    data item;
    item.set("name", alarm.name);
    item.set("level", std::to_string(alarm.level));
    item.set("since", readable_time_text(alarm.since));
    list.push_back(item);
  }
  return list;
}

// The latest first.
data changes_list(const UnitStatus& unit) {
  data list(data::type::list);
  // Walks backwards, so the entry stored last comes first; changes_json keeps the stored order.
  for (auto change = unit.recent_alarm_changes.rbegin(); change != unit.recent_alarm_changes.rend();
       ++change) {
    data item;
    item.set("time", readable_time_text(change->time));
    item.set("name", change->name);
    item.set("change", change->raised ? "raised" : "cleared");
    item.set("text", change->text);
    list.push_back(item);
  }
  return list;
}

// Reversed like changes_list, so that both lists read the same way.
data communication_list(const UnitStatus& unit) {
  data list(data::type::list);
  for (auto event = unit.recent_communication.rbegin(); event != unit.recent_communication.rend();
       ++event) {
    data item;
    item.set("time", readable_time_text(event->time));
    item.set("state", event->online ? "online" : "offline");
    item.set("reason", event->reason);
    list.push_back(item);
  }
  return list;
}

// Every member but the alarm flags, which the alarms show.
data snapshot_list(const Json::Value& document) {
  data list(data::type::list);
  // A unit without a snapshot gives a null document and so an empty list.
  if (!document.isObject()) return list;
  // The names come sorted, so the rows keep their order from one refresh to the next.
  for (const auto& name : document.getMemberNames()) {
    const Json::Value& value = document[name];
    if (value.isObject()) continue;
    data item;
    item.set("name", name);
    item.set("value", scalar_text(value));
    list.push_back(item);
  }
  return list;
}

// What the live parts of the unit page show.
data live_data(const UnitStatus& unit) {
  data values;
  values.set("state", state_of(unit));
  values.set("since", readable_time_text(unit.since));
  values.set("cycled", data(unit.last_cycle.has_value()));
  values.set("last_cycle", last_cycle_of(unit));
  values.set("duration", seconds_text(unit.last_cycle_seconds));
  values.set("cycles_completed", std::to_string(unit.cycles_completed));
  values.set("cycles_failed", std::to_string(unit.cycles_failed));
  values.set("requests_retried", std::to_string(unit.requests_retried));
  values.set("last_error", unit.last_error.empty() ? "none" : unit.last_error);
  values.set("values", values_list(unit));
  values.set("alarms", alarms_list(unit));
  values.set("changes", changes_list(unit));
  values.set("communication", communication_list(unit));
  values.set("snapshot", snapshot_list(snapshot_document(unit)));
  return values;
}

data plots_data(unsigned device_id, const std::string& span, const std::string& svg) {
  data spans(data::type::list);
  for (const auto& known : kPlotSpans) {
    data item;
    item.set("id", std::to_string(device_id));
    item.set("name", known.name);
    item.set("title", known.title);
    // Compared with the name plot_span settles on, not with the raw request text, so the marked
    // span is the one the plots are drawn for: WebServer::Plots resolves the text through
    // plot_span too.
    item.set("current", data(std::string(known.name) == plot_span(span).name));
    spans.push_back(item);
  }
  data plots;
  plots.set("spans", spans);
  plots.set("svg", svg);
  return plots;
}

}  // namespace

std::string overview_page(const std::vector<UnitStatus>& units) {
  data columns(data::type::list);
  for (const char* label : kOverviewValues) columns.push_back(data(std::string(label)));
  data rows(data::type::list);
  for (const auto& unit : units) rows.push_back(overview_row(unit));
  data values;
  values.set("columns", columns);
  values.set("units", rows);
  return page("kivrel-host: units", render("overview.mustache", values));
}

std::string unit_page(const UnitStatus& unit, const std::string& span, const std::string& plots) {
  const std::string id = std::to_string(unit.device_id);
  data values = live_data(unit);
  values.set("id", id);
  // Left unset when there are no plots, so that a template section on this key renders nothing.
  if (!plots.empty()) values.set("plots", plots_data(unit.device_id, span, plots));
  // A new data is an object, which is what makes page() add the unit and its script.
  data body;
  body.set("id", id);
  body.set("span", plot_span(span).name);
  return page("kivrel-host: unit " + id, render("unit.mustache", values), body);
}

std::string unit_live_parts(const UnitStatus& unit) {
  // Taken once for both fragments, so the summary and the events describe the same status.
  const data values = live_data(unit);
  return render("unit_summary.mustache", values) + render("unit_events.mustache", values);
}

std::string not_found_page(const std::string& what) {
  data values;
  values.set("what", what);
  return page("kivrel-host: not found", render("not_found.mustache", values));
}

}  // namespace controller::web
