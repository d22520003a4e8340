#include "controller/mqtt/block_members.h"

#include <json/value.h>

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "controller/mqtt/messages.h"
#include "kivrel/snapshot/catalogue.h"
#include "kivrel/snapshot/snapshot.h"
#include "kivrel/snapshot/value_kinds.h"

namespace controller::mqtt {

namespace {

namespace link = kivrel::link;
namespace snapshot = kivrel::snapshot;

// Every catalogue row by its key, each with its place in the catalogue.
struct RowIndex {
  std::unordered_map<std::string_view, std::size_t> places;
  std::vector<const snapshot::Row*> rows;
};

const RowIndex& row_index() {
  static const RowIndex index = [] {
    RowIndex made;
    snapshot::for_each_row([&](const snapshot::Row& row) {
      made.places.emplace(row.key, made.rows.size());
      made.rows.push_back(&row);
    });
    return made;
  }();
  return index;
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// The place of the row whose quoted key this is; npos for none.
std::size_t place_of(std::string_view key) {
  if (key.size() < 2) return std::string_view::npos;
  const auto& places = row_index().places;
  const auto found = places.find(key.substr(1, key.size() - 2));
  return found == places.end() ? std::string_view::npos : found->second;
}

std::string unescaped(std::string_view json) {
  std::string out;
  append_unescaped(json, out);
  return out;
}

std::string time_text(const Kivrel_Data_t& block) {
  return quoted(snapshot::update_time_text(block.time_stamp).view());
}

std::string row_text(const snapshot::Row& row, const Kivrel_Data_t& block) {
  std::string text;
  append_value_text(snapshot::value_of_kind(row, link::value_of(block, row.source)), text);
  return text;
}

const char* flag_text(bool active) { return active ? "true" : "false"; }

}  // namespace

bool BlockMembers::Fill(const std::vector<SnapshotMembers::Member>& state,
                        const Kivrel_Data_t& block) {
  alarms_key_ = quoted(snapshot::kAlertArrayKey);
  const std::string time_key = quoted(snapshot::kUpdateTimeKey);
  std::vector<bool> seen(snapshot::kRowCount), flagged(snapshot::kRowCount);
  bool alarms_seen = false, time_seen = false;
  for (const auto& member : state) {
    Slot slot;
    slot.key = unescaped(member.key);
    if (slot.key == alarms_key_) {
      if (alarms_seen || !member.value.empty()) return false;
      alarms_seen = true;
      alarms_at_ = members_.size();
      for (const auto& flag : member.members) {
        Slot alarm;
        alarm.key = unescaped(flag.key);
        const std::size_t place = place_of(alarm.key);
        if (place == std::string_view::npos || flagged[place]) return false;
        flagged[place] = true;
        alarm.row = row_index().rows[place];
        if (!snapshot::is_alarm_row(*alarm.row)) return false;
        alarm.text = flag_text(snapshot::alarm_active(link::value_of(block, alarm.row->source)));
        if (flag.value.empty() || unescaped(flag.value) != alarm.text) return false;
        alarms_.push_back(std::move(alarm));
      }
      continue;
    }
    if (slot.key == time_key) {
      if (time_seen) return false;
      time_seen = true;
      slot.text = time_text(block);
    } else {
      const std::size_t place = place_of(slot.key);
      if (place == std::string_view::npos || seen[place]) return false;
      seen[place] = true;
      slot.row = row_index().rows[place];
      slot.text = row_text(*slot.row, block);
    }
    if (member.value.empty() || unescaped(member.value) != slot.text) return false;
    members_.push_back(std::move(slot));
  }
  return alarms_seen && time_seen && members_.size() == snapshot::kRowCount + 1 &&
         alarms_.size() == snapshot::kAlarmRowCount;
}

bool BlockMembers::Rebase(const SnapshotMembers& state, const Kivrel_Data_t& block) {
  members_.clear();
  alarms_.clear();
  alarms_changed_ = false;
  ready_ = Fill(state.members(), block);
  if (!ready_) {
    members_.clear();
    alarms_.clear();
  }
  std::memcpy(&last_, &block, sizeof last_);
  return ready_;
}

// A stored value that differs may still show the same: a member changed
// when its text is another.
bool BlockMembers::Take(const Kivrel_Data_t& block) {
  bool changed = false;
  std::string text;
  for (auto& slot : members_) {
    if (slot.row == nullptr) {
      if (std::memcmp(&last_.time_stamp, &block.time_stamp, sizeof block.time_stamp) == 0) continue;
      slot.text = time_text(block);
    } else {
      const auto after = link::value_of(block, slot.row->source);
      if (link::value_of(last_, slot.row->source) == after) continue;
      text.clear();
      append_value_text(snapshot::value_of_kind(*slot.row, after), text);
      if (text == slot.text) continue;
      slot.text.swap(text);
    }
    changed = slot.changed = true;
  }
  for (auto& alarm : alarms_) {
    const bool active = snapshot::alarm_active(link::value_of(block, alarm.row->source));
    if (active == snapshot::alarm_active(link::value_of(last_, alarm.row->source))) continue;
    alarm.text = flag_text(active);
    changed = alarm.changed = alarms_changed_ = true;
  }
  std::memcpy(&last_, &block, sizeof last_);
  return changed;
}

void BlockMembers::AppendMember(std::string_view key, std::string_view text, std::string& out) {
  if (out.back() != '{') out += ',';
  out.append(key).append(1, ':').append(text);
}

void BlockMembers::AppendChanged(const std::vector<Slot>& slots, std::string& out) {
  for (const auto& slot : slots)
    if (slot.changed) AppendMember(slot.key, slot.text, out);
}

// Written in place, the members' texts copied once.
std::string BlockMembers::ChangesPayload(long long base, long long cycle,
                                         const std::string& time) const {
  std::string payload;
  payload.reserve(4096);
  payload.append("{\"base\":").append(std::to_string(base)).append(",\"changes\":{");
  for (std::size_t i = 0; i <= members_.size(); ++i) {
    if (i == alarms_at_ && alarms_changed_) {
      AppendMember(alarms_key_, "{", payload);
      AppendChanged(alarms_, payload);
      payload += '}';
    }
    if (i < members_.size() && members_[i].changed)
      AppendMember(members_[i].key, members_[i].text, payload);
  }
  payload.append("},\"cycle\":").append(std::to_string(cycle));
  payload.append(",\"time\":\"").append(time).append("\"}");
  return payload;
}

}  // namespace controller::mqtt
