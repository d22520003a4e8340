#include "controller/mqtt/snapshot_members.h"

#include <json/value.h>
#include <json/writer.h>

#include "controller/mqtt/messages.h"
#include "device/json_text.h"

namespace controller::mqtt {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_spaces(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// The end of the quoted text that starts at `at`, past its closing quote;
// npos when it does not close.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that starts at `at`; npos when it does not end.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return string_end(text, at);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
           !is_space(text[at]))
      ++at;
    return at;
  }
  int depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      at = string_end(text, at);
      if (at == std::string_view::npos) return at;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return at + 1;
    ++at;
  }
  return std::string_view::npos;
}

bool is_object(std::string_view value) { return !value.empty() && value.front() == '{'; }

}  // namespace

void append_value_text(const Json::Value& value, std::string& out) {
  if (device::json::append_compact(out, value, device::json::Characters::Utf8)) return;
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  append_unescaped(writer.write(value), out);
}

bool SnapshotMembers::Split(std::string_view object, std::vector<Slice>& slices) {
  slices.clear();
  std::size_t at = skip_spaces(object, 0);
  if (at >= object.size() || object[at] != '{') return false;
  at = skip_spaces(object, at + 1);
  if (at < object.size() && object[at] == '}') return true;
  for (;;) {
    if (at >= object.size() || object[at] != '"') return false;
    const std::size_t key_end = string_end(object, at);
    if (key_end == std::string_view::npos) return false;
    const std::string_view key = object.substr(at, key_end - at);
    at = skip_spaces(object, key_end);
    if (at >= object.size() || object[at] != ':') return false;
    at = skip_spaces(object, at + 1);
    const std::size_t end = value_end(object, at);
    if (end == std::string_view::npos || end == at) return false;
    slices.push_back({key, object.substr(at, end - at)});
    at = skip_spaces(object, end);
    if (at >= object.size()) return false;
    if (object[at] == '}') return true;
    if (object[at] != ',') return false;
    at = skip_spaces(object, at + 1);
  }
}

bool SnapshotMembers::SameKeys(const std::vector<Member>& held, std::string_view object) {
  std::vector<Slice> slices;
  if (!Split(object, slices) || slices.size() != held.size()) return false;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const Member& member = held[i];
    const bool object_member = is_object(slices[i].value);
    if (slices[i].key != member.key || object_member != member.value.empty() ||
        (object_member && !SameKeys(member.members, slices[i].value)))
      return false;
  }
  return true;
}

bool SnapshotMembers::Fill(std::vector<Member>& held, std::string_view object) {
  std::vector<Slice> slices;
  held.clear();
  if (!Split(object, slices)) return false;
  held.reserve(slices.size());
  for (const auto& slice : slices) {
    Member member;
    member.key.assign(slice.key);
    if (!is_object(slice.value))
      member.value.assign(slice.value);
    else if (!Fill(member.members, slice.value))
      return false;
    held.push_back(std::move(member));
  }
  return true;
}

// Called with the keys known to be the same: each value compared where it
// lies in the text, and copied only when it differs.
bool SnapshotMembers::TakeValues(std::vector<Member>& held, std::string_view object) {
  std::vector<Slice> slices;
  Split(object, slices);
  bool any = false;
  for (std::size_t i = 0; i < slices.size(); ++i) {
    Member& member = held[i];
    if (member.value.empty()) {
      if (TakeValues(member.members, slices[i].value)) any = member.changed = true;
      continue;
    }
    if (slices[i].value == member.value) continue;
    member.value.assign(slices[i].value);
    any = member.changed = true;
  }
  return any;
}

SnapshotMembers::Update SnapshotMembers::Take(std::string_view text) {
  if (!filled_ || !SameKeys(members_, text)) {
    filled_ = Fill(members_, text);
    if (!filled_) members_.clear();
    return Update::Members;
  }
  return TakeValues(members_, text) ? Update::Values : Update::Same;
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
    append_unescaped(member.key, out);
    out += ':';
    if (member.value.empty())
      AppendChanged(member.members, out);
    else
      append_unescaped(member.value, out);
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
