#include "controller/outputs/status_file.h"

#include <json/writer.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "controller/outputs/atomic_file.h"

namespace controller {

namespace {

Json::Value time_value(const LocalTime& time) {
  return Json::Value(boost::posix_time::to_iso_extended_string(time));
}

Json::Value unit_document(const UnitStatus& unit) {
  Json::Value document(Json::objectValue);
  document["device_id"] = unit.device_id;
  document["state"] = unit.online ? "online" : "offline";
  document["since"] = time_value(unit.since);
  document["last_cycle"] = unit.last_cycle ? time_value(*unit.last_cycle) : Json::Value();
  document["last_cycle_seconds"] =
      unit.last_cycle ? Json::Value(unit.last_cycle_seconds) : Json::Value();
  document["cycles_completed"] = Json::Int64(unit.cycles_completed);
  document["cycles_failed"] = Json::Int64(unit.cycles_failed);
  document["requests_retried"] = Json::Int64(unit.requests_retried);
  document["last_error"] = unit.last_error.empty() ? Json::Value() : Json::Value(unit.last_error);
  document["active_alarms"] = Json::UInt64(unit.active_alarms.size());
  return document;
}

}  // namespace

Json::Value status_document(const std::vector<UnitStatus>& units) {
  Json::Value document(Json::arrayValue);
  for (const auto& unit : units) document.append(unit_document(unit));
  return document;
}

StatusFile::StatusFile(const StatusBoard& board, std::string path)
    : board_(board), path_(std::move(path)) {}

void StatusFile::Write() {
  // Built under the lock too, so a later state is never replaced by an older.
  const std::lock_guard<std::mutex> lock(mutex_);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  const std::string text = Json::writeString(builder, status_document(board_.Units())) + "\n";
  try {
    write_file_atomically(path_, text.data(), text.size());
  } catch (const std::exception& error) {
    throw OutputError(std::string("status: ") + error.what());
  }
}

}  // namespace controller
