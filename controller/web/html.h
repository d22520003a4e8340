#pragma once
// Text made safe for HTML and SVG.

#include <string>
#include <string_view>

namespace controller::web {

// &, <, >, " and ' as character references.
std::string escape(std::string_view text);

}  // namespace controller::web
