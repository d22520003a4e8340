#pragma once
// The unit's register map: the 24 blocks read in every polling cycle and
// where each one lands in the data block. Everything else about the layout
// (block offsets, polling steps, where bit N or register N lives) is derived
// from the one table below.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace kivrel::link {

enum class Space : std::uint8_t { Bit, Register };

struct PolledBlock {
  Space space;
  std::uint16_t first;  // first Modbus address
  std::uint16_t count;  // number of bits or registers
};

// In polling order; the block at index i is stored by polling step 11 + i.
inline constexpr PolledBlock kPolledBlocks[] = {
    // clang-format off
    {Space::Bit, 8001, 32},      {Space::Bit, 8033, 8},
    {Space::Bit, 8041, 8},       {Space::Bit, 8049, 3},
    {Space::Bit, 8052, 4},       {Space::Bit, 8056, 20},
    {Space::Bit, 8080, 2},       {Space::Register, 8001, 40},
    {Space::Bit, 8101, 31},      {Space::Register, 8101, 20},
    {Space::Bit, 8133, 31},      {Space::Register, 8133, 20},
    {Space::Bit, 8501, 32},      {Space::Register, 8501, 7},
    {Space::Bit, 8533, 32},      {Space::Register, 8509, 7},
    {Space::Register, 3501, 14}, {Space::Bit, 8201, 32},
    {Space::Register, 8205, 2},  {Space::Bit, 8233, 32},
    {Space::Register, 8221, 2},  {Space::Register, 6201, 16},
    {Space::Bit, 6201, 8},       {Space::Register, 4051, 8},
    // clang-format on
};

inline constexpr std::size_t kBlockCount = std::size(kPolledBlocks);
inline constexpr int kFirstStep = 11;
inline constexpr int kLastStep = kFirstStep + static_cast<int>(kBlockCount) - 1;

// Layout of the data block around the polled area.
inline constexpr std::size_t kDeviceIdOffset = 0;
inline constexpr std::size_t kPolledAreaOffset = 4;
inline constexpr std::size_t kTimeStampSize = 7;

constexpr std::size_t block_bytes(const PolledBlock& block) {
  return block.space == Space::Bit ? block.count : 2u * block.count;
}

constexpr std::size_t block_offset(std::size_t index) {
  std::size_t offset = kPolledAreaOffset;
  for (std::size_t i = 0; i < index; ++i) offset += block_bytes(kPolledBlocks[i]);
  return offset;
}

inline constexpr std::size_t kTimeStampOffset = block_offset(kBlockCount);

struct BlockOffsets {
  std::size_t at[kBlockCount];
};
constexpr BlockOffsets all_block_offsets() {
  BlockOffsets offsets{};
  for (std::size_t i = 0; i < kBlockCount; ++i) offsets.at[i] = block_offset(i);
  return offsets;
}
inline constexpr BlockOffsets kBlockOffsets = all_block_offsets();
inline constexpr std::size_t kRecordSize = kTimeStampOffset + kTimeStampSize;

// Largest single read: the reply buffers must hold at least this much.
constexpr std::size_t largest_read(Space space) {
  std::size_t largest = 0;
  for (const auto& block : kPolledBlocks)
    if (block.space == space && block.count > largest) largest = block.count;
  return largest;
}

// A polled point: which kind of value it is and the byte offset of its value
// in the data block.
struct Point {
  Space space;
  std::uint16_t offset;
};

namespace detail {
[[noreturn]] inline void not_polled() {
  // Reached only for an address no block polls; in a constant expression
  // this makes the compiler refuse the address.
  throw std::invalid_argument("address is not polled");
}

constexpr Point locate(Space space, int address) {
  for (std::size_t i = 0; i < kBlockCount; ++i) {
    const PolledBlock& block = kPolledBlocks[i];
    if (block.space == space && address >= block.first && address < block.first + block.count) {
      const std::size_t step = block.space == Space::Bit ? 1 : 2;
      return Point{space,
                   static_cast<std::uint16_t>(block_offset(i) + step * (address - block.first))};
    }
  }
  not_polled();
}
}  // namespace detail

// bit N and register N by the naming rule of the data block.
constexpr Point bit(int address) { return detail::locate(Space::Bit, address); }
constexpr Point reg(int address) { return detail::locate(Space::Register, address); }

// The layout the unit's integrators rely on, held at compile time.
namespace detail {
inline constexpr std::size_t kExpectedOffsets[kBlockCount] = {
    4,   36,  44,  52,  55,  59,  79,  81,  161, 192, 232, 263,
    303, 335, 349, 381, 395, 423, 455, 459, 491, 495, 527, 535};
constexpr bool offsets_as_expected() {
  for (std::size_t i = 0; i < kBlockCount; ++i)
    if (kBlockOffsets.at[i] != kExpectedOffsets[i]) return false;
  return true;
}
}  // namespace detail
static_assert(detail::offsets_as_expected());
static_assert(kTimeStampOffset == 551 && kRecordSize == 558);
static_assert(kLastStep == 34);
static_assert(largest_read(Space::Bit) == 32 && largest_read(Space::Register) == 40);
static_assert(bit(8005).offset == 8 && bit(8080).offset == 79 && bit(8081).offset == 80);
static_assert(reg(8001).offset == 81 && reg(8012).offset == 103 && reg(3509).offset == 411);
static_assert(reg(8205).offset == 455 && reg(8206).offset == 457 && reg(8221).offset == 491);
static_assert(bit(6201).offset == 527 && reg(6201).offset == 495);

}  // namespace kivrel::link
