#include "cli/completions/command_model.hpp"

#include "cli/command_line.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cctype>
#include <string_view>
#include <utility>

namespace tavrix::cli::completions {

namespace {

// Every script tracks the same three things about the words before the
// cursor: the subcommand path reached so far ("tavrix-usb app"), how many
// positional words that command has taken, and whether the last word is an
// option still waiting for its value (then nothing but that value's choices
// may be offered). A word names a subcommand only before the command's first
// positional and before "--". These records hold what that needs, and what
// the manual page adds to it: about texts, defaults and variables.

std::string upper_snake(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : '_';
  }
  return out;
}

// The declared value name without its angle brackets. CLI11 appends the
// description of each check after a ':', so that part is cut off.
std::string value_name_of(CLI::Option& option, std::string_view fallback) {
  std::string name = option.get_type_name();
  name = name.substr(0, name.find(':'));
  if (name.size() >= 2 && name.front() == '<' && name.back() == '>') {
    name = name.substr(1, name.size() - 2);
  }
  return name.empty() ? upper_snake(fallback) : name;
}

void describe(CLI::App& app, std::vector<std::string> path, std::vector<CommandInfo>& out) {
  CommandInfo info;
  info.path = path;
  info.about = app.get_description();
  for (CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) {
      continue;  // hidden
    }
    if (!option->nonpositional()) {
      info.positionals.push_back({.name = option->get_name(true),
                                  .help = option->get_description(),
                                  .required = option->get_required(),
                                  .choices = accepted_values(*option)});
      continue;
    }
    OptionInfo o;
    o.help = option->get_description();
    o.takes_value = option->get_items_expected_max() > 0;
    o.repeatable = o.takes_value && option->get_expected_max() > 1;
    for (const std::string& name : option->get_snames()) o.names.push_back("-" + name);
    for (const std::string& name : option->get_lnames()) o.names.push_back("--" + name);
    if (o.takes_value) {
      o.value_name = value_name_of(*option, option->get_lnames().empty() ? option->get_snames().front()
                                                                           : option->get_lnames().front());
      o.choices = accepted_values(*option);
      o.default_value = option->get_default_str();
    }
    for (const std::string& name : option->get_lnames()) {
      const std::string_view variable = flag_environment_variable(path.back(), "--" + name);
      if (!variable.empty()) o.environment_variable = variable;
    }
    info.options.push_back(std::move(o));
  }
  std::vector<CLI::App*> subcommands = app.get_subcommands([](CLI::App* sub) { return !sub->get_name().empty(); });
  for (CLI::App* sub : subcommands) {
    info.subcommands.push_back({sub->get_name(), sub->get_description()});
  }
  out.push_back(std::move(info));
  for (CLI::App* sub : subcommands) {
    std::vector<std::string> sub_path = path;
    sub_path.push_back(sub->get_name());
    describe(*sub, std::move(sub_path), out);
  }
}

}  // namespace

std::string OptionInfo::synopsis(const std::string& name) const {
  return takes_value ? fmt::format("{} <{}>", name, value_name) : name;
}

std::string CommandInfo::key() const { return fmt::format("{}", fmt::join(path, " ")); }

std::vector<CommandInfo> read_command_tree(CLI::App& tree) {
  std::vector<CommandInfo> commands;
  describe(tree, {tree.get_name()}, commands);
  return commands;
}

}  // namespace tavrix::cli::completions
