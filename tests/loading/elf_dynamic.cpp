#include "tests/loading/elf_dynamic.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_support {

namespace {

std::vector<char> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
T read_at(const std::vector<char>& file, std::size_t offset) {
  if (offset + sizeof(T) > file.size()) throw std::runtime_error("truncated ELF file");
  // Copied rather than cast, because the bytes at an arbitrary offset need not be aligned for T.
  T value;
  std::memcpy(&value, file.data() + offset, sizeof value);
  return value;
}

std::string string_at(const std::vector<char>& file, const Elf64_Shdr& table, std::size_t index) {
  const std::size_t at = table.sh_offset + index;
  if (at >= file.size()) throw std::runtime_error("bad string index");
  return std::string(file.data() + at);
}

}  // namespace

DynamicSection read_dynamic_section(const std::string& path) {
  const std::vector<char> file = read_file(path);
  const auto header = read_at<Elf64_Ehdr>(file, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    throw std::runtime_error(path + " is not a 64-bit ELF file");

  std::vector<Elf64_Shdr> sections;
  for (unsigned i = 0; i < header.e_shnum; ++i)
    sections.push_back(read_at<Elf64_Shdr>(file, header.e_shoff + i * sizeof(Elf64_Shdr)));

  DynamicSection result;
  for (const auto& section : sections) {
    if (section.sh_type == SHT_DYNAMIC) {
      const auto& strings = sections.at(section.sh_link);
      for (std::size_t at = section.sh_offset; at < section.sh_offset + section.sh_size;
           at += sizeof(Elf64_Dyn)) {
        const auto entry = read_at<Elf64_Dyn>(file, at);
        if (entry.d_tag == DT_NEEDED)
          result.needed.push_back(string_at(file, strings, entry.d_un.d_val));
        if (entry.d_tag == DT_SONAME) result.soname = string_at(file, strings, entry.d_un.d_val);
      }
    } else if (section.sh_type == SHT_DYNSYM) {
      const auto& strings = sections.at(section.sh_link);
      for (std::size_t at = section.sh_offset; at < section.sh_offset + section.sh_size;
           at += sizeof(Elf64_Sym)) {
        const auto symbol = read_at<Elf64_Sym>(file, at);
        if (symbol.st_shndx != SHN_UNDEF && symbol.st_name != 0)
          result.defined_symbols.push_back(string_at(file, strings, symbol.st_name));
      }
    }
  }
  return result;
}

}  // namespace test_support
