#pragma once
// Faults on demand: what the unit does with the next request instead of a
// plain answer. Random choices come from one seeded generator, so a run with
// the same seed and the same requests takes the same turns.

#include <cstdint>
#include <random>

namespace sim {

struct FaultSettings {
  double drop_rate = 0;       // no reply at all
  double exception_rate = 0;  // a Modbus exception instead of the answer
  double corrupt_rate = 0;    // a reply with a bad check sum (serial lines)
  double late_rate = 0;       // a reply held for late_ms, past the master's timeout
  double foreign_rate = 0;    // a frame of another unit address before the reply (serial lines)
  long late_every = 0;        // every late_every-th answered request late too; 0: none
  int late_ms = 0;
  int delay_ms = 0;         // before every reply
  long silent_after = 0;    // answered requests before a silence; 0: never
  double silent_for_s = 0;  // how long that silence lasts
  std::uint32_t seed = 1;
};

enum class Fault { None, Silent, Drop, Late, Exception, Corrupt, Foreign };

class FaultPlan {
 public:
  explicit FaultPlan(const FaultSettings& settings);

  // What happens to the request that arrived at `now_s` (seconds since start).
  Fault next(double now_s);
  // Stops answering for `seconds` from `now_s`.
  void silence(double now_s, double seconds);
  // Stops answering until toggled again, or ends a silence now.
  void toggle_silence(double now_s);
  bool is_silent(double now_s) const;
  const FaultSettings& settings() const { return settings_; }

 private:
  bool happens(double rate);
  bool is_nth_for_late();

  FaultSettings settings_;
  std::mt19937 random_;
  std::uniform_real_distribution<double> unit_interval_{0.0, 1.0};
  long answered_ = 0;
  long since_late_ = 0;  // answered requests since the last one made late by late_every
  double silent_until_s_ = -1;
};

}  // namespace sim
