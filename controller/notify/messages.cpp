#include "controller/notify/messages.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "controller/control/main_values.h"
#include "controller/input_text.h"
#include "controller/json_line.h"
#include "controller/local_time.h"
#include "kivrel/link/data_block.h"
#include "kivrel/snapshot/snapshot.h"

namespace controller::notify {

namespace {

Json::Value text(std::string_view view) { return Json::Value(std::string(view)); }

Json::Value stamped(EventKind kind, const LocalTime& time, unsigned device_id) {
  Json::Value record(Json::objectValue);
  record["kind"] = kind_name(kind);
  record["time"] = iso_time_text(time);
  record["unit"] = device_id;
  return record;
}

std::string base64(const unsigned char* bytes, std::size_t length) {
  // Four characters for each started group of three bytes: 45 bytes give 60, 1 byte gives 4.
  // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator, and
  // does not count it in its result.
  std::string out(4 * ((length + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes,
                                      static_cast<int>(length));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string base64(const std::string& text) {
  return base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Control characters count as not plain, so a line break within a subject ends up inside an
// encoded word and cannot start a header line of its own.
bool plain_ascii(const std::string& text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// The length of the UTF-8 character starting with `lead`; 1 for a stray byte.
std::size_t character_length(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Base64 of at most 45 bytes is 60 characters: with "=?UTF-8?B?" and "?="
// an encoded word stays within the 75 allowed.
constexpr std::size_t kWordBytes = 45;

std::string values_text(const Json::Value& values) {
  std::vector<MainValue> rows;
  for (const auto& value : values)
    rows.push_back({value["label"].asString(), value["text"].asString(), value["unit"].asString(),
                    value["value"]});
  std::string table;
  const std::string plain = values_table(rows);
  std::size_t start = 0;
  while (start < plain.size()) {
    const auto end = plain.find('\n', start);
    table += "  " + plain.substr(start, end - start) + "\n";
    start = end == std::string::npos ? plain.size() : end + 1;
  }
  return table;
}

// An ISO 8601 time as a person reads it: 2026-12-21 10:54:30 +01:00.
std::string readable(const Json::Value& time) {
  std::string text = time.asString();
  // 19 is the length of 2026-12-21T10:54:30; text that is shorter or has no T there, an empty one
  // included, is passed through as it is.
  if (text.size() < 19 || text[10] != 'T') return text;
  text[10] = ' ';
  // Searched from 19 on, past the dashes of the date. A fraction of a second is left out:
  // 2026-12-21T10:54:30.5+01:00 becomes 2026-12-21 10:54:30 +01:00.
  const auto offset = text.find_first_of("+-Z", 19);
  return text.substr(0, 19) + (offset == std::string::npos ? "" : " " + text.substr(offset));
}

// An empty value drops the whole line, so a cleared alarm whose raising time is not known shows no
// since line.
void add_line(std::string& out, const char* label, const std::string& value) {
  if (!value.empty()) out += std::string("  ") + label + value + "\n";
}

std::string event_text(const Json::Value& record) {
  std::string out = event_summary(record) + "\n";
  const std::string kind = record["kind"].asString();
  if (kind == "alarm") {
    add_line(out, "alarm:    ", record["alarm_id"].asString() + " " + record["name"].asString());
    add_line(out, "text:     ", record["text"].asString());
    add_line(out, "level:    ", std::to_string(record["level"].asInt()));
    add_line(out, "since:    ", readable(record["since"]));
    if (record["state"].asString() == "cleared")
      add_line(out, "cleared:  ", readable(record["time"]));
  } else if (kind == "communication") {
    add_line(out, "reason:   ", record["reason"].asString());
    add_line(out, "since:    ", readable(record["time"]));
  } else {
    add_line(out, "command:  ", record["command"].asString());
    add_line(out, "outcome:  ", record["outcome"].asString());
    add_line(out, "at:       ", readable(record["time"]));
  }
  add_line(out, "event:    ", "#" + std::to_string(record["seq"].asLargestInt()));
  if (record.isMember("values")) {
    out += "  main values of the last completed cycle";
    if (record.isMember("values_time")) out += " (" + readable(record["values_time"]) + ")";
    out += ":\n" + values_text(record["values"]);
  }
  return out;
}

std::string wrapped(const std::string& text, std::size_t width) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += width) out += text.substr(at, width) + "\r\n";
  return out;
}

}  // namespace

const char* kind_name(EventKind kind) {
  // No default case, so a compiler can warn when a kind is added without its text. The texts are
  // also what event_text and event_summary choose by.
  switch (kind) {
    case EventKind::Alarm: return "alarm";
    case EventKind::Communication: return "communication";
    case EventKind::Command: return "command";
  }
  return "";
}

Json::Value alarm_record(const AlarmChanged& event, const LocalTime& since) {
  Json::Value record = stamped(EventKind::Alarm, event.time, event.device_id);
  record["id"] = text(event.id);
  record["alarm_id"] = text(event.alarm_id);
  record["name"] = text(event.name);
  record["text"] = text(event.text);
  record["level"] = event.level;
  record["state"] = event.raised ? "raised" : "cleared";
  // A raised alarm ignores `since`, its own time being the start; a clearing without a known start
  // has no since member at all.
  if (event.raised)
    record["since"] = iso_time_text(event.time);
  else if (!since.is_special())
    record["since"] = iso_time_text(since);
  return record;
}

Json::Value communication_record(const CommunicationChanged& event) {
  Json::Value record = stamped(EventKind::Communication, event.time, event.device_id);
  record["state"] = event.online ? "online" : "offline";
  record["reason"] = text(event.reason);
  return record;
}

Json::Value command_record(const CommandCompleted& event) {
  Json::Value record = stamped(EventKind::Command, event.time, event.device_id);
  record["command"] = text(event.command);
  record["outcome"] = text(event.outcome);
  record["acknowledged"] = event.acknowledged;
  return record;
}

void add_values(Json::Value& record, const std::string& block) {
  // The size must match before the copy, which reads as many bytes as the struct has. The copy is
  // needed because the string's bytes need not be aligned for the struct.
  if (block.size() != sizeof(Kivrel_Data_t)) return;
  Kivrel_Data_t data;
  std::memcpy(&data, block.data(), sizeof data);
  Json::Value document;
  kivrel::snapshot::write_rows(data, document);
  record["values"] = values_json(main_values(document));
  const std::string time = iso_time_text(snapshot_time(document));
  if (!time.empty()) record["values_time"] = time;
}

Json::Value sent_record(const QueuedEvent& event) {
  Json::Value record;
  std::string reason;
  // Text that does not parse to an object becomes an empty one, so the event still goes out with
  // its number; its summary then reads as a command of unit 0.
  if (!parse_json(event.record, record, reason) || !record.isObject())
    record = Json::Value(Json::objectValue);
  record["seq"] = static_cast<Json::Int64>(event.seq);
  return record;
}

std::string event_summary(const Json::Value& record) {
  const std::string unit = "unit " + std::to_string(record["unit"].asUInt()) + ": ";
  const std::string kind = record["kind"].asString();
  if (kind == "alarm")
    return unit + record["name"].asString() + " " + record["state"].asString() + " (level " +
           std::to_string(record["level"].asInt()) + ")";
  if (kind == "communication")
    return unit + (record["state"].asString() == "offline" ? "offline" : "back online");
  return unit + "command " + record["command"].asString() + ": " + record["outcome"].asString();
}

std::string webhook_body(const std::vector<QueuedEvent>& events, const std::string& controller) {
  Json::Value body(Json::objectValue);
  body["controller"] = controller;
  Json::Value& list = body["events"] = Json::Value(Json::arrayValue);
  for (const auto& event : events) list.append(sent_record(event));
  return json_line(body);
}

std::string email_subject(const std::vector<QueuedEvent>& events, const std::string& controller) {
  if (events.empty()) return "[" + controller + "]";
  std::string subject = "[" + controller + "] " + event_summary(sent_record(events.front()));
  if (events.size() > 1)
    subject += ", and " + std::to_string(events.size() - 1) + " more event" +
               (events.size() > 2 ? "s" : "");
  return subject;
}

std::string email_text(const std::vector<QueuedEvent>& events, const std::string& controller) {
  std::string text = "The controller " + controller + " reports " + std::to_string(events.size()) +
                     (events.size() == 1 ? " event" : " events") + ".\n";
  for (const auto& event : events) text += "\n" + event_text(sent_record(event));
  return text;
}

std::string encoded_header_text(const std::string& text) {
  if (plain_ascii(text)) return text;
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at;
    // Takes whole characters as long as the word holds at most 45 bytes: after 44 ASCII bytes a
    // three-byte character would make 47, so the word ends at 44. The first character has at most
    // 4 bytes and fits, so each turn of the outer loop moves on.
    while (end < text.size()) {
      const std::size_t next = end + character_length(static_cast<unsigned char>(text[end]));
      if (next - at > kWordBytes) break;
      // A character cut off at the end of the text claims more bytes than are left.
      end = std::min(next, text.size());
    }
    // Readers drop the line break and space between two encoded words, so the parts join up
    // without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + base64(text.substr(at, end - at)) + "?=";
    at = end;
  }
  return out;
}

std::string email_message(const EmailEnvelope& envelope, const std::vector<QueuedEvent>& events,
                          const std::string& controller) {
  std::string to;
  for (const auto& address : envelope.to) to += (to.empty() ? "" : ", ") + address;
  std::string message = "From: " + envelope.from + "\r\nTo: " + to +
                        "\r\nSubject: " + encoded_header_text(email_subject(events, controller)) +
                        "\r\nDate: " + envelope.date + "\r\nMessage-ID: <" + envelope.message_id +
                        ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n";
  message += wrapped(base64(email_text(events, controller)), 76);
  return message;
}

std::string rfc5322_date(std::time_t time) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm local{};
  localtime_r(&time, &local);
  const long offset = local.tm_gmtoff / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                std::labs(offset) / 60, std::labs(offset) % 60);
  return text;
}

std::string controller_name() {
  char name[256] = {};
  // The array is zeroed and its last byte held back, so a name cut to fit still ends in a NUL.
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

}  // namespace controller::notify
