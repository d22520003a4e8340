#include "controller/line/replay_line.h"

#include <cstring>
#include <optional>

#include "kivrel/link/register_map.h"

namespace controller {

namespace {

using kivrel::link::kPolledBlocks;
using kivrel::link::Space;

// The byte offset in the data block of `count` points from `address`, when
// one polled block holds them all.
std::optional<std::size_t> offset_of(Space space, int address, int count) {
  for (std::size_t i = 0; i < kivrel::link::kBlockCount; ++i) {
    const auto& block = kPolledBlocks[i];
    if (block.space != space || address < block.first || count < 1 ||
        address + count > block.first + block.count)
      continue;
    const std::size_t width = space == Space::Bit ? 1 : 2;
    return kivrel::link::kBlockOffsets.at[i] +
           width * static_cast<std::size_t>(address - block.first);
  }
  return std::nullopt;
}

void refuse(Reply& reply, Failure failure, const char* reason) {
  reply.outcome = Outcome::Refused;
  reply.failure = failure;
  reply.reason = reason;
}

}  // namespace

void ReplayLine::Perform(const Request& request, int, double, Reply& reply) {
  if (!is_read(request.function)) return refuse(reply, Failure::NotSent, kNoWrites);
  const Space space = request.function == Function::ReadCoils ? Space::Bit : Space::Register;
  const auto offset = offset_of(space, request.address, request.count);
  if (!offset || block_.size() < kivrel::link::kRecordSize)
    return refuse(reply, Failure::Exception, kNoSuchAddress);
  const char* from = block_.data() + *offset;
  const auto count = static_cast<std::size_t>(request.count);
  // A bit's byte and a register's word are stored as the device took them
  // from the reply buffers.
  if (space == Space::Bit)
    std::memcpy(reply.bits.data(), from, count);
  else
    std::memcpy(reply.words.data(), from, 2 * count);
  reply.outcome = Outcome::Answered;
  reply.failure = Failure::None;
  reply.reason.clear();
}

}  // namespace controller
