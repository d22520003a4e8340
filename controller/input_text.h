#pragma once
// The files and JSON texts a user hands the controller, read so that every
// fault in them becomes a StartupError naming what was read.

#include <json/value.h>

#include <string>

namespace controller {

// The whole content of a file; `what` says what it is for ("cache", ...).
std::string read_input_file(const std::string& path, const std::string& what);

// Parses JSON text. On a fault returns false with a one-line reason, however
// the fault showed (including input nested too deeply for the reader).
bool parse_json(const std::string& text, Json::Value& value, std::string& reason);

// A JSON file read and parsed, refused with its name on any fault.
Json::Value read_json_file(const std::string& path, const std::string& what);

}  // namespace controller
