#pragma once
// A text member of a document that is rewritten every cycle without a new
// allocation. The JSON library keeps a copied text in storage of exactly its
// length; the writer keeps the storage of every length it has written before
// and puts the one of the new text's length back into the member.

#include <json/value.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace kivrel::snapshot {

class ReusedText {
 public:
  static constexpr std::size_t kLongestReused = 31;

  // Makes the member a JSON text equal to `text`.
  void Write(Json::Value& member, std::string_view text);

 private:
  // A copied text of the given length, owned by this writer alone.
  Json::Value Take(std::size_t length, std::string_view text);

  std::array<Json::Value, kLongestReused + 1> spare_by_length_;
  const char* installed_ = nullptr;  // the storage last put into the member
};

}  // namespace kivrel::snapshot
