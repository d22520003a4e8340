// Counts every heap allocation of a program (malloc, calloc, realloc and
// the aligned forms; operator new goes through malloc) and writes the count
// to the file named by KIVREL_ALLOCATION_COUNT when the program ends.
// Loaded with LD_PRELOAD by bench/controller_allocations.py.
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

static std::atomic<unsigned long> allocations{0};

static void count_one() { allocations.fetch_add(1, std::memory_order_relaxed); }

void* malloc(size_t size) noexcept {
  count_one();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
  count_one();
  return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) noexcept {
  count_one();
  return __libc_realloc(p, size);
}

void* memalign(size_t alignment, size_t size) noexcept {
  count_one();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  count_one();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** p, size_t alignment, size_t size) noexcept {
  count_one();
  *p = __libc_memalign(alignment, size);
  return *p == nullptr ? ENOMEM : 0;
}

void free(void* p) noexcept { __libc_free(p); }
}

static void write_count() {
  const char* name = std::getenv("KIVREL_ALLOCATION_COUNT");
  if (name == nullptr) return;
  std::FILE* file = std::fopen(name, "w");
  if (file == nullptr) return;
  std::fprintf(file, "%lu\n", allocations.load());
  std::fclose(file);
}

// A program ends through exit() or, without static destructors, through
// quick_exit(): the count is written either way.
__attribute__((destructor)) static void write_count_at_exit() { write_count(); }
__attribute__((constructor)) static void write_count_at_quick_exit() {
  std::at_quick_exit(write_count);
}
