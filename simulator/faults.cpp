#include "simulator/faults.h"

#include <limits>

namespace sim {

FaultPlan::FaultPlan(const FaultSettings& settings) : settings_(settings), random_(settings.seed) {}

// A rate of 0 draws no random number, so switching a fault on or off shifts the draws after it.
bool FaultPlan::happens(double rate) { return rate > 0 && unit_interval_(random_) < rate; }

bool FaultPlan::is_silent(double now_s) const { return now_s < silent_until_s_; }

void FaultPlan::silence(double now_s, double seconds) { silent_until_s_ = now_s + seconds; }

void FaultPlan::toggle_silence(double now_s) {
  // Infinity outlasts every time stamp; setting the limit to now ends the silence at once, because
  // is_silent compares strictly.
  silent_until_s_ = is_silent(now_s) ? now_s : std::numeric_limits<double>::infinity();
}

bool FaultPlan::is_nth_for_late() {
  if (settings_.late_every == 0 || ++since_late_ < settings_.late_every) return false;
  since_late_ = 0;
  return true;
}

Fault FaultPlan::next(double now_s) {
  if (is_silent(now_s)) return Fault::Silent;
  if (settings_.silent_after > 0 && answered_ == settings_.silent_after) {
    ++answered_;  // one silence per run
    silence(now_s, settings_.silent_for_s);
    return Fault::Silent;
  }
  if (happens(settings_.drop_rate)) return Fault::Drop;
  ++answered_;
  const bool drawn_late = happens(settings_.late_rate);
  // A request drawn late skips is_nth_for_late, so it does not advance that count.
  if (drawn_late || is_nth_for_late()) return Fault::Late;
  if (happens(settings_.exception_rate)) return Fault::Exception;
  if (happens(settings_.corrupt_rate)) return Fault::Corrupt;
  if (happens(settings_.foreign_rate)) return Fault::Foreign;
  return Fault::None;
}

}  // namespace sim
