/*
 * Turns the status board's records into a JSON array and writes it to one file. Events only set
 * changed_; WriteQueued clears it and, if it was set, Write takes a fresh copy of the board, so
 * the file shows the state at writing time. An alarm change alone does not set the flag.
 */
#include "controller/outputs/status_file.h"

#include "controller/json_line.h"
#include "controller/outputs/alarm_json.h"
#include "controller/outputs/atomic_file.h"

namespace controller {

namespace {

Json::Value unit_document(const UnitStatus& unit) {
  Json::Value document(Json::objectValue);
  document["device_id"] = unit.device_id;
  document["state"] = unit.online ? "online" : "offline";
  document["since"] = time_json(unit.since);
  // Null until a first cycle completes, as is the duration, so that 0 seconds is not taken for a
  // measured time.
  document["last_cycle"] = unit.last_cycle ? time_json(*unit.last_cycle) : Json::Value();
  document["last_cycle_seconds"] =
      unit.last_cycle ? Json::Value(unit.last_cycle_seconds) : Json::Value();
  document["cycles_completed"] = Json::Int64(unit.cycles_completed);
  document["cycles_failed"] = Json::Int64(unit.cycles_failed);
  document["requests_retried"] = Json::Int64(unit.requests_retried);
  document["last_error"] = unit.last_error;
  document["active_alarms"] = Json::UInt64(unit.active_alarms.size());
  document["history_not_written"] =
      unit.history_not_written.empty() ? Json::Value() : Json::Value(unit.history_not_written);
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

void StatusFile::WriteQueued() {
  // The flag is cleared before the board is read: an event that arrives during the write sets it
  // again, and the next call writes once more.
  if (changed_.exchange(false)) Write();
}

void StatusFile::Write() {
  const std::string text = json_document(status_document(board_.Units())) + "\n";
  try {
    write_file_atomically(path_, text.data(), text.size());
  } catch (const std::exception& error) {
    throw OutputError(std::string("status: ") + error.what());
  }
}

}  // namespace controller
