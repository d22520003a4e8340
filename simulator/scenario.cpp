/*
 * Reads a JSON timeline and plays it into a unit's store and fault plan. load_scenario reads the
 * file, and parse_scenario checks the whole text and builds the events, so a mistake in a late
 * event shows before anything is applied. The Scenario sorts its events and keeps its place in
 * next_; repeated calls of apply_due with the current time then carry out what has come due.
 */
#include "simulator/scenario.h"

#include <json/reader.h>
#include <json/value.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

std::uint16_t value_from_json(Space space, const Json::Value& value) {
  if (!value.isIntegral()) throw std::invalid_argument("a point's value must be a whole number");
  // Goes through text so that parse_value applies the same ranges as on the command line.
  return parse_value(space, value.asString());
}

std::vector<PointValue> point_values(const Json::Value& object) {
  if (!object.isObject()) throw std::invalid_argument("\"set\" and \"write\" take an object");
  std::vector<PointValue> values;
  for (const auto& name : object.getMemberNames()) {
    const PointName point = parse_point(name);
    values.push_back({point, value_from_json(point.space, object[name])});
  }
  return values;
}

std::vector<PointName> point_names(const Json::Value& list) {
  if (!list.isArray()) throw std::invalid_argument("\"release\" takes a list of points");
  std::vector<PointName> names;
  for (const auto& name : list) {
    if (!name.isString()) throw std::invalid_argument("\"release\" takes a list of points");
    names.push_back(parse_point(name.asString()));
  }
  return names;
}

ScenarioEvent parse_event(const Json::Value& event) {
  // A missing "at" reads as null, which is not numeric, so it is refused here too. The object test
  // must come first, as other kinds of value cannot be indexed by name.
  if (!event.isObject() || !event["at"].isNumeric() || event["at"].asDouble() < 0)
    throw std::invalid_argument("every event needs \"at\", seconds from the start");
  ScenarioEvent parsed;
  parsed.at_s = event["at"].asDouble();
  if (event.isMember("note")) {
    if (!event["note"].isString()) throw std::invalid_argument("\"note\" takes a text");
    parsed.note = event["note"].asString();
  }
  if (event.isMember("set")) parsed.set = point_values(event["set"]);
  if (event.isMember("release")) parsed.release = point_names(event["release"]);
  if (event.isMember("write")) parsed.write = point_values(event["write"]);
  if (event.isMember("silent")) {
    if (!event["silent"].isNumeric() || event["silent"].asDouble() < 0)
      throw std::invalid_argument("\"silent\" takes seconds");
    parsed.silent_s = event["silent"].asDouble();
  }
  return parsed;
}

// The reader's report ("* Line 1, Column 1\n  Syntax error ...\n") on one line.
std::string one_line(const std::string& report) {
  std::string line;
  std::istringstream lines(report);
  for (std::string part; std::getline(lines, part);) {
    // A line of only stars and spaces finds nothing, and erasing up to npos empties it, so it is
    // skipped below.
    part.erase(0, part.find_first_not_of("* "));
    if (!part.empty()) line += line.empty() ? part : ": " + part;
  }
  return line;
}

// The order matters when one event names a point twice: a point under both "set" and "release"
// ends up released, and "write" comes after both. The silence runs from now_s, not from the
// event's own time.
void apply(const ScenarioEvent& event, double now_s, UnitStore& store, FaultPlan& faults) {
  for (const auto& [point, value] : event.set) store.pin(point.space, point.address, value);
  for (const auto& point : event.release) store.release(point.space, point.address);
  for (const auto& [point, value] : event.write) store.write(point.space, point.address, value);
  if (event.silent_s > 0) faults.silence(now_s, event.silent_s);
}

}  // namespace

Scenario::Scenario(std::vector<ScenarioEvent> events) : events_(std::move(events)) {
  // apply_due stops at the first event still to come, so the events must be in time order. The
  // stable sort keeps events of the same time in file order.
  std::stable_sort(events_.begin(), events_.end(),
                   [](const ScenarioEvent& a, const ScenarioEvent& b) { return a.at_s < b.at_s; });
}

// Each event is applied once, and a late call catches up: with events at 1, 2 and 5 seconds, a
// first call at 3 applies two and the next call starts at the third. The result has one note for
// each event applied.
std::vector<std::string> Scenario::apply_due(double now_s, UnitStore& store, FaultPlan& faults) {
  std::vector<std::string> notes;
  for (; next_ < events_.size() && events_[next_].at_s <= now_s; ++next_) {
    apply(events_[next_], now_s, store, faults);
    notes.push_back(events_[next_].note);
  }
  return notes;
}

Scenario parse_scenario(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // jsoncpp reports some failures, such as nesting that is too deep, by throwing instead of
  // returning false; both become the same kind of error.
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors))
      throw std::invalid_argument("not JSON: " + one_line(errors));
  } catch (const Json::Exception& error) {
    throw std::invalid_argument(std::string("not JSON: ") + error.what());
  }
  if (!root.isObject() || !root["events"].isArray())
    throw std::invalid_argument("expected an object with an \"events\" list");
  std::vector<ScenarioEvent> events;
  for (const auto& event : root["events"]) events.push_back(parse_event(event));
  return Scenario(std::move(events));
}

Scenario load_scenario(const std::string& path) {
  std::error_code ignored;
  // Opening a folder can succeed on Linux and only the reading fails, which would be reported as
  // bad JSON. With the error_code a missing path does not throw here but fails at the open below.
  if (std::filesystem::is_directory(path, ignored))
    throw std::runtime_error("scenario " + path + " is a folder, not a file");
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read scenario " + path);
  std::ostringstream text;
  text << file.rdbuf();
  try {
    return parse_scenario(text.str());
  } catch (const std::invalid_argument& error) {
    // Adds the path, which parse_scenario does not know, and changes the type to
    // std::runtime_error, like the other failures here.
    throw std::runtime_error("scenario " + path + ": " + error.what());
  }
}

}  // namespace sim
