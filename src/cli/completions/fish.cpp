/*
 * Produces a fish completion file. Helper functions replay the words before the cursor, and every
 * complete line is guarded by a condition that calls the position helper with a subcommand path
 * and an optional narrower position. The per-command loop fills two lookup function bodies, one
 * answering whether a word is a valued option at a path and one whether it is a subcommand there.
 * The same loop also collects the complete lines. The state helper prints four lines: the path,
 * the positional count, the pending option and the "--" flag, which the position helper reads by
 * index.
 */
#include "cli/completions/shells.hpp"

#include "cli/completions/script_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <vector>

// fish: a helper function works out where the line stands; every completion
// carries a condition on it.

namespace tavrix::cli::completions {

namespace {

// fish single quotes: only backslash and quote are special inside.
std::string fish_quote(std::string_view text) {
  // Backslashes are doubled before quotes are escaped, so the backslash added in front of a quote
  // is not doubled again; it's becomes 'it\'s'.
  return "'" + replace_all(replace_all(text, "\\", "\\\\"), "'", "\\'") + "'";
}

}  // namespace

std::string fish_script(const std::vector<CommandInfo>& commands) {
  const std::string program = commands.front().path.front();
  const std::string prefix = "__" + identifier(program);
  std::string takes_value, subcommand, lines;
  // Builds the -n condition, for example {prefix}_at 'P' sub. The condition is quoted once more
  // because fish runs it as a command string.
  auto at = [&](const std::string& key, std::string_view position) {
    std::string condition = fmt::format("{}_at {}", prefix, fish_quote(key));
    if (!position.empty()) condition += fmt::format(" {}", position);
    return fish_quote(condition);
  };
  for (const CommandInfo& c : commands) {
    const std::string key = c.key();
    std::vector<std::string> valued, subs;
    for (const OptionInfo& o : c.options) {
      std::string line = fmt::format("complete -c {} -n {}", fish_quote(program), at(key, ""));
      for (const std::string& name : o.names) {
        // Long names go to -l without their dashes and short names go to -s, so all names of one
        // option share a single complete line.
        line += name.starts_with("--") ? fmt::format(" -l {}", fish_quote(name.substr(2)))
                                       : fmt::format(" -s {}", fish_quote(name.substr(1)));
        if (o.takes_value) valued.push_back(name);
      }
      if (o.takes_value) {
        // -x makes fish expect an argument and offer no file names, leaving the choices, if any,
        // as the only candidates.
        line += " -x";
        if (!o.choices.empty()) line += " -a " + fish_quote(join_mapped(o.choices, " ", backslash_word));
      }
      // A valued option without help falls back to its value name as the description, while a flag
      // without help gets no -d.
      const std::string description = o.help.empty() && o.takes_value ? o.value_name : o.help;
      if (!description.empty()) line += " -d " + fish_quote(description);
      lines += line + "\n";
    }
    for (const SubcommandInfo& s : c.subcommands) {
      // The 'sub' position offers subcommand names only while no positional has been taken, "--"
      // has not been seen and no option value is pending.
      lines += fmt::format("complete -c {} -n {} -a {} -d {}\n", fish_quote(program), at(key, "sub"),
                           fish_quote(backslash_word(s.name)), fish_quote(s.about));
      subs.push_back(s.name);
    }
    for (std::size_t i = 0; i < c.positionals.size(); ++i) {
      if (c.positionals[i].choices.empty()) continue;
      // Position i matches when the state's positional count equals i, so these choices attach to
      // the positional word counted from 0.
      lines += fmt::format("complete -c {} -n {} -a {}\n", fish_quote(program), at(key, std::to_string(i)),
                           fish_quote(join_mapped(c.positionals[i].choices, " ", backslash_word)));
    }
    if (!valued.empty()) {
      // Each command adds one test line. The function returns 0 at the first match and otherwise
      // falls through to return 1.
      takes_value += fmt::format("    test \"$command\" = {}; and contains -- $word {}; and return 0\n",
                                 fish_quote(key), join_mapped(valued, " ", fish_quote));
    }
    if (!subs.empty()) {
      subcommand += fmt::format("    test \"$command\" = {}; and contains -- $word {}; and return 0\n",
                                fish_quote(key), join_mapped(subs, " ", fish_quote));
    }
  }

  // complete -c with -f turns off file completion for the whole program, so only the listed
  // candidates appear.
  return fmt::format(R"(# fish completion for {program}. Enable it with
#   {program} completions fish > ~/.config/fish/completions/{program}.fish

function {p}_takes_value -a command word
{takes_value}    return 1
end

function {p}_is_subcommand -a command word
{subcommand}    return 1
end

# Prints three lines for the words before the cursor: the subcommand path,
# how many positional words it has taken, and an option awaiting its value.
function {p}_state
    set -l words (commandline -opc)
    set -e words[1]
    set -l command {root}
    set -l positionals 0
    set -l pending ''
    set -l options_done 0
    for word in $words
        if test -n "$pending"
            set pending ''
        else if test $options_done = 0; and string match -q -- '-*' $word
            if test "$word" = --
                set options_done 1
            else if {p}_takes_value "$command" $word
                set pending $word
            end
        else if test $options_done = 1 -o $positionals -gt 0
            set positionals (math $positionals + 1)
        else if {p}_is_subcommand "$command" $word
            set command "$command $word"
        else
            set positionals 1
        end
    end
    printf '%s\n' $command $positionals "$pending" $options_done
end

# True when the line stands at subcommand path $argv[1]. A second argument
# narrows it: "sub" for where a subcommand name may come, a number N for
# where positional N (from 0) comes.
function {p}_at
    set -l state ({p}_state)
    test "$state[1]" = "$argv[1]"; or return 1
    set -q argv[2]; or return 0
    test -z "$state[3]"; or return 1
    if test "$argv[2]" = sub
        test "$state[2]" = 0 -a "$state[4]" = 0
    else
        test "$state[2]" = "$argv[2]"
    end
end

complete -c {program_word} -f
{lines})",
                     fmt::arg("program", program), fmt::arg("p", prefix), fmt::arg("root", fish_quote(program)),
                     fmt::arg("takes_value", takes_value), fmt::arg("subcommand", subcommand),
                     fmt::arg("lines", lines), fmt::arg("program_word", fish_quote(program)));
}

}  // namespace tavrix::cli::completions
