#include "controller/mqtt/snapshot_members.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstring>

#include "controller/mqtt/messages.h"
#include "device/json_text.h"

namespace controller::mqtt {

namespace {

bool same_key(const std::string& key, const char* begin, const char* end) {
  const auto length = static_cast<std::size_t>(end - begin);
  return key.size() == length && std::memcmp(key.data(), begin, length) == 0;
}

}  // namespace

void append_value_text(const Json::Value& value, std::string& out) {
  if (device::json::append_compact(out, value, device::json::Characters::Utf8)) return;
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  append_unescaped(writer.write(value), out);
}

bool SnapshotMembers::SameKeys(const std::vector<Member>& held, const Json::Value& object) {
  if (held.size() != object.size()) return false;
  auto member = held.begin();
  for (auto at = object.begin(); at != object.end(); ++at, ++member) {
    const char* end = nullptr;
    const char* name = at.memberName(&end);
    const bool is_object = (*at).isObject();
    if (!same_key(member->key, name, end) || is_object != member->value.empty() ||
        (is_object && !SameKeys(member->members, *at)))
      return false;
  }
  return true;
}

void SnapshotMembers::Fill(std::vector<Member>& held, const Json::Value& object) {
  held.clear();
  held.reserve(object.size());
  for (auto at = object.begin(); at != object.end(); ++at) {
    Member member;
    const char* end = nullptr;
    const char* name = at.memberName(&end);
    member.key.assign(name, end);
    append_value_text(Json::Value(member.key), member.key_text);
    if ((*at).isObject())
      Fill(member.members, *at);
    else
      append_value_text(*at, member.value);
    held.push_back(std::move(member));
  }
}

// Each value written once into a buffer kept from cycle to cycle, and
// copied only when it differs.
bool SnapshotMembers::TakeValues(std::vector<Member>& held, const Json::Value& object) {
  bool any = false;
  auto member = held.begin();
  for (auto at = object.begin(); at != object.end(); ++at, ++member) {
    if ((*at).isObject()) {
      if (TakeValues(member->members, *at)) any = member->changed = true;
      continue;
    }
    scratch_.clear();
    append_value_text(*at, scratch_);
    if (scratch_ == member->value) continue;
    member->value.swap(scratch_);
    any = member->changed = true;
  }
  return any;
}

SnapshotMembers::Update SnapshotMembers::Take(const Json::Value& document) {
  if (!filled_ || !SameKeys(members_, document)) {
    Fill(members_, document);
    filled_ = true;
    return Update::Members;
  }
  return TakeValues(members_, document) ? Update::Values : Update::Same;
}

void SnapshotMembers::Rebase() {
  for (auto& member : members_) {
    member.changed = false;
    for (auto& inner : member.members) inner.changed = false;
  }
}

void SnapshotMembers::AppendChanged(const std::vector<Member>& held, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& member : held) {
    if (!member.changed) continue;
    if (!first) out += ',';
    first = false;
    out += member.key_text;
    out += ':';
    if (member.value.empty())
      AppendChanged(member.members, out);
    else
      out += member.value;
  }
  out += '}';
}

std::string SnapshotMembers::ChangesPayload(long long base, long long cycle,
                                            const std::string& time) const {
  std::string payload = "{\"base\":" + std::to_string(base) + ",\"changes\":";
  AppendChanged(members_, payload);
  payload += ",\"cycle\":" + std::to_string(cycle) + ",\"time\":\"" + time + "\"}";
  return payload;
}

}  // namespace controller::mqtt
