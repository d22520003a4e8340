#include "controller/mqtt/snapshot_members.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstring>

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
// npos when it does not close. Quotes are found by memchr: a quote after
// an odd number of backslashes is one of the text's own.
std::size_t string_end(std::string_view text, std::size_t at) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* from = begin + at + 1;
  while (from < end) {
    const auto* quote =
        static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
    if (quote == nullptr) return std::string_view::npos;
    std::size_t backslashes = 0;
    for (const char* before = quote - 1; before >= from && *before == '\\'; --before) ++backslashes;
    if (backslashes % 2 == 0) return static_cast<std::size_t>(quote + 1 - begin);
    from = quote + 1;
  }
  return std::string_view::npos;
}

// The end of the value that starts at `at`; npos when it does not end.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::string_view::npos;
  if (text[at] == '"') return string_end(text, at);
  // A number or word runs up to a comma, a closing bracket or a space. If one of these stands at
  // `at` itself, the result equals `at`, which callers reject as a missing value. At the end of
  // the text the result is its size, not npos.
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' &&
           !is_space(text[at]))
      ++at;
    return at;
  }
  // Braces and brackets share one count: {"a":[1]} goes 1, 2, 1, 0 and ends at the last brace.
  int depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      // Quoted text is skipped whole, so that a brace inside it does not count.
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
  // FastWriter otherwise ends with a line feed, which would land inside the payload.
  writer.omitEndingLineFeed();
  append_unescaped(writer.write(value), out);
}

// The slices point into `object` and last only as long as its text. {"a":1,"b":{"c":2}} gives "a"
// with 1 and "b" with {"c":2}. After false, `slices` may hold the members read so far. Text behind
// the closing brace is not looked at.
bool SnapshotMembers::Split(std::string_view object, std::vector<Slice>& slices) {
  slices.clear();
  std::size_t at = skip_spaces(object, 0);
  if (at >= object.size() || object[at] != '{') return false;
  at = skip_spaces(object, at + 1);
  if (at < object.size() && object[at] == '}') return true;
  for (;;) {
    // Also reached after a comma, so {"a":1,} is refused.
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

// Objects are taken apart recursively, while an array stays one piece of text and changes as a
// whole. New members start unmarked. A failure can leave `held` partly filled; `Take` clears it
// then.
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

// One pass over the object's text at `at`, which it moves past the object:
// each member's key checked against the one held there and its value
// compared where it lies, copied only when it differs. False as soon as the
// members are not those held.
bool SnapshotMembers::Walk(std::string_view text, std::size_t& at, std::vector<Member>& held,
                           bool& changed) {
  at = skip_spaces(text, at);
  if (at >= text.size() || text[at] != '{') return false;
  at = skip_spaces(text, at + 1);
  std::size_t index = 0;
  if (at < text.size() && text[at] == '}') {
    ++at;
    return held.empty();
  }
  for (;;) {
    if (at >= text.size() || text[at] != '"' || index >= held.size()) return false;
    const std::size_t key_end = string_end(text, at);
    if (key_end == std::string_view::npos) return false;
    Member& member = held[index++];
    // Keys are compared by position, so the same members in another order count as a different
    // set.
    if (text.compare(at, key_end - at, member.key) != 0) return false;
    at = skip_spaces(text, key_end);
    if (at >= text.size() || text[at] != ':') return false;
    at = skip_spaces(text, at + 1);
    if (at < text.size() && text[at] == '{') {
      bool inner = false;
      if (!member.value.empty() || !Walk(text, at, member.members, inner)) return false;
      // The mark goes on the outer member too, since `AppendChanged` enters only marked ones.
      if (inner) changed = member.changed = true;
    } else {
      const std::size_t end = value_end(text, at);
      // An empty held value stands for an object. An empty JSON string is not mistaken for one, as
      // its text still has two quotes.
      if (member.value.empty() || end == std::string_view::npos || end == at) return false;
      if (text.compare(at, end - at, member.value) != 0) {
        member.value.assign(text.substr(at, end - at));
        changed = member.changed = true;
      }
      at = end;
    }
    at = skip_spaces(text, at);
    if (at >= text.size()) return false;
    if (text[at] == '}') {
      ++at;
      return index == held.size();
    }
    if (text[at] != ',') return false;
    at = skip_spaces(text, at + 1);
  }
}

SnapshotMembers::Update SnapshotMembers::Take(std::string_view text) {
  std::size_t at = 0;
  bool changed = false;
  // `changed` tells of this call alone, the members' marks of the time since the last state. Held
  // {"a":1}, the text {"a":2} gives Values and marks a; the same text again gives Same, with a
  // still marked. A walk that fails halfway may have overwritten some values, which does no harm
  // because `Fill` then replaces them all.
  if (filled_ && Walk(text, at, members_, changed)) return changed ? Update::Values : Update::Same;
  filled_ = Fill(members_, text);
  // With nothing held, the next call skips `Walk` and reports Members again.
  if (!filled_) members_.clear();
  return Update::Members;
}

// The values stay, for the next `Take` to compare with.
void SnapshotMembers::Rebase() {
  for (auto& member : members_) {
    member.changed = false;
    for (auto& inner : member.members) inner.changed = false;
  }
}

// For a marked "b" in which only "c" became 3, this writes {"b":{"c":3}}; with nothing marked it
// writes {}.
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

// `time` goes between the quotes as it stands, so it must need no JSON escaping.
std::string SnapshotMembers::ChangesPayload(long long base, long long cycle,
                                            const std::string& time) const {
  std::string payload = "{\"base\":" + std::to_string(base) + ",\"changes\":";
  AppendChanged(members_, payload);
  payload += ",\"cycle\":" + std::to_string(cycle) + ",\"time\":\"" + time + "\"}";
  return payload;
}

}  // namespace controller::mqtt
