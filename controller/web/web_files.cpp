/*
 * Finds a built-in file by its exact name, searching the table in order and throwing when none
 * matches.
 */
#include "controller/web/web_files.h"

#include <stdexcept>
#include <string>

namespace controller::web {

std::string_view web_file(std::string_view name) {
  for (std::size_t i = 0; i < kWebFileCount; ++i)
    if (kWebFiles[i].name == name) return kWebFiles[i].text;
  throw std::logic_error("no web file " + std::string(name) + " was built in");
}

}  // namespace controller::web
