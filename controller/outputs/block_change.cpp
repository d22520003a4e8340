#include "controller/outputs/block_change.h"

#include <cstddef>
#include <cstring>

#include "host/velk_device.h"

namespace controller {

namespace {

// Runs closer than this are stored as one: a run costs two numbers.
constexpr std::size_t kJoinedGap = 2;

void append_number(std::string& out, std::size_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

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

bool apply_change(std::string& block, std::string_view change) {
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
