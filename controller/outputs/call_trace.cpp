#include "controller/outputs/call_trace.h"

#include "controller/json_line.h"
#include "controller/local_time.h"
#include "controller/startup_error.h"
#include "host/runtime/tracing_services.h"

namespace controller {

void TraceFile::Open(const std::string& path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  out_.open(path, std::ios::binary | std::ios::trunc);
  if (!out_) throw StartupError("cannot create trace " + path);
  for (const auto& line : held_) out_ << line << '\n';
  held_.clear();
  out_.flush();
}

void TraceFile::Write(const std::vector<std::string>& lines) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!out_.is_open()) {
    held_.insert(held_.end(), lines.begin(), lines.end());
    return;
  }
  for (const auto& line : lines) out_ << line << '\n';
  out_.flush();
  if (!out_) failed_ = true;
}

bool TraceFile::failed() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

CallTrace::CallTrace(TraceFile& file, std::optional<unsigned> unit) : file_(file), unit_(unit) {}

void CallTrace::Record(const Json::Value& call) {
  open_.push_back(call);
  Stamp(open_.back());
  // Inside an open call the record waits, so that it follows the call that caused it.
  if (depth_ == 0) Flush();
}

std::size_t CallTrace::Begin(const char* name, Json::Value args) {
  ++depth_;
  open_.push_back(host::call_record(name, std::move(args)));
  Stamp(open_.back());
  // An index, not a reference, because nested records may move the list's storage. It holds until
  // the outermost End empties the list, so a result must be filled in before that.
  return open_.size() - 1;
}

void CallTrace::Stamp(Json::Value& record) const {
  record["time"] = local_time_text(std::chrono::system_clock::now());
  if (unit_) record["unit"] = *unit_;
}

void CallTrace::End() {
  if (--depth_ == 0) Flush();
}

void CallTrace::Flush() {
  std::vector<std::string> lines;
  lines.reserve(open_.size());
  for (const auto& call : open_) lines.push_back(json_line(call));
  open_.clear();
  file_.Write(lines);
}

}  // namespace controller
