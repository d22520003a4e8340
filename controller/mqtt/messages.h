#pragma once
// The topics and payloads the controller publishes: UTF-8 JSON objects, one
// line each, texts not escaped.
//   <prefix>/controller          retained  {"state":"online"|"offline","time","reason"},
//                                          the will {"state":"offline","since","reason"}
//   <prefix>/<unit>/status       retained  {"state":"online"|"offline","time","reason"}
//   <prefix>/<unit>/state        retained, QoS 0  {"cycle","snapshot":{...},"time"}
//   <prefix>/<unit>/changes      retained, QoS 0  {"base","changes":{...},"cycle","time"}
//   <prefix>/<unit>/value/<name> retained, QoS 0  the main value's text, as `ctl values`
//                                          shows it; <name> its label as a slug
//   <prefix>/<unit>/value/<name>/meta  retained  {"label","unit"}
//   <prefix>/<unit>/alarm        QoS 1     {"seq","time","unit","id","alarm_id","name",
//                                           "text","level","state":"raised"|"cleared"}
//   <prefix>/<unit>/analog       QoS 1     {"seq","time","unit","alarm_id","name","value"}
//   <prefix>/<unit>/event        QoS 1     {"seq","time","unit","event",...}
//   <prefix>/<unit>/command/result QoS 1   {"unit","command","ok","success",
//                                           "outcome"|"error","id"}
// <unit> is the unit's data id.

#include <string>
#include <string_view>

#include "controller/outputs/sink.h"

namespace controller::mqtt {

std::string unit_topic(const std::string& prefix, unsigned device_id, const char* leaf);
std::string controller_topic(const std::string& prefix);

// {"label","unit"}: what a main value's topic carries.
std::string value_meta_payload(std::string_view label, std::string_view unit);

std::string presence_payload(bool online, const std::string& time, std::string_view reason);
// The controller's will: offline, the connection lost, and since when it
// was there.
std::string will_payload(const std::string& since);

// A JSON text with its \\u escapes written as UTF-8, but for those of
// control characters, quotes and backslashes, which a JSON text keeps.
void append_unescaped(std::string_view json, std::string& out);

// The snapshot, from its text unescaped where another output asked for the
// text (one pass over bytes just written costs less than a walk over the
// document's members), else from its document, the same either way, on one
// line; nothing when it is not a JSON object.
std::string state_payload(const CycleCompleted& event);

std::string alarm_payload(const AlarmChanged& event, long long seq);
std::string analog_payload(const AnalogReported& event, long long seq);
std::string communication_payload(const CommunicationChanged& event, long long seq);
std::string command_event_payload(const CommandCompleted& event, long long seq);

}  // namespace controller::mqtt
