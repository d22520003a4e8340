#include "controller/replay/recording.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cmath>
#include <ostream>

#include "controller/startup_error.h"
#include "kivrel/link/register_map.h"

namespace controller {

// started_ calls now_ and next_ reads started_, so the members must stay declared in this order.
ReplayProgress::ReplayProgress(long long total, std::function<Clock::time_point()> now,
                               std::ostream& out)
    : total_(total), now_(std::move(now)), out_(out), started_(now_()), next_(started_ + kEvery) {}

void ReplayProgress::Done(long long done) {
  const Clock::time_point now = now_();
  if (now < next_ || total_ <= 0) return;
  next_ = now + kEvery;
  const double elapsed = std::chrono::duration<double>(now - started_).count();
  const double left =
      done > 0 ? elapsed * static_cast<double>(total_ - done) / static_cast<double>(done) : 0;
  out_ << "replay: " << done * 100 / total_ << "% done, " << done << " of " << total_
       << " cycles, about " << std::ceil(left) << " s left" << std::endl;
}

namespace {

std::string row_error(const std::string& path, long long row, const std::string& why) {
  return "history " + path + ": row " + std::to_string(row) + ": " + why;
}

HistoryRange unit_range(HistoryRange range, unsigned device_id) {
  range.device_id = device_id;
  return range;
}

}  // namespace

// device_id_ must stay declared before blocks_, whose range is built from it.
Recording::Recording(const std::string& path, const HistoryRange& range, ReplayLine& line,
                     StopFlag& stop)
    : path_(path),
      device_id_(range.device_id.value_or(0)),
      blocks_(path, unit_range(range, device_id_)),
      line_(line),
      stop_(stop) {
  cycles_ = blocks_.Count();
  if (!Advance())
    throw StartupError("history " + path + ": no blocks of unit " + std::to_string(device_id_) +
                       (range.from.empty() ? "" : " from " + range.from) +
                       (range.to.empty() ? "" : " to " + range.to));
}

bool Recording::Advance() {
  if (!blocks_.Next(current_)) return false;
  const std::string& bytes = current_.block.bytes;
  if (bytes.size() != kivrel::link::kRecordSize)
    throw StartupError(row_error(path_, current_.row,
                                 "a block of " + std::to_string(bytes.size()) + " bytes, not the " +
                                     std::to_string(kivrel::link::kRecordSize) +
                                     " of a unit's data block"));
  time_ = current_.block.time;
  line_.AnswerFrom(bytes);
  block_times_.push_back(boost::posix_time::to_iso_extended_string(time_));
  return true;
}

void Recording::Next(unsigned device_id) {
  if (device_id != device_id_) return;
  played_ += 1;
  if (progress_ != nullptr) progress_->Done(played_);
  // Past the last block Advance returns before it sets time_, so Now() keeps that block's time.
  if (!Advance()) stop_.Request();
}

void Recording::OnCycleCompleted(const CycleCompleted& event) { Next(event.device_id); }
void Recording::OnCycleFailed(const CycleFailed& event) { Next(event.device_id); }

}  // namespace controller
