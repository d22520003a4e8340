/*
 * Reads a file whole and parses it as JSON, turning what goes wrong into one message that names
 * the file and its purpose. read_json_file chains the other two: read_input_file throws by itself,
 * while parse_json only reports, so that a caller with text from elsewhere can word its own
 * refusal.
 */
#include "controller/input_text.h"

#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <system_error>

#include "controller/startup_error.h"

namespace controller {

namespace {

// jsoncpp's report of the first error ("* Line 2, Column 1\n  Missing ...")
// as one line.
std::string first_error(const std::string& errors) {
  std::istringstream lines(errors);
  std::string where;
  std::string what;
  std::getline(lines, where);
  std::getline(lines, what);
  where.erase(0, where.find_first_not_of("* "));
  what.erase(0, what.find_first_not_of(' '));
  return what.empty() ? where : where + ": " + what;
}

}  // namespace

std::string read_input_file(const std::string& path, const std::string& what) {
  std::error_code ignored;
  // On Linux a folder can be opened as a stream and fails only when read, so it is caught here
  // with a clearer message. For a missing path the check is simply false, and the open below
  // reports it.
  if (std::filesystem::is_directory(path, ignored))
    throw StartupError(what + " " + path + " is a folder, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StartupError("cannot read " + what + " " + path);
  try {
    // The iterators read straight from the stream's buffer, where a failed read may come out as an
    // exception or leave bad() set; both lead to the throw at the end. An empty file is no fault
    // and gives an empty string.
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.bad()) return text;
  } catch (const std::ios_base::failure&) {
  }
  throw StartupError("cannot read " + what + " " + path + ": read error");
}

bool parse_json(const std::string& text, Json::Value& value, std::string& reason) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The reader reports ordinary syntax faults through errors but throws on some others, such as
  // nesting beyond its limit. Both end up in reason, which is left alone on success.
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return true;
    reason = first_error(errors);
  } catch (const Json::Exception& error) {
    reason = error.what();
  }
  return false;
}

// Any valid JSON is returned, a list or a bare number too; whoever needs an object has to check
// for it.
Json::Value read_json_file(const std::string& path, const std::string& what) {
  Json::Value value;
  std::string reason;
  if (!parse_json(read_input_file(path, what), value, reason))
    throw StartupError(what + " " + path + " is not valid JSON: " + reason);
  return value;
}

}  // namespace controller
