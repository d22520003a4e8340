#pragma once
// Reads a fuzz input as a sequence of choices: numbers from its front, text
// and byte runs of a length read first, and whatever remains. Once the input
// is used up every read gives zero or empty, so any input is a valid script.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }
  std::size_t remaining() const { return size_; }

  template <class Number>
  Number take() {
    static_assert(std::is_trivially_copyable_v<Number>);
    Number value{};
    const std::size_t n = sizeof value < size_ ? sizeof value : size_;
    std::memcpy(&value, data_, n);
    skip(n);
    return value;
  }

  // A number from first to last, both included.
  int take_in(int first, int last) {
    const auto span = static_cast<std::uint32_t>(last - first) + 1;
    return first + static_cast<int>(take<std::uint16_t>() % span);
  }

  bool take_bool() { return (take<std::uint8_t>() & 1) != 0; }

  // Up to `most` bytes, as many as a length byte pair says.
  std::string take_bytes(std::size_t most) {
    const std::size_t wanted = take<std::uint16_t>() % (most + 1);
    return take_exactly(wanted);
  }

  std::string take_exactly(std::size_t wanted) {
    const std::size_t n = wanted < size_ ? wanted : size_;
    std::string bytes(reinterpret_cast<const char*>(data_), n);
    skip(n);
    return bytes;
  }

  std::string take_rest() { return take_exactly(size_); }

  // Text up to the next NUL byte (dropped), or the rest of the input: lets a
  // seed hold several texts readable by a person.
  std::string take_text() {
    const void* end = std::memchr(data_, 0, size_);
    const std::size_t n =
        end == nullptr ? size_
                       : static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - data_);
    std::string text = take_exactly(n);
    if (size_ > 0) skip(1);
    return text;
  }

 private:
  void skip(std::size_t n) {
    data_ += n;
    size_ -= n;
  }

  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace fuzz
