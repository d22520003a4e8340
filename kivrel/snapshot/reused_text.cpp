#include "kivrel/snapshot/reused_text.h"

#include <cstring>

namespace kivrel::snapshot {

namespace {

Json::Value copied(std::string_view text) {
  return Json::Value(text.data(), text.data() + text.size());
}

// The characters of a text value, or null for any other value.
const char* chars_of(const Json::Value& value, std::size_t& length) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!value.isString() || !value.getString(&begin, &end)) return nullptr;
  length = static_cast<std::size_t>(end - begin);
  return begin;
}

// Only for the library's own copy of a text that this writer put in place:
// copies of a value get copies of its text, so no other value shares it.
void rewrite(const char* chars, std::string_view text) {
  std::memcpy(const_cast<char*>(chars), text.data(), text.size());
}

}  // namespace

Json::Value ReusedText::Take(std::size_t length, std::string_view text) {
  Json::Value taken;
  taken.swap(spare_by_length_[length]);
  std::size_t spare_length = 0;
  const char* chars = chars_of(taken, spare_length);
  if (chars == nullptr) return copied(text);
  rewrite(chars, text);
  return taken;
}

void ReusedText::Write(Json::Value& member, std::string_view text) {
  if (text.size() > kLongestReused) {
    member = copied(text);
    installed_ = nullptr;
    return;
  }
  const char* const ours = installed_;
  std::size_t length = 0;
  const char* current = chars_of(member, length);
  if (current != nullptr && current == ours && length == text.size()) {
    rewrite(current, text);
    return;
  }
  Json::Value previous = Take(text.size(), text);
  member.swap(previous);
  installed_ = chars_of(member, length);
  // Only storage this writer put there is kept: the member may have been
  // replaced by anyone holding the document.
  const char* previous_chars = chars_of(previous, length);
  if (previous_chars != nullptr && previous_chars == ours && length <= kLongestReused)
    spare_by_length_[length].swap(previous);
}

}  // namespace kivrel::snapshot
