#pragma once
// What is sent: each event as a JSON record (kept in the queue, posted to
// webhooks), and an e-mail made of a group of them: a UTF-8 subject encoded
// as RFC 2047 words, a plain-text body.
//   record  {"seq","kind":"alarm"|"communication"|"command","time","unit",...}
//     alarm          "id","alarm_id","name","text","level","state":"raised"|"cleared",
//                    "since", and "values" [{"label","value","text","unit"}] of the
//                    last completed cycle when one is known
//     communication  "state":"offline"|"online","reason"
//     command        "command","outcome","acknowledged"
//   webhook body    {"controller": HOST, "events": [record, ...]}

#include <json/value.h>

#include <string>
#include <vector>

#include "controller/notify/targets.h"
#include "controller/outputs/sink.h"

namespace controller::notify {

// An event as the queue holds it; `record` is its JSON object, without seq.
struct QueuedEvent {
  long long seq = 0;
  unsigned device_id = 0;
  EventKind kind = EventKind::Alarm;
  int level = 0;  // an alarm's; 0 for the other kinds
  std::string record;
};

const char* kind_name(EventKind kind);

// `since` is when a cleared alarm was raised; not-a-date-time when that is
// not known (it was raised before the start).
Json::Value alarm_record(const AlarmChanged& event, const LocalTime& since);
Json::Value communication_record(const CommunicationChanged& event);
Json::Value command_record(const CommandCompleted& event);

// Adds the main values of a unit's data block to an alarm record; a block of
// the wrong size adds nothing.
void add_values(Json::Value& record, const std::string& block);

// The record with its seq, as a receiver gets it.
Json::Value sent_record(const QueuedEvent& event);

// One line: "unit 1: NAME raised (level 2)", "unit 1: offline", ...
std::string event_summary(const Json::Value& record);

std::string webhook_body(const std::vector<QueuedEvent>& events, const std::string& controller);

// "[HOST] SUMMARY", and how many more events the message holds.
std::string email_subject(const std::vector<QueuedEvent>& events, const std::string& controller);
std::string email_text(const std::vector<QueuedEvent>& events, const std::string& controller);

struct EmailEnvelope {
  std::string from;
  std::vector<std::string> to;
  std::string date;        // RFC 5322
  std::string message_id;  // without the angle brackets
};
// The whole message with CRLF line ends: headers, the subject as encoded
// words, the body in base64.
std::string email_message(const EmailEnvelope& envelope, const std::vector<QueuedEvent>& events,
                          const std::string& controller);

// A header's text as RFC 2047 "B" encoded words of UTF-8, each at most 75
// characters and whole characters, folded onto lines of their own; plain
// printable ASCII stays as it is.
std::string encoded_header_text(const std::string& text);

std::string rfc5322_date(std::time_t time);

// This machine's name, as the messages say where they come from.
std::string controller_name();

}  // namespace controller::notify
