#include "cli/completions/shells.hpp"

#include "cli/completions/script_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <vector>

// zsh: one function per command around _arguments; a command with
// subcommands hands the rest of the line to the chosen one's function.

namespace tavrix::cli::completions {

namespace {

// Text inside an _arguments "[description]" or a message.
std::string zsh_arguments_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string zsh_function(const std::vector<std::string>& path) {
  return "_" + fmt::format("{}", fmt::join(path, "__"));
}

std::string zsh_command_function(const CommandInfo& c) {
  std::vector<std::string> rules;
  for (const OptionInfo& o : c.options) {
    const std::string exclusions = o.names.size() > 1 ? fmt::format("({})", fmt::join(o.names, " ")) : "";
    const std::string help = o.help.empty() ? "" : "[" + zsh_arguments_text(o.help) + "]";
    for (const std::string& name : o.names) {
      // "*": offered again after it was given, for options that add up.
      std::string rule = exclusions + (o.repeatable ? "*" : "") + name;
      if (o.takes_value) {
        // "--name=": the value may follow in the same word after "=" or in the next word.
        rule += name.starts_with("--") ? "=" : "+";
      }
      rule += help;
      if (o.takes_value) {
        const std::string action =
            o.choices.empty() ? " " : "(" + join_mapped(o.choices, " ", backslash_word) + ")";
        rule += ":" + zsh_arguments_text(o.value_name) + ":" + action;
      }
      rules.push_back(sh_quote(rule));
    }
  }
  if (!c.subcommands.empty()) {
    // Positionals of a command that also has subcommands are not completed.
    rules.push_back(sh_quote(":command:->command"));
    rules.push_back(sh_quote("*::argument:->argument"));
  } else {
    for (const PositionalInfo& p : c.positionals) {
      const std::string action = p.choices.empty() ? " " : "(" + join_mapped(p.choices, " ", backslash_word) + ")";
      rules.push_back(sh_quote((p.required ? ":" : "::") + zsh_arguments_text(p.name) + ":" + action));
    }
  }

  std::string body;
  if (rules.empty()) {
    body = "    _message 'no more arguments'\n";
  } else if (c.subcommands.empty()) {
    body = fmt::format("    _arguments -S \\\n        {}\n", fmt::join(rules, " \\\n        "));
  } else {
    std::string described, dispatch;
    for (const SubcommandInfo& s : c.subcommands) {
      described += fmt::format("                {}\n", sh_quote(replace_all(s.name, ":", "\\:") + ":" + s.about));
      std::vector<std::string> sub_path = c.path;
      sub_path.push_back(s.name);
      dispatch += fmt::format("                ({}) {} && ret=0 ;;\n", sh_quote(s.name), zsh_function(sub_path));
    }
    body = fmt::format(R"(    local curcontext="$curcontext" state line ret=1
    typeset -A opt_args
    _arguments -C -S \
        {rules} && ret=0
    case $state in
        (command)
            local -a commands
            commands=(
{described}            )
            _describe -t commands {label} commands && ret=0
            ;;
        (argument)
            curcontext="${{curcontext%:*:*}}:{context}-$line[1]:"
            case $line[1] in
{dispatch}            esac
            ;;
    esac
    return ret
)",
                       fmt::arg("rules", fmt::join(rules, " \\\n        ")),
                       fmt::arg("described", described),
                       fmt::arg("label", sh_quote(c.key() + " command")),
                       fmt::arg("context", fmt::join(c.path, "-")), fmt::arg("dispatch", dispatch));
  }
  return fmt::format("{}() {{\n{}}}\n", zsh_function(c.path), body);
}

}  // namespace

std::string zsh_script(const std::vector<CommandInfo>& commands) {
  const std::string program = commands.front().path.front();
  const std::string root = zsh_function(commands.front().path);
  std::string out = fmt::format(R"(#compdef {0}
# zsh completion for {0}. Enable it with either
#   source <({0} completions zsh)                  (after compinit), or
#   {0} completions zsh > ~/.zfunc/_{0}      (with ~/.zfunc in fpath before compinit)

)",
                                program);
  for (const CommandInfo& c : commands) {
    out += zsh_command_function(c) + "\n";
  }
  // Loaded from fpath, this file is the body of the root function: define
  // everything, then complete. Sourced, it only registers the function.
  out += fmt::format(R"(if [[ "$funcstack[1]" == {0} ]]; then
    {0} "$@"
else
    compdef {0} {1}
fi
)",
                     sh_quote(root), sh_quote(program));
  return out;
}

}  // namespace tavrix::cli::completions
