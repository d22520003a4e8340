#pragma once
// The Prometheus text exposition format (0.0.4), line by line: comments,
// samples and the order of families. Returns the first fault, or nothing.

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace web_test {

inline std::optional<std::string> exposition_fault(const std::string& text) {
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (?:[^\\\n]|\\[\\n])*)");
  static const std::regex type(
      R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")"
      R"((?:,[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*")*\})? )"
      R"((NaN|[+-]Inf|[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)(?: -?[0-9]+)?)");
  if (text.empty() || text.back() != '\n') return "the text does not end with a line feed";
  std::istringstream lines(text);
  std::string line;
  std::set<std::string> typed, finished;
  std::string current;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    const std::string where = "line " + std::to_string(number) + " \"" + line + "\": ";
    std::smatch match;
    if (std::regex_match(line, match, help)) continue;
    if (std::regex_match(line, match, type)) {
      if (!typed.insert(match[1]).second) return where + "a second TYPE";
      if (!current.empty()) finished.insert(current);
      current = match[1];
      continue;
    }
    if (!line.empty() && line[0] == '#') continue;  // other comments are allowed
    if (!std::regex_match(line, match, sample)) return where + "not a sample";
    if (match[1] != current) return where + "a sample outside its family";
    if (finished.count(match[1])) return where + "its family came before";
  }
  return std::nullopt;
}

// The value of the sample `name{device_id="ID"}` as written, or nothing.
inline std::optional<std::string> sample_text(const std::string& text, const std::string& name,
                                              unsigned device_id) {
  // The closing quote keeps device 1 from matching device 12.
  const std::string start = name + "{device_id=\"" + std::to_string(device_id) + "\"} ";
  // The leading line feed ties the match to a line start, so a longer name with the same ending is
  // not taken.
  const auto at = text.find("\n" + start);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + 1 + start.size();
  return text.substr(from, text.find('\n', from) - from);
}

// The same as a number.
inline std::optional<double> sample_value(const std::string& text, const std::string& name,
                                          unsigned device_id) {
  const auto written = sample_text(text, name, device_id);
  if (!written) return std::nullopt;
  // stod reads the leading number, so a timestamp after the value is ignored.
  return std::stod(*written);
}

}  // namespace web_test
