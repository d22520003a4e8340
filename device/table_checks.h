#pragma once
// Compile-time checks of the constant tables the code reads.

#include <cstddef>

namespace device {

// Whether no two rows of a table have the same key.
template <class Row, std::size_t N, class KeyOf>
constexpr bool keys_distinct(const Row (&rows)[N], KeyOf key_of) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (key_of(rows[i]) == key_of(rows[j])) return false;
  return true;
}

}  // namespace device
