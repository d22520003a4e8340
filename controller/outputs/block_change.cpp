#include "controller/outputs/block_change.h"

#include <cstddef>
#include <cstring>

#include "host/velk_device.h"

namespace controller {

namespace {

// The exponential-Golomb orders of a change's numbers (see the header): a
// cycle changes some twenty bytes, a few registers apart, each by a few steps.
constexpr unsigned kCountOrder = 3;
constexpr unsigned kGapOrder = 3;
constexpr unsigned kDifferenceOrder = 1;
// No number of a change has more leading zeros: its value would be beyond
// any block.
constexpr unsigned kMostZeros = 32;
// The largest difference's code: -128.
constexpr std::size_t kMostDifference = 254;
// Runs closer than this are stored as one: a run costs two numbers.
constexpr std::size_t kJoinedGap = 2;

class BitWriter {
 public:
  explicit BitWriter(std::string& out) : out_(out) {}

  void Number(std::size_t value, unsigned order) {
    const std::size_t quotient = (value >> order) + 1;
    unsigned width = 0;
    while ((quotient >> width) > 1) ++width;
    for (unsigned i = 0; i < width; ++i) Bit(false);
    Bits(quotient, width + 1);
    Bits(value, order);
  }

 private:
  // The value's lowest `count` bits, its highest first.
  void Bits(std::size_t value, unsigned count) {
    while (count-- > 0) Bit(((value >> count) & 1) != 0);
  }
  void Bit(bool set) {
    if (used_ == 8) {
      out_.push_back('\0');
      used_ = 0;
    }
    if (set)
      out_.back() = static_cast<char>(static_cast<unsigned char>(out_.back()) | (1u << used_));
    ++used_;
  }

  std::string& out_;
  unsigned used_ = 8;  // bits used of the last byte
};

class BitReader {
 public:
  explicit BitReader(std::string_view in) : in_(in) {}

  bool Number(std::size_t& value, unsigned order) {
    unsigned zeros = 0;
    for (bool set = false;;) {
      if (!Bit(set)) return false;
      if (set) break;
      if (++zeros > kMostZeros) return false;
    }
    std::size_t quotient = 1;  // its highest bit, the one after the zeros
    std::size_t low = 0;
    if (!Bits(quotient, zeros) || !Bits(low, order)) return false;
    value = ((quotient - 1) << order) | low;
    return true;
  }

  // Whether only the last byte's unused bits are left, all zero.
  bool AtEnd() const {
    if (in_.size() * 8 - at_ >= 8) return false;
    for (std::size_t bit = at_; bit < in_.size() * 8; ++bit)
      if (BitAt(bit)) return false;
    return true;
  }

 private:
  bool Bits(std::size_t& value, unsigned count) {
    while (count-- > 0) {
      bool set = false;
      if (!Bit(set)) return false;
      value = (value << 1) | (set ? 1 : 0);
    }
    return true;
  }
  bool Bit(bool& set) {
    if (at_ >= in_.size() * 8) return false;
    set = BitAt(at_++);
    return true;
  }
  bool BitAt(std::size_t bit) const {
    return ((static_cast<unsigned char>(in_[bit / 8]) >> (bit % 8)) & 1) != 0;
  }

  std::string_view in_;
  std::size_t at_ = 0;  // the next bit
};

// A byte's difference (modulo 256, never 0) as its code, and back.
std::size_t code_of(unsigned char from, unsigned char to) {
  const int difference = static_cast<signed char>(static_cast<unsigned char>(to - from));
  return difference > 0 ? static_cast<std::size_t>(2 * difference - 1)
                        : static_cast<std::size_t>(-2 * difference - 2);
}
unsigned char applied(unsigned char from, std::size_t code) {
  const int difference =
      code % 2 == 1 ? static_cast<int>(code + 1) / 2 : -static_cast<int>(code / 2 + 1);
  return static_cast<unsigned char>(from + difference);
}

// Seven bits a byte, the lowest first, with the high bit set while more follow: 300 becomes 0xAC
// 0x02.
void append_number(std::string& out, std::size_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Takes at most five bytes. A number that is cut off or goes on longer gives false, with its bytes
// already taken from the view.
bool read_number(std::string_view& in, std::size_t& value) {
  value = 0;
  for (unsigned shift = 0; shift < 35; shift += 7) {
    if (in.empty()) return false;
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    value |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

void expect_time_stamp(std::string& block, const boost::posix_time::ptime& time) {
  const TTime stamp = get_ttime(time);
  if (block.size() < sizeof stamp) return;
  std::memcpy(block.data() + block.size() - sizeof stamp, &stamp, sizeof stamp);
}

bool values_differ(std::string_view previous, std::string_view block) {
  if (previous.size() != block.size()) return true;
  const std::size_t values =
      block.size() < sizeof(TTime) ? block.size() : block.size() - sizeof(TTime);
  return previous.substr(0, values) != block.substr(0, values);
}

void encode_change(std::string_view previous, std::string_view block, std::string& change) {
  change.clear();
  std::size_t count = 0;
  for (std::size_t at = 0; at < block.size(); ++at) count += previous[at] != block[at] ? 1 : 0;
  if (count == 0) return;
  BitWriter bits(change);
  bits.Number(count, kCountOrder);
  std::size_t next = 0;  // the byte after the last one changed
  for (std::size_t at = 0; at < block.size(); ++at) {
    if (previous[at] == block[at]) continue;
    bits.Number(at - next, kGapOrder);
    bits.Number(
        code_of(static_cast<unsigned char>(previous[at]), static_cast<unsigned char>(block[at])),
        kDifferenceOrder);
    next = at + 1;
  }
}

bool apply_change(std::string& block, std::string_view change) {
  if (change.empty()) return true;
  BitReader bits(change);
  std::size_t count = 0;
  if (!bits.Number(count, kCountOrder) || count == 0 || count > block.size()) return false;
  std::size_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t gap = 0;
    std::size_t code = 0;
    if (!bits.Number(gap, kGapOrder) || !bits.Number(code, kDifferenceOrder)) return false;
    if (gap >= block.size() - next || code > kMostDifference) return false;
    const std::size_t at = next + gap;
    block[at] = static_cast<char>(applied(static_cast<unsigned char>(block[at]), code));
    next = at + 1;
  }
  return bits.AtEnd();
}

void encode_runs(std::string_view previous, std::string_view block, std::string& change) {
  change.clear();
  const std::size_t size = block.size();
  std::size_t done = 0;  // bytes up to here are in the change or equal
  std::size_t at = 0;
  while (at < size) {
    if (previous[at] == block[at]) {
      ++at;
      continue;
    }
    // The run goes on over stretches of at most kJoinedGap equal bytes.
    std::size_t end = at + 1;
    for (std::size_t probe = end; probe < size && probe - end <= kJoinedGap; ++probe)
      if (previous[probe] != block[probe]) end = probe + 1;
    append_number(change, at - done);
    append_number(change, end - at);
    change.append(block.data() + at, end - at);
    done = at = end;
  }
}

bool apply_runs(std::string& block, std::string_view change) {
  std::size_t at = 0;
  while (!change.empty()) {
    std::size_t gap = 0;
    std::size_t length = 0;
    if (!read_number(change, gap) || !read_number(change, length)) return false;
    at += gap;
    if (at > block.size() || length > block.size() - at || length > change.size()) return false;
    std::memcpy(block.data() + at, change.data(), length);
    change.remove_prefix(length);
    at += length;
  }
  return true;
}

}  // namespace controller
