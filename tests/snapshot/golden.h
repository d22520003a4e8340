#pragma once
// The golden snapshot documents. Each file holds the document's compact text
// (as Json::FastWriter writes it) with a line break after every "{" and ","
// and before every "}" outside texts, so that each member stands on a line
// of its own and a difference names the member. The compact text contains
// no line break of its own but the last, so removing them gives it back.

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace test_golden {

inline std::string file_text(const std::string& name) {
  std::ifstream in(std::string(KIVREL_TEST_DATA_DIR) + "/snapshot/data/" + name + ".golden.json",
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes of a data block the golden snapshot of the same name is made from.
inline std::string block_bytes(const std::string& name) {
  std::ifstream in(std::string(KIVREL_TEST_DATA_DIR) + "/snapshot/data/" + name + ".block",
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The compact text of a golden file, ending in its line feed.
inline std::string compact_text(const std::string& file) {
  std::string compact;
  std::copy_if(file.begin(), file.end(), std::back_inserter(compact),
               [](char c) { return c != '\n'; });
  return compact + '\n';
}

// A compact text as a golden file lays it out.
inline std::string laid_out(const std::string& compact) {
  std::string file;
  bool in_text = false;
  bool escaped = false;
  for (const char c : compact) {
    if (in_text) {
      file += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_text = false;
      }
    } else if (c == '"') {
      in_text = true;
      file += c;
    } else if (c == '{' || c == ',') {
      file += c;
      file += '\n';
    } else if (c == '}') {
      file += "\n}";
    } else {
      file += c;
    }
  }
  return file;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace test_golden
