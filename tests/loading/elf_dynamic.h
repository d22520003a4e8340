#pragma once
// What a shared library's dynamic section says about it.

#include <string>
#include <vector>

namespace test_support {

struct DynamicSection {
  std::string soname;
  std::vector<std::string> needed;
  std::vector<std::string> defined_symbols;  // exported by the library
};

// Reads a 64-bit ELF file; throws std::runtime_error if it is not one.
DynamicSection read_dynamic_section(const std::string& path);

}  // namespace test_support
