// JSON text written into a kept buffer against the JSON library's own
// writers: the input parsed as a document, and taken whole as a text value.
// Where the buffer's writer writes, it must write what the library writes:
// its compact writer, or its stream writer set to no indentation and UTF-8
// as it is.

#include <json/reader.h>
#include <json/writer.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "device/json_text.h"

namespace {

std::string library_utf8(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

void check(const Json::Value& value) {
  std::string text;
  if (device::json::append_compact(text, value) && text + "\n" != Json::FastWriter().write(value))
    std::abort();
  text.clear();
  if (device::json::append_compact(text, value, device::json::Characters::Utf8) &&
      text != library_utf8(value))
    std::abort();
  device::json::write_plain(text, value);
  std::ostringstream library;
  library << value;
  if (text != library.str()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* begin = reinterpret_cast<const char*>(data);
  Json::Value document;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  // The library's writers write comments back; the device's documents carry none.
  builder["collectComments"] = false;
  std::string errors;
  std::istringstream in(std::string(begin, size));
  bool parsed = false;
  try {
    parsed = Json::parseFromStream(builder, in, &document, &errors);
  } catch (const Json::Exception&) {
    // Nested deeper than the stack limit: the library throws rather than fails.
  }
  if (parsed) check(document);
  check(Json::Value(begin, begin + size));
  return 0;
}
