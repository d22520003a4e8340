/*
 * Writes a Json::Value as text, on one line or indented. json_line and json_document share one
 * recursive writer and differ only in the indent passed down, null or two spaces, so numbers and
 * strings look the same in both. Everything is appended to a single string, and no line end
 * follows the last character. library_json_line goes through jsoncpp's own writer instead.
 */
#include "controller/json_line.h"

#include <json/writer.h>

#include <cmath>
#include <cstdio>

#include "controller/shortest_number.h"

namespace controller {

namespace {

void append_quoted(std::string& out, const Json::Value& text) {
  const char* begin = nullptr;
  const char* end = nullptr;
  text.getString(&begin, &end);
  out += '"';
  for (const char* at = begin; at != end; ++at) {
    // Unsigned, because bytes of a UTF-8 character are 0x80 and above: as signed chars they would
    // be negative and fall under the test for control characters. As it is, they are copied
    // through unchanged.
    const unsigned char c = static_cast<unsigned char>(*at);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// A real keeps a decimal point or an exponent, so that it reads back as one.
void append_real(std::string& out, double value) {
  // JSON has no way to write infinity or not-a-number.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const std::size_t start = out.size();
  append_shortest(out, value);
  // The search begins at start because out already holds earlier text, whose points would
  // otherwise count. 20 becomes "20.0", while "1e+20" and "0.5" stay as they are.
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

// `indent` null: compact; else the text a level adds.
void append_value(std::string& out, const Json::Value& value, const char* indent, int depth);

void break_line(std::string& out, const char* indent, int depth) {
  if (indent == nullptr) return;
  out += '\n';
  for (int i = 0; i < depth; ++i) out += indent;
}

// Shared by lists and objects: it places brackets, commas and line breaks, and each writes one
// member. Members stand one level deeper than the closing bracket, hence depth + 1 for them and
// depth at the end.
template <typename Each>
void append_members(std::string& out, char open, char close, const Json::Value& value,
                    const char* indent, int depth, Each each) {
  out += open;
  // An empty list or object stays "[]" or "{}" in the indented form too, without a line break
  // inside.
  if (value.empty()) {
    out += close;
    return;
  }
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    first = false;
    break_line(out, indent, depth + 1);
    each(it);
  }
  break_line(out, indent, depth);
  out += close;
}

void append_value(std::string& out, const Json::Value& value, const char* indent, int depth) {
  switch (value.type()) {
    case Json::nullValue: out += "null"; break;
    // Taken in the library's largest integer type, so that values beyond an int are written in
    // full.
    case Json::intValue: out += std::to_string(value.asLargestInt()); break;
    case Json::uintValue: out += std::to_string(value.asLargestUInt()); break;
    case Json::realValue: append_real(out, value.asDouble()); break;
    case Json::stringValue: append_quoted(out, value); break;
    case Json::booleanValue: out += value.asBool() ? "true" : "false"; break;
    case Json::arrayValue:
      append_members(out, '[', ']', value, indent, depth,
                     [&](const Json::Value::const_iterator& it) {
                       append_value(out, *it, indent, depth + 1);
                     });
      break;
    case Json::objectValue:
      append_members(out, '{', '}', value, indent, depth,
                     [&](const Json::Value::const_iterator& it) {
                       // Keys go through the same escaping as strings. jsoncpp keeps an object's
                       // members sorted by key, so equal objects give equal text.
                       append_quoted(out, it.key());
                       out += indent == nullptr ? ":" : ": ";
                       append_value(out, *it, indent, depth + 1);
                     });
      break;
  }
}

}  // namespace

std::string json_line(const Json::Value& value) {
  std::string text;
  append_value(text, value, nullptr, 0);
  return text;
}

std::string library_json_line(const Json::Value& value) {
  static const Json::StreamWriterBuilder writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return builder;
  }();
  return Json::writeString(writer, value);
}

std::string json_document(const Json::Value& value) {
  std::string text;
  append_value(text, value, "  ", 0);
  return text;
}

}  // namespace controller
