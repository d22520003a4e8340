#pragma once
// Counts the heap allocations of the whole process (malloc, calloc, realloc
// and operator new) while a scope is open.

#include <cstddef>

namespace test_support {

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  std::size_t count() const;
};

}  // namespace test_support
