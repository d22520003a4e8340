#pragma once
// The controller's own JSON texts, UTF-8 texts kept as they are and numbers
// in their shortest form (controller/shortest_number.h); members in the
// library's order. A number that is not finite, which JSON cannot hold, is
// written as null.

#include <json/value.h>

#include <string>

namespace controller {

// A value as one line of compact JSON.
std::string json_line(const Json::Value& value);

// The library's own compact text, its numbers to 17 digits: for the device's
// snapshot document, which the controller passes on as the device writes it.
std::string library_json_line(const Json::Value& value);

// A value for a person to read as well: each member and element on a line
// of its own, indented by two blanks a level; no final line feed.
std::string json_document(const Json::Value& value);

}  // namespace controller
