#pragma once
// What the journal says of the units' cycles: each completed cycle at debug
// ("cycle N done", once the history holds it), and at info one summary a
// unit and hour of the cycles completed and failed and the requests sent
// again. The hour is that of the events' times, the units' own clock.

#include <map>
#include <optional>
#include <string>

#include "controller/outputs/sink.h"

namespace controller {

class CycleJournal : public Sink {
 public:
  static constexpr long kSummarySeconds = 3600;

  void OnCycleCompleted(const CycleCompleted& event) override;
  void OnCycleFailed(const CycleFailed& event) override;

 private:
  struct Hour {
    LocalTime began;
    long long completed = 0;
    long long failed = 0;
    long long retried = 0;
  };

  // The unit's hour with the event's time in it: a summary of the one
  // before when that is over.
  Hour& HourOf(unsigned device_id, const LocalTime& time);

  std::map<unsigned, Hour> hours_;  // the delivery thread's
  std::string line_;                // its storage kept
};

}  // namespace controller
