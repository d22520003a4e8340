#include "controller/mqtt/messages.h"

#include <json/reader.h>
#include <json/value.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <ctime>
#include <memory>

#include "controller/json_line.h"

namespace controller::mqtt {

namespace {

Json::Value text(std::string_view view) { return Json::Value(std::string(view)); }

Json::Value stamped(const LocalTime& time, unsigned device_id, long long seq) {
  Json::Value object(Json::objectValue);
  object["seq"] = static_cast<Json::Int64>(seq);
  object["time"] = time_text(time);
  object["unit"] = device_id;
  return object;
}

}  // namespace

std::string unit_topic(const std::string& prefix, unsigned device_id, const char* leaf) {
  return prefix + "/" + std::to_string(device_id) + "/" + leaf;
}

std::string controller_topic(const std::string& prefix) { return prefix + "/controller"; }

std::string time_text(const LocalTime& time) {
  if (time.is_special()) return "";
  std::tm fields = boost::posix_time::to_tm(time);
  fields.tm_isdst = -1;
  std::mktime(&fields);
  const long offset_minutes = fields.tm_gmtoff / 60;
  char offset[48];
  std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", offset_minutes < 0 ? '-' : '+',
                std::labs(offset_minutes) / 60, std::labs(offset_minutes) % 60);
  return boost::posix_time::to_iso_extended_string(time) + offset;
}

std::string presence_payload(bool online, const std::string& time, std::string_view reason) {
  Json::Value object(Json::objectValue);
  object["state"] = online ? "online" : "offline";
  if (!time.empty()) object["time"] = time;
  object["reason"] = text(reason);
  return json_line(object);
}

std::string state_payload(const CycleCompleted& event) {
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  Json::Value object(Json::objectValue);
  object["time"] = time_text(event.time);
  object["cycle"] = static_cast<Json::Int64>(event.cycle);
  Json::Value& snapshot = object["snapshot"];
  if (!reader->parse(event.snapshot.data(), event.snapshot.data() + event.snapshot.size(),
                     &snapshot, nullptr))
    return "";
  return json_line(object);
}

std::string alarm_payload(const AlarmChanged& event, long long seq) {
  Json::Value object = stamped(event.time, event.device_id, seq);
  object["id"] = text(event.id);
  object["alarm_id"] = text(event.alarm_id);
  object["name"] = text(event.name);
  object["text"] = text(event.text);
  object["level"] = event.level;
  object["state"] = event.raised ? "raised" : "cleared";
  return json_line(object);
}

std::string analog_payload(const AnalogReported& event, long long seq) {
  Json::Value object = stamped(event.time, event.device_id, seq);
  object["alarm_id"] = text(event.alarm_id);
  object["name"] = text(event.name);
  object["value"] = event.value;
  return json_line(object);
}

std::string communication_payload(const CommunicationChanged& event, long long seq) {
  Json::Value object = stamped(event.time, event.device_id, seq);
  object["event"] = event.online ? "communication restored" : "communication lost";
  object["reason"] = text(event.reason);
  return json_line(object);
}

std::string command_event_payload(const CommandCompleted& event, long long seq) {
  Json::Value object = stamped(event.time, event.device_id, seq);
  object["event"] = "command";
  object["command"] = text(event.command);
  object["outcome"] = text(event.outcome);
  object["acknowledged"] = event.acknowledged;
  return json_line(object);
}

}  // namespace controller::mqtt
