#include "device/json_text.h"

#include <json/writer.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace device::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the six characters of a \u escape at `out` and returns the end.
char* put_escape(char* out, unsigned code_unit) {
  out[0] = '\\';
  out[1] = 'u';
  out[2] = kHexDigits[(code_unit >> 12) & 0xF];
  out[3] = kHexDigits[(code_unit >> 8) & 0xF];
  out[4] = kHexDigits[(code_unit >> 4) & 0xF];
  out[5] = kHexDigits[code_unit & 0xF];
  return out + 6;
}

// The code point of the UTF-8 sequence at `at`, moving `at` past it; false
// for a sequence that is not the shortest form of a code point.
bool next_code_point(const unsigned char*& at, const unsigned char* end, unsigned& code_point) {
  const unsigned lead = *at;
  std::size_t length = 0;
  unsigned smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code_point = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code_point = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code_point = lead & 0x07, smallest = 0x10000;
  } else {
    return false;
  }
  if (static_cast<std::size_t>(end - at) < length) return false;
  for (std::size_t i = 1; i < length; ++i) {
    if ((at[i] & 0xC0) != 0x80) return false;
    code_point = (code_point << 6) | (at[i] & 0x3F);
  }
  if (code_point < smallest || code_point > 0x10FFFF ||
      (code_point >= 0xD800 && code_point <= 0xDFFF))
    return false;
  at += length;
  return true;
}

// The escape of an ASCII character that JSON does not take as it is; 0
// for one that needs \u, and for one that needs none.
char short_escape(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return 0;
  }
}

// A quoted text: ASCII as it is apart from the escapes, everything else as
// \u escapes of its UTF-16 code units or as its UTF-8. Written through a
// small buffer on the stack, which goes to `out` whenever it might not hold
// the next character's twelve bytes.
bool append_quoted(std::string& out, const char* begin, const char* end, Characters characters) {
  char buffer[256];
  char* to = buffer;
  *to++ = '"';
  const auto* at = reinterpret_cast<const unsigned char*>(begin);
  const auto* stop = reinterpret_cast<const unsigned char*>(end);
  while (at < stop) {
    if (to > buffer + sizeof buffer - 12) {
      out.append(buffer, static_cast<std::size_t>(to - buffer));
      to = buffer;
    }
    const unsigned char c = *at;
    if (c >= 0x80) {
      const unsigned char* const first = at;
      unsigned code_point = 0;
      if (!next_code_point(at, stop, code_point)) return false;
      if (characters == Characters::Utf8) {
        std::memcpy(to, first, static_cast<std::size_t>(at - first));
        to += at - first;
      } else if (code_point < 0x10000) {
        to = put_escape(to, code_point);
      } else {
        const unsigned offset = code_point - 0x10000;
        to = put_escape(to, 0xD800 + (offset >> 10));
        to = put_escape(to, 0xDC00 + (offset & 0x3FF));
      }
      continue;
    }
    ++at;
    if (c >= 0x20 && c != '"' && c != '\\') {
      *to++ = static_cast<char>(c);
    } else if (const char escape = short_escape(c)) {
      *to++ = '\\';
      *to++ = escape;
    } else {
      if (c == 0) return false;
      to = put_escape(to, c);
    }
  }
  *to++ = '"';
  out.append(buffer, static_cast<std::size_t>(to - buffer));
  return true;
}

// Seventeen significant digits, and ".0" where that leaves a whole number
// without an exponent.
bool append_real(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char digits[40];
  const int length = std::snprintf(digits, sizeof digits, "%.17g", value);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof digits) return false;
  out.append(digits, static_cast<std::size_t>(length));
  if (std::memchr(digits, '.', static_cast<std::size_t>(length)) == nullptr &&
      std::memchr(digits, 'e', static_cast<std::size_t>(length)) == nullptr)
    out += ".0";
  return true;
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

bool append_value(std::string& out, const Json::Value& value, Characters characters);

bool append_object(std::string& out, const Json::Value& object, Characters characters) {
  out += '{';
  bool first = true;
  for (auto member = object.begin(); member != object.end(); ++member) {
    if (!first) out += ',';
    first = false;
    const char* name_end = nullptr;
    const char* name = member.memberName(&name_end);
    if (!append_quoted(out, name, name_end, characters)) return false;
    out += ':';
    if (!append_value(out, *member, characters)) return false;
  }
  out += '}';
  return true;
}

bool append_value(std::string& out, const Json::Value& value, Characters characters) {
  switch (value.type()) {
    case Json::nullValue:
      out += "null";
      return true;
    case Json::intValue:
      append_integer(out, value.asLargestInt());
      return true;
    case Json::uintValue:
      append_integer(out, value.asLargestUInt());
      return true;
    case Json::realValue:
      return append_real(out, value.asDouble());
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      return value.getString(&begin, &end) && append_quoted(out, begin, end, characters);
    }
    case Json::booleanValue:
      out += value.asBool() ? "true" : "false";
      return true;
    case Json::objectValue:
      return append_object(out, value, characters);
    case Json::arrayValue:
      return false;
  }
  return false;
}

}  // namespace

bool append_compact(std::string& out, const Json::Value& value, Characters characters) {
  const std::size_t before = out.size();
  if (append_value(out, value, characters)) return true;
  out.resize(before);
  return false;
}

void write_plain(std::string& out, const Json::Value& value) {
  out.clear();
  if (!value.isObject() && append_compact(out, value)) return;
  std::ostringstream text;
  text << value;
  out = text.str();
}

}  // namespace device::json
