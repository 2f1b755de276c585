#pragma once
// What the completion scripts and the manual page know of the command tree,
// read off CLI11 once, so every generator works from the same plain records.

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tavrix::cli::completions {

struct OptionInfo {
  std::vector<std::string> names;  // "-h", "--help"
  std::string help;
  bool takes_value = false;
  bool repeatable = false;  // may be given more than once, each time with a value
  std::string value_name;  // "PORT"
  std::vector<std::string> choices;
  std::string default_value;         // "8896"; empty when there is none
  std::string environment_variable;  // "TAVRIX_USB_DEMO"; empty when none sets it

  // "--port <PORT>": how the option is written when it takes a value.
  std::string synopsis(const std::string& name) const;
};

struct PositionalInfo {
  std::string name;
  std::string help;
  bool required = false;
  std::vector<std::string> choices;
};

struct SubcommandInfo {
  std::string name;
  std::string about;
};

struct CommandInfo {
  std::vector<std::string> path;  // {"tavrix-usb", "app"}
  std::string about;
  std::vector<OptionInfo> options;
  std::vector<PositionalInfo> positionals;
  std::vector<SubcommandInfo> subcommands;

  // The subcommand path as one text: "tavrix-usb app".
  std::string key() const;
};

// Every command of `tree`, the root first and each command before its own
// subcommands; hidden options are left out.
std::vector<CommandInfo> read_command_tree(CLI::App& tree);

}  // namespace tavrix::cli::completions
