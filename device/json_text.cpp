#include "device/json_text.h"

#include <json/writer.h>

#include <charconv>
#include <cmath>
#include <cstdint>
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

constexpr bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence at `at`; 0 for one that is not the
// shortest form of a code point, or that is a surrogate's.
[[gnu::always_inline]] inline std::size_t sequence_length(const unsigned char* at,
                                                          const unsigned char* stop) {
  const unsigned lead = at[0];
  const auto left = static_cast<std::size_t>(stop - at);
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(at[1]) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned high = lead == 0xED ? 0x9F : 0xBF;
    return left >= 3 && at[1] >= low && at[1] <= high && continuation(at[2]) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && at[1] >= low && at[1] <= high && continuation(at[2]) && continuation(at[3])
               ? 4
               : 0;
  }
  return 0;
}

// The code point of the UTF-8 sequence at `at`, moving `at` past it; false
// for a sequence that sequence_length refuses.
bool next_code_point(const unsigned char*& at, const unsigned char* end, unsigned& code_point) {
  static constexpr unsigned kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
  const std::size_t length = sequence_length(at, end);
  if (length == 0) return false;
  code_point = at[0] & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (at[i] & 0x3F);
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

// Printable ASCII other than the quote and the backslash, which a quoted
// text takes as it is.
constexpr bool plain_ascii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Writes the escape of a quote, a backslash or a control character other
// than zero at `out` and returns the end.
char* put_ascii_escape(char* out, unsigned char c) {
  const char letter = short_escape(c);
  if (letter == 0) return put_escape(out, c);
  out[0] = '\\';
  out[1] = letter;
  return out + 2;
}

// A quoted text with its characters beyond ASCII as the UTF-8 they are:
// every run of characters that need no escape is appended whole.
bool append_quoted_utf8(std::string& out, const char* begin, const char* end) {
  out += '"';
  const auto* at = reinterpret_cast<const unsigned char*>(begin);
  const auto* stop = reinterpret_cast<const unsigned char*>(end);
  const auto* run = at;
  while (at < stop) {
    const unsigned char c = *at;
    if (plain_ascii(c)) {
      ++at;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = sequence_length(at, stop);
      if (length == 0) return false;
      at += length;
      continue;
    }
    if (c == 0) return false;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at - run));
    ++at;
    run = at;
    char escape[6];
    out.append(escape, static_cast<std::size_t>(put_ascii_escape(escape, c) - escape));
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at - run));
  out += '"';
  return true;
}

// A quoted text with its characters beyond ASCII as \u escapes of their
// UTF-16 code units. Written through a small buffer on the stack, which goes
// to `out` whenever it might not hold the next character's twelve bytes and
// the closing quote.
bool append_quoted_escaped(std::string& out, const char* begin, const char* end) {
  char buffer[256];
  char* to = buffer;
  *to++ = '"';
  const auto* at = reinterpret_cast<const unsigned char*>(begin);
  const auto* stop = reinterpret_cast<const unsigned char*>(end);
  while (at < stop) {
    if (to > buffer + sizeof buffer - 13) {
      out.append(buffer, static_cast<std::size_t>(to - buffer));
      to = buffer;
    }
    const unsigned char c = *at;
    if (c >= 0x80) {
      unsigned code_point = 0;
      if (!next_code_point(at, stop, code_point)) return false;
      if (code_point < 0x10000) {
        to = put_escape(to, code_point);
      } else {
        const unsigned offset = code_point - 0x10000;
        to = put_escape(to, 0xD800 + (offset >> 10));
        to = put_escape(to, 0xDC00 + (offset & 0x3FF));
      }
      continue;
    }
    ++at;
    if (plain_ascii(c)) {
      *to++ = static_cast<char>(c);
    } else {
      if (c == 0) return false;
      to = put_ascii_escape(to, c);
    }
  }
  *to++ = '"';
  out.append(buffer, static_cast<std::size_t>(to - buffer));
  return true;
}

bool append_quoted(std::string& out, const char* begin, const char* end, Characters characters) {
  return characters == Characters::Utf8 ? append_quoted_utf8(out, begin, end)
                                        : append_quoted_escaped(out, begin, end);
}

// Seventeen significant digits, and ".0" where that leaves a whole number
// without an exponent.
bool append_real(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char digits[40];
  const auto written =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 17);
  if (written.ec != std::errc()) return false;
  const auto length = static_cast<std::size_t>(written.ptr - digits);
  out.append(digits, length);
  if (std::memchr(digits, '.', length) == nullptr && std::memchr(digits, 'e', length) == nullptr)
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
  const auto last = object.end();
  for (auto member = object.begin(); member != last; ++member) {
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
    case Json::nullValue: out += "null"; return true;
    case Json::intValue: append_integer(out, value.asLargestInt()); return true;
    case Json::uintValue: append_integer(out, value.asLargestUInt()); return true;
    case Json::realValue: return append_real(out, value.asDouble());
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      return value.getString(&begin, &end) && append_quoted(out, begin, end, characters);
    }
    case Json::booleanValue: out += value.asBool() ? "true" : "false"; return true;
    case Json::objectValue: return append_object(out, value, characters);
    case Json::arrayValue: return false;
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
