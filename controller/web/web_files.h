#pragma once
// The page's style, script and templates, the files of controller/web/files/
// built into the program.

#include <cstddef>
#include <string_view>

namespace controller::web {

struct WebFile {
  const char* name;
  std::string_view text;
};

extern const WebFile kWebFiles[];
extern const std::size_t kWebFileCount;

// The file of that name; throws std::logic_error for a name the build did
// not embed.
std::string_view web_file(std::string_view name);

}  // namespace controller::web
