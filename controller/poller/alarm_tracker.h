#pragma once
// The host's alarm state: the boolean threshold records of each cycle raise
// and clear alarms. An alarm is known by its two ids and its running number.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "host/velk_device.h"

namespace controller {

class AlarmTracker {
 public:
  // Calls changed(record, raised) for every record that raises or clears an
  // alarm, in record order; analog records change nothing.
  template <class Changed>
  void Apply(const std::vector<rule_value>& records, Changed&& changed);

  std::size_t ActiveCount() const { return active_.size(); }
  // An alarm known to be active already, as after a restart: only its
  // clearing will be reported.
  void Restore(std::string id, std::string alarm_id, unsigned short seq) {
    active_.emplace(std::move(id), std::move(alarm_id), seq);
  }
  void Restore(const AlarmTracker& other) {
    active_.insert(other.active_.begin(), other.active_.end());
  }

 private:
  using Key = std::tuple<std::string, std::string, unsigned short>;
  using KeyView = std::tuple<std::string_view, std::string_view, unsigned short>;
  std::set<Key, std::less<>> active_;
};

template <class Changed>
void AlarmTracker::Apply(const std::vector<rule_value>& records, Changed&& changed) {
  for (const auto& record : records) {
    if (record.kind != rule_value::Kind::Boolean) continue;
    const auto known = active_.find(KeyView{record.id, record.alarm_id, record.seq});
    const bool was_active = known != active_.end();
    if (record.state == was_active) continue;
    if (record.state)
      active_.emplace(record.id, record.alarm_id, record.seq);
    else
      active_.erase(known);
    changed(record, record.state);
  }
}

}  // namespace controller
