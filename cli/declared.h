#pragma once
// A program's command line declared once with CLI11: each option with its
// names, its value's name, its help and what it does with its value. The
// parser and --help come from the same declarations; the value's check is in
// its setter, which throws std::invalid_argument in the program's own words.

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

namespace cli {

using Take = std::function<void(const std::string&)>;
using Flag = std::function<void()>;

// How a program words the errors the parser itself finds.
struct Wording {
  std::string (*unknown)(const std::string& given);
  std::string (*needs_value)(const std::string& option);
  std::string (*takes_no_value)(const std::string& option);
};

// The controller's words for two of them: "--name: needs a value" and
// "--name: takes no value".
std::string option_needs_value(const std::string& option);
std::string option_takes_no_value(const std::string& option);

// An entry of a help, laid out as the options are: "  NAMES   help".
std::string entry_lines(const std::string& names, const std::string& help);

// A group of options in the help: its name in the declarations and the text
// printed before its options.
struct Group {
  const char* name;
  const char* text;
};

// An application whose help starts with `head` (the usage line and what the
// program does), then has `groups` in their order, and ends with `tail`.
void prepare(CLI::App& app, const std::string& head, std::vector<Group> groups,
             const std::string& tail);

// An option that takes a value, called in command-line order for each time
// it is given.
// `group` names the group of the help the option is listed in; a help with
// line breaks keeps its lines, one without is filled to the line's width.
CLI::Option* add(CLI::App& app, const char* group, const std::string& names,
                 const std::string& value_name, const std::string& help, Take take);
// An option whose value may be left out: the value is then the next word
// only when that is not an option, and `take` gets "".
CLI::Option* add_optional(CLI::App& app, const char* group, const std::string& names,
                          const std::string& value_name, const std::string& help, Take take);
CLI::Option* add_flag(CLI::App& app, const char* group, const std::string& names,
                      const std::string& help, Flag set);

// Parses the words after the program's name; any error, the parser's or a
// setter's, is a std::invalid_argument with one line for the user. A setter
// that throws CLI::Success ends the parsing there, without error.
void parse(CLI::App& app, int argc, char** argv, const Wording& wording);
void parse(CLI::App& app, std::vector<std::string> args, const Wording& wording);

}  // namespace cli
