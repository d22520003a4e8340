// The manual pages render without complaint and describe the same options
// as the programs' --help, in both directions.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "command_output.h"

namespace {

// Every -x and --long-name that stands as a word of its own.
std::set<std::string> options_in(const std::string& text) {
  // An option must follow the start, white space or one of , ( [ |, so the hyphen in "kivrel-host"
  // does not count. Group 1 leaves that leading character out: "[-h|--help]" gives -h and --help.
  static const std::regex option(R"((?:^|[\s,(\[|])(--?[A-Za-z][A-Za-z0-9-]*))");
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
       it != std::sregex_iterator(); ++it)
    found.insert((*it)[1].str());
  return found;
}

// The OPTIONS section of a rendered page: up to the next heading.
std::string options_section(const std::string& page) {
  const auto start = page.find("\nOPTIONS\n");
  if (start == std::string::npos) return "";
  // A heading is a whole line of capitals and spaces that begins at the left margin, so indented
  // text does not end the section.
  static const std::regex next_heading(R"(\n[A-Z][A-Z ]+\n)");
  std::smatch heading;
  // Nine is the length of "\nOPTIONS\n", both newlines included.
  const std::string rest = page.substr(start + 9);
  return std::regex_search(rest, heading, next_heading) ? rest.substr(0, heading.position(0))
                                                        : rest;
}

std::string joined(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += " " + name;
  return text;
}

struct PageCase {
  const char* name;
  std::string page;
  std::vector<std::string> help_commands;  // every help text the page covers
};

void PrintTo(const PageCase& c, std::ostream* out) { *out << c.name; }

std::string rendered(const std::string& page) {
  // The great width keeps lines from being wrapped, which could split an option's name.
  return output_of("MANWIDTH=1000 man -l '" + page + "'").text;
}

// Merges the options of all the help texts into one set, since one page covers a program and its
// subcommands. A command that fails is reported, and the rest still run.
std::set<std::string> help_options(const PageCase& c) {
  std::set<std::string> names;
  for (const auto& command : c.help_commands) {
    const CommandOutput help = output_of(command);
    EXPECT_EQ(help.status, 0) << command;
    const auto found = options_in(help.text);
    names.insert(found.begin(), found.end());
  }
  return names;
}

class ManualPage : public testing::TestWithParam<PageCase> {};

TEST_P(ManualPage, RendersWithoutComplaint) {
  // The order of the redirections matters: standard error goes to the pipe first, then the page
  // itself is discarded. Swapped, both would be discarded and no warning could be seen.
  const CommandOutput complaints =
      output_of("MANWIDTH=1000 man --warnings -l '" + GetParam().page + "' 2>&1 >/dev/null");
  EXPECT_EQ(complaints.status, 0);
  EXPECT_EQ(complaints.text, "");
}

TEST_P(ManualPage, NamesEveryOptionOfHelpAndNoOther) {
  const PageCase& c = GetParam();
  const std::set<std::string> in_page = options_in(options_section(rendered(c.page)));
  ASSERT_FALSE(in_page.empty()) << rendered(c.page);
  const std::set<std::string> in_help = help_options(c);
  std::set<std::string> not_in_page;
  std::set<std::string> not_in_help;
  for (const auto& name : in_help)
    if (in_page.count(name) == 0) not_in_page.insert(name);
  for (const auto& name : in_page)
    if (in_help.count(name) == 0) not_in_help.insert(name);
  EXPECT_TRUE(not_in_page.empty())
      << "in --help, not in the page's OPTIONS:" << joined(not_in_page);
  EXPECT_TRUE(not_in_help.empty())
      << "in the page's OPTIONS, not in --help:" << joined(not_in_help);
}

const std::string kHost = std::string("'") + KIVREL_HOST_PATH + "'";
const std::string kSim = std::string("'") + KIVREL_SIM_PATH + "'";

const PageCase kPages[] = {
    // clang-format off
    {"Controller", KIVREL_MAN_DIR "/kivrel-host.1", {kHost + " --help", kHost + " history --help", kHost + " ctl --help", kHost + " replay --help", kHost + " values --help"}},
    {"Simulator", KIVREL_MAN_DIR "/kivrel-sim.1", {kSim + " --help"}},
    // clang-format on
};

INSTANTIATE_TEST_SUITE_P(Pages, ManualPage, testing::ValuesIn(kPages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
