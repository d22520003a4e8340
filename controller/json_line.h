#pragma once

#include <json/value.h>

#include <string>

namespace controller {

// A value as one line of compact JSON, UTF-8 texts kept as they are.
std::string json_line(const Json::Value& value);

}  // namespace controller
