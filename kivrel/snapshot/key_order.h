#pragma once
// A fixed set of keys sorted once in the order in which a JSON object or a
// std::map keeps its members (bytes compared unsigned, a key before the
// longer keys it begins), so that all of them are found in one walk over
// the members instead of one search each.

#include <json/value.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace kivrel::snapshot {

template <std::size_t N>
class KeyOrder {
 public:
  // keys[i] is the key of item i, a text that lasts as long as the program
  // or plug-in.
  explicit KeyOrder(const std::array<const char*, N>& keys) {
    for (std::size_t i = 0; i < N; ++i) items_[i] = i;
    std::sort(items_.begin(), items_.end(), [&](std::size_t a, std::size_t b) {
      return std::string_view(keys[a]) < std::string_view(keys[b]);
    });
    for (std::size_t i = 0; i < N; ++i) sorted_keys_[i] = keys[items_[i]];
  }

  // Calls write(member, i) with the member of the object under each item's
  // key, made (null) where the object has none. A null object becomes an
  // object first; any other value is looked up key by key, as operator[]
  // does with it.
  template <class Write>
  void WriteMembers(Json::Value& object, Write&& write) const {
    if (object.isNull()) object = Json::Value(Json::objectValue);
    if (!object.isObject()) {
      for (std::size_t i = 0; i < N; ++i) write(Member(object, i), items_[i]);
      return;
    }
    auto member = object.begin();
    const auto end = object.end();
    for (std::size_t i = 0; i < N; ++i) {
      if (Json::Value* found = Advance(member, end, sorted_keys_[i])) {
        write(*found, items_[i]);
      } else {
        write(Member(object, i), items_[i]);  // a new member before `member`
      }
    }
  }

  // Calls found(i, mapped) for each item whose key the map holds, in key
  // order.
  template <class Map, class Found>
  void FindAll(const Map& map, Found&& found) const {
    auto entry = map.begin();
    for (std::size_t i = 0; i < N && entry != map.end(); ++i) {
      const std::string_view key = sorted_keys_[i];
      while (entry != map.end() && std::string_view(entry->first) < key) ++entry;
      if (entry != map.end() && std::string_view(entry->first) == key)
        found(items_[i], entry->second);
    }
  }

 private:
  // Moves past the members before the key; the member under the key, if
  // there is one, is passed too and returned.
  static Json::Value* Advance(Json::Value::iterator& member, const Json::Value::iterator& end,
                              std::string_view key) {
    for (; member != end; ++member) {
      const std::string_view name = name_of(member);
      if (name == key) return &*member++;
      if (key < name) return nullptr;
    }
    return nullptr;
  }

  static std::string_view name_of(const Json::Value::iterator& member) {
    const char* end = nullptr;
    const char* begin = member.memberName(&end);
    return {begin, static_cast<std::size_t>(end - begin)};
  }

  // The keys are the plug-in's constant texts: the object refers to them
  // rather than keeping a copy of each.
  Json::Value& Member(Json::Value& object, std::size_t i) const {
    return object[Json::StaticString(sorted_keys_[i].data())];
  }

  std::array<std::string_view, N> sorted_keys_;
  std::array<std::size_t, N> items_;
};

}  // namespace kivrel::snapshot
