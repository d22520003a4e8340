#include "controller/mqtt/messages.h"

#include <json/value.h>

#include <array>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "controller/json_line.h"
#include "controller/local_time.h"
#include "controller/mqtt/snapshot_members.h"

namespace controller::mqtt {

namespace {

// Each character's value as a hex digit; 0xFF for any other.
constexpr std::array<unsigned char, 256> kHexValue = [] {
  std::array<unsigned char, 256> table{};
  // The filler has to lie above 0xF: a zero left here would make every stray character count as
  // the digit 0.
  for (auto& value : table) value = 0xFF;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<unsigned char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<unsigned char>(c - 'A' + 10);
  return table;
}();

// The four hex digits of a \\u escape at `at`, or -1.
long code_unit_at(const char* at, const char* end) {
  // An escape is six characters long, so a text that ends sooner gives -1 before any digit is
  // read.
  if (end - at < 6 || at[0] != '\\' || at[1] != 'u') return -1;
  const auto digit = [&](int i) { return kHexValue[static_cast<unsigned char>(at[i])]; };
  const unsigned d0 = digit(2), d1 = digit(3), d2 = digit(4), d3 = digit(5);
  // Valid digits ORed together stay within 0xF, while a single 0xFF goes beyond it, so one test
  // covers all four.
  if ((d0 | d1 | d2 | d3) > 0xF) return -1;
  return static_cast<long>(d0 << 12 | d1 << 8 | d2 << 4 | d3);
}

// Writes the code point at `out` and returns the end: at most four bytes,
// never more than the escape it replaces.
char* put_utf8(long code, char* out) {
  // The code point must not be a surrogate; the caller sorts those out first. 0x20AC, for example,
  // takes the three-byte branch and becomes E2 82 AC.
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

bool is_object_text(std::string_view json) {
  // Only the first character after white space is looked at. An empty or blank text is no object,
  // and a broken one that starts with a brace still passes.
  const auto first = json.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && json[first] == '{';
}

// The characters a JSON text must keep escaped.
bool stays_escaped(long code) { return code < 0x20 || code == '"' || code == '\\'; }

// The view need not end in a zero byte, so its length is carried over through a std::string.
Json::Value text(std::string_view view) { return Json::Value(std::string(view)); }

Json::Value stamped(const LocalTime& time, unsigned device_id, long long seq) {
  Json::Value object(Json::objectValue);
  // Where Json::Int64 is long, a plain long long would be ambiguous among the constructors of
  // Json::Value.
  object["seq"] = static_cast<Json::Int64>(seq);
  object["time"] = iso_time_text(time);
  object["unit"] = device_id;
  return object;
}

}  // namespace

std::string unit_topic(const std::string& prefix, unsigned device_id, const char* leaf) {
  return prefix + "/" + std::to_string(device_id) + "/" + leaf;
}

std::string controller_topic(const std::string& prefix) { return prefix + "/controller"; }

std::string value_meta_payload(std::string_view label, std::string_view unit) {
  Json::Value object(Json::objectValue);
  object["label"] = text(label);
  object["unit"] = text(unit);
  return json_line(object);
}

// Written in place: the text never grows, so `out` is sized for all of
// `json` once and cut to what was written.
void append_unescaped(std::string_view json, std::string& out) {
  const std::size_t start = out.size();
  out.resize(start + json.size());
  char* to = out.data() + start;
  const char* from = json.data();
  const char* const end = from + json.size();
  while (from < end) {
    const auto* escape =
        static_cast<const char*>(std::memchr(from, '\\', static_cast<std::size_t>(end - from)));
    const char* const run_end = escape != nullptr ? escape : end;
    std::memcpy(to, from, static_cast<std::size_t>(run_end - from));
    to += run_end - from;
    from = run_end;
    // Escapes follow each other in runs: each is read where the last ended.
    while (from < end && *from == '\\') {
      if (end - from < 2) {
        *to++ = *from++;
        break;
      }
      long code = code_unit_at(from, end);
      std::size_t length = 6;
      if (code >= 0xD800 && code < 0xDC00) {
        const long low = code_unit_at(from + 6, end);
        code =
            low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00) : -1;
        length = 12;
      } else if (code >= 0xDC00 && code < 0xE000) {
        code = -1;
      }
      if (code < 0 || stays_escaped(code)) {
        to[0] = from[0];  // any other escape, whole, as it was
        to[1] = from[1];
        to += 2;
        from += 2;
        continue;
      }
      to = put_utf8(code, to);
      from += length;
    }
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

std::string presence_payload(bool online, const std::string& time, std::string_view reason) {
  Json::Value object(Json::objectValue);
  object["state"] = online ? "online" : "offline";
  // An empty time leaves the member out rather than publishing an empty string.
  if (!time.empty()) object["time"] = time;
  object["reason"] = text(reason);
  return json_line(object);
}

std::string will_payload(const std::string& since) {
  Json::Value object(Json::objectValue);
  object["state"] = "offline";
  object["since"] = since;
  object["reason"] = "the connection to the controller was lost";
  return json_line(object);
}

std::string state_payload(const CycleCompleted& event) {
  const bool from_text = !event.snapshot.empty() || event.document == nullptr;
  if (from_text ? !is_object_text(event.snapshot) : !event.document->isObject()) return "";
  std::string payload = "{\"cycle\":" + std::to_string(event.cycle) + ",\"snapshot\":";
  if (from_text) {
    payload.reserve(payload.size() + event.snapshot.size() + 64);
    append_unescaped(event.snapshot, payload);
    while (payload.back() == '\n' || payload.back() == '\r' || payload.back() == ' ')
      payload.pop_back();
  } else {
    append_value_text(*event.document, payload);
  }
  payload += ",\"time\":\"" + iso_time_text(event.time) + "\"}";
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

// Shares the "event" leaf with command_event_payload; consumers tell the two apart by the "event"
// member.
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
