#include "cli/declared.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace cli {
namespace {

constexpr std::size_t kDescriptionColumn = 24;
constexpr std::size_t kLineWidth = 79;

std::string names_of(const CLI::Option& option) {
  std::string names;
  for (const auto& name : option.get_snames()) names += (names.empty() ? "-" : ", -") + name;
  for (const auto& name : option.get_lnames()) names += (names.empty() ? "--" : ", --") + name;
  const std::string value = option.get_type_name();
  return option.get_expected_max() == 0 || value.empty() ? names : names + " " + value;
}

// The groups in their order, each its text and its options.
class Layout : public CLI::Formatter {
 public:
  explicit Layout(std::vector<Group> groups) : groups_(std::move(groups)) {}
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string out = app->get_description();
    for (const Group& group : groups_) {
      out += group.text;
      for (const CLI::Option* option : app->get_options())
        if (option->get_group() == group.name)
          out += entry_lines(names_of(*option), option->get_description());
    }
    return out + app->get_footer();
  }

 private:
  std::vector<Group> groups_;
};

// CLI11 says "--NAME: 1 required TYPE missing" of a value left out and "NAME
// was given a disallowed flag override" of a value given to a switch.
std::string mismatch_in_words(const std::string& what, const Wording& wording) {
  const auto override_at = what.find(" was given a disallowed flag override");
  if (override_at != std::string::npos)
    return wording.takes_no_value((override_at == 1 ? "-" : "--") + what.substr(0, override_at));
  return wording.needs_value(what.substr(0, what.find(':')));
}

}  // namespace

// "  NAMES   help", the help filled to the line's width under its first
// line, or with its own line breaks; names too long for their column have
// the help on the lines below.
std::string entry_lines(const std::string& names, const std::string& description) {
  std::string out = "  " + names;
  std::size_t line_start = 0;
  if (out.size() + 2 > kDescriptionColumn) {
    line_start = out.size() + 1;
    out += "\n";
  }
  out += std::string(kDescriptionColumn - (out.size() - line_start), ' ');
  if (description.find('\n') != std::string::npos) {
    std::string indented;
    for (const char c : description)
      indented += c == '\n' ? "\n" + std::string(kDescriptionColumn, ' ') : std::string(1, c);
    return out + indented + "\n";
  }
  std::istringstream help(description);
  std::string word;
  bool line_empty = true;
  while (help >> word) {
    if (!line_empty && out.size() - line_start + 1 + word.size() > kLineWidth) {
      line_start = out.size() + 1;
      out += "\n" + std::string(kDescriptionColumn, ' ');
      line_empty = true;
    }
    out += (line_empty ? "" : " ") + word;
    line_empty = false;
  }
  return out + "\n";
}

std::string option_needs_value(const std::string& option) { return option + ": needs a value"; }
std::string option_takes_no_value(const std::string& option) { return option + ": takes no value"; }

void prepare(CLI::App& app, const std::string& head, std::vector<Group> groups,
             const std::string& tail) {
  app.description(head);
  app.footer(tail);
  app.set_help_flag();
  app.allow_extras();
  app.formatter(std::make_shared<Layout>(std::move(groups)));
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* add(CLI::App& app, const char* group, const std::string& names,
                 const std::string& value_name, const std::string& help, Take take) {
  CLI::Option* option = app.add_option_function<std::string>(names, std::move(take), help);
  return option->type_name(value_name)->trigger_on_parse()->allow_extra_args(false)->group(group);
}

CLI::Option* add_optional(CLI::App& app, const char* group, const std::string& names,
                          const std::string& value_name, const std::string& help, Take take) {
  CLI::Option* option = app.add_option(
      names,
      [take](const CLI::results_t& values) {
        take(values.empty() ? std::string() : values.front());
        return true;
      },
      help);
  return option->type_name(value_name)->expected(0, 1)->trigger_on_parse()->group(group);
}

CLI::Option* add_flag(CLI::App& app, const char* group, const std::string& names,
                      const std::string& help, Flag set) {
  return app.add_flag_callback(names, std::move(set), help)
      ->disable_flag_override()
      ->trigger_on_parse()
      ->group(group);
}

void parse(CLI::App& app, std::vector<std::string> args, const Wording& wording) {
  std::reverse(args.begin(), args.end());  // the order CLI11 takes them in
  try {
    app.parse(args);
  } catch (const CLI::Success&) {
    return;  // a setter asked to stop here: --help and the like
  } catch (const CLI::ArgumentMismatch& error) {
    throw std::invalid_argument(mismatch_in_words(error.what(), wording));
  } catch (const CLI::ParseError& error) {
    throw std::invalid_argument(error.what());
  }
  const std::vector<std::string> left = app.remaining();
  if (!left.empty()) throw std::invalid_argument(wording.unknown(left.front()));
}

void parse(CLI::App& app, int argc, char** argv, const Wording& wording) {
  parse(app, std::vector<std::string>(argv + std::min(argc, 1), argv + argc), wording);
}

}  // namespace cli
