#include "controller/mqtt/messages.h"

#include <json/value.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <ctime>

#include "controller/json_line.h"

namespace controller::mqtt {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \\u escape at `at`, or -1.
long code_unit_at(std::string_view json, std::size_t at) {
  if (at + 6 > json.size() || json[at] != '\\' || json[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_digit(json[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

void append_utf8(long code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The characters a JSON text must keep escaped.
bool stays_escaped(long code) { return code < 0x20 || code == '"' || code == '\\'; }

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

void append_unescaped(std::string_view json, std::string& out) {
  for (std::size_t at = 0; at < json.size();) {
    const std::size_t escape = std::min(json.find('\\', at), json.size());
    out.append(json, at, escape - at);
    at = escape;
    if (at + 1 >= json.size()) {
      out.append(json, at, json.size() - at);
      break;
    }
    long code = code_unit_at(json, at);
    std::size_t length = 6;
    if (code >= 0xD800 && code < 0xDC00) {
      const long low = code_unit_at(json, at + 6);
      code = low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00) : -1;
      length = 12;
    } else if (code >= 0xDC00 && code < 0xE000) {
      code = -1;
    }
    if (code < 0 || stays_escaped(code)) {
      out.append(json, at, 2);  // any other escape, whole, as it was
      at += 2;
      continue;
    }
    append_utf8(code, out);
    at += length;
  }
}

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
  const auto first = event.snapshot.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || event.snapshot[first] != '{') return "";
  std::string payload = "{\"cycle\":" + std::to_string(event.cycle) + ",\"snapshot\":";
  payload.reserve(payload.size() + event.snapshot.size() + 64);
  append_unescaped(event.snapshot, payload);
  payload += ",\"time\":\"" + time_text(event.time) + "\"}";
  return payload;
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
