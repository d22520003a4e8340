#include "controller/sqlite/memory.h"

#include <sanitizer/asan_interface.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace controller::sqlite {

namespace {

// Each block starts with its size, as SQLite's own allocator keeps it; while
// the block is kept, the header's first word links the list instead.
struct alignas(16) Header {
  std::size_t size_class;
  std::size_t bytes;  // what the caller may use
};

// The sizes kept, header included: steps of a half power of two.
constexpr std::array<std::size_t, 15> kClassBytes = {32,  48,  64,   96,   128,  192,  256, 384,
                                                     512, 768, 1024, 1536, 2048, 3072, 4096};
constexpr std::size_t kLarge = kClassBytes.size();
// A size keeps at most this much of what was given back; the rest goes back
// to the heap, so a moment's peak (a long history read) is not kept.
constexpr std::size_t kKeptBytesPerClass = 256 * 1024;

static_assert(sizeof(Header) >= sizeof(void*) && kClassBytes.front() > sizeof(Header));

std::size_t class_of(std::size_t total) {
  for (std::size_t c = 0; c < kClassBytes.size(); ++c)
    if (total <= kClassBytes[c]) return c;
  return kLarge;
}

std::size_t total_of(int bytes) { return static_cast<std::size_t>(bytes) + sizeof(Header); }

struct FreeList {
  void* first = nullptr;
  std::size_t count = 0;
};

std::mutex lists_mutex;
std::array<FreeList, kClassBytes.size()> lists;

Header* header_of(void* p) { return static_cast<Header*>(p) - 1; }

// A block of the class from its list; null when the list is empty.
void* take_kept(std::size_t size_class) {
  const std::lock_guard<std::mutex> lock(lists_mutex);
  FreeList& list = lists[size_class];
  void* block = list.first;
  if (block == nullptr) return nullptr;
  ASAN_UNPOISON_MEMORY_REGION(static_cast<Header*>(block) + 1,
                              kClassBytes[size_class] - sizeof(Header));
  std::memcpy(&list.first, block, sizeof(void*));
  --list.count;
  return block;
}

// Keeps the block in its class's list; false when the list is full.
bool keep(void* block, std::size_t size_class) {
  const std::lock_guard<std::mutex> lock(lists_mutex);
  FreeList& list = lists[size_class];
  if ((list.count + 1) * kClassBytes[size_class] > kKeptBytesPerClass) return false;
  std::memcpy(block, &list.first, sizeof(void*));
  list.first = block;
  ++list.count;
  // What the caller had is poisoned while kept; the header, which links the
  // list, stays readable to the leak checker.
  ASAN_POISON_MEMORY_REGION(static_cast<Header*>(block) + 1,
                            kClassBytes[size_class] - sizeof(Header));
  return true;
}

void* allocate(int bytes) {
  const std::size_t total = total_of(bytes);
  const std::size_t size_class = class_of(total);
  void* block = size_class == kLarge ? nullptr : take_kept(size_class);
  if (block == nullptr) block = std::malloc(size_class == kLarge ? total : kClassBytes[size_class]);
  if (block == nullptr) return nullptr;
  auto* header = static_cast<Header*>(block);
  header->size_class = size_class;
  header->bytes = size_class == kLarge ? static_cast<std::size_t>(bytes)
                                       : kClassBytes[size_class] - sizeof(Header);
  return header + 1;
}

void release(void* p) {
  if (p == nullptr) return;
  Header* header = header_of(p);
  if (header->size_class == kLarge || !keep(header, header->size_class)) std::free(header);
}

int size_of(void* p) { return p == nullptr ? 0 : static_cast<int>(header_of(p)->bytes); }

void* reallocate(void* p, int bytes) {
  if (p == nullptr) return allocate(bytes);
  Header* header = header_of(p);
  const std::size_t size_class = class_of(total_of(bytes));
  if (size_class == kLarge && header->size_class == kLarge) {
    auto* grown = static_cast<Header*>(std::realloc(header, total_of(bytes)));
    if (grown == nullptr) return nullptr;
    grown->bytes = static_cast<std::size_t>(bytes);
    return grown + 1;
  }
  if (size_class == header->size_class) return p;
  void* moved = allocate(bytes);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, std::min(header->bytes, static_cast<std::size_t>(bytes)));
  release(p);
  return moved;
}

// The size SQLite may as well ask for: all of the class's block.
int round_up(int bytes) {
  const std::size_t size_class = class_of(total_of(bytes));
  if (size_class == kLarge) return (bytes + 7) & ~7;
  return static_cast<int>(kClassBytes[size_class] - sizeof(Header));
}

int start(void*) { return SQLITE_OK; }
void stop(void*) {}

const sqlite3_mem_methods kMethods = {allocate, release, reallocate, size_of,
                                      round_up, start,   stop,       nullptr};

}  // namespace

void recycle_memory() { sqlite3_config(SQLITE_CONFIG_MALLOC, &kMethods); }

}  // namespace controller::sqlite
