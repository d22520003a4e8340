/*
 * Adds a JSON record to the trace for each communication change and command outcome. Whether the
 * trace has failed is looked at only when a cycle ends, completed or not; Check then throws
 * OutputError to whoever delivered the event.
 */
#include "controller/outputs/trace_sink.h"

#include <json/value.h>

#include <chrono>

#include "controller/json_line.h"
#include "controller/local_time.h"

namespace controller {

void TraceSink::OnCommunicationChanged(const CommunicationChanged& event) {
  Json::Value record(Json::objectValue);
  record["event"] = "communication";
  record["state"] = event.online ? "online" : "offline";
  record["reason"] = std::string(event.reason);
  // The moment this record is made, not event.time.
  record["time"] = local_time_text(std::chrono::system_clock::now());
  record["unit"] = event.device_id;
  file_.Write({json_line(record)});
}

void TraceSink::OnCommandCompleted(const CommandCompleted& event) {
  Json::Value record(Json::objectValue);
  record["event"] = "command";
  record["command"] = std::string(event.command);
  record["outcome"] = std::string(event.outcome);
  record["acknowledged"] = event.acknowledged;
  record["time"] = local_time_text(std::chrono::system_clock::now());
  record["unit"] = event.device_id;
  file_.Write({json_line(record)});
}

void TraceSink::Check() {
  if (file_.failed()) throw OutputError("cannot write the trace");
}

}  // namespace controller
