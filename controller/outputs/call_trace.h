#pragma once
// The --trace file: JSON Lines, one object per call between the controller
// and a device, in the order the calls were made. A call that returns a
// result is written where it began, with the calls it made nested before its
// end following it. Every record has the local "time" it was made.

#include <json/value.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace controller {

// Shared by the units of all lines. Lines written before Open are held and
// written first, so nothing is written until the run is known to start.
class TraceFile {
 public:
  // Throws StartupError when the file cannot be created.
  void Open(const std::string& path);
  // A failed write is remembered, not thrown: the lines come from inside
  // device calls.
  void Write(const std::vector<std::string>& lines);
  bool failed();

 private:
  std::mutex mutex_;
  std::ofstream out_;
  bool failed_ = false;
  std::vector<std::string> held_;
};

// One unit's calls, grouped until its outermost call has returned.
class CallTrace {
 public:
  // unit: the data id each record names, when several units share the file.
  CallTrace(TraceFile& file, std::optional<unsigned> unit);

  // A call without result, made by the device into the host.
  void Record(const Json::Value& call);
  // A call of the controller into the device; End gives its result.
  std::size_t Begin(const char* name, Json::Value args);
  Json::Value& Call(std::size_t slot) { return open_[slot]; }
  void End();

 private:
  // The time a record was made, and its unit when the file is shared.
  void Stamp(Json::Value& record) const;
  void Flush();

  TraceFile& file_;
  std::optional<unsigned> unit_;
  std::vector<Json::Value> open_;
  int depth_ = 0;
};

}  // namespace controller
