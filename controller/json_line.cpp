#include "controller/json_line.h"

#include <json/writer.h>

namespace controller {

std::string json_line(const Json::Value& value) {
  static const Json::StreamWriterBuilder writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return builder;
  }();
  return Json::writeString(writer, value);
}

}  // namespace controller
