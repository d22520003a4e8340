/*
 * Replaces the five characters special to markup in a single pass, so the ampersands it adds are
 * not escaped again; other bytes, UTF-8 included, pass unchanged.
 */
#include "controller/web/html.h"

namespace controller::web {

std::string escape(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': safe += "&amp;"; break;
      case '<': safe += "&lt;"; break;
      case '>': safe += "&gt;"; break;
      case '"': safe += "&quot;"; break;
      case '\'': safe += "&#39;"; break;
      default: safe += c;
    }
  }
  return safe;
}

}  // namespace controller::web
