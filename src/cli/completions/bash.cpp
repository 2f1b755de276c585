/*
 * Builds a bash completion script from the command records. Each command adds case arms to five
 * text blocks, which are then spliced into one function template. The generated function rescans
 * the words before the cursor to find the subcommand path, the positional count and any option
 * still waiting for a value. It then fills the candidates from the arm that matches. Every case
 * pattern starts with the subcommand path text, so the path and a word together form a single
 * lookup.
 */
#include "cli/completions/shells.hpp"

#include "cli/completions/script_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <vector>

// bash: one function reads the line up to the cursor itself (COMP_WORDS splits
// device ids at their colons) and offers the candidates that start with the
// word being completed.

namespace tavrix::cli::completions {

std::string bash_script(const std::vector<CommandInfo>& commands) {
  // This relies on a non-empty list with the root first, as read_command_tree returns it, so the
  // root's path holds only the program name.
  const std::string program = commands.front().path.front();
  const std::string fn = "_" + identifier(program);
  std::string takes_value, subcommand, values, options, subcommand_names, positional_values;
  for (const CommandInfo& c : commands) {
    const std::string key = c.key();
    for (const OptionInfo& o : c.options) {
      // Only options that take a value get a pending arm, so a flag never makes the script treat
      // the next word as its value.
      if (!o.takes_value) continue;
      for (const std::string& name : o.names) {
        // For path P and option name N the pattern is 'P N', which matches "$command $word" in the
        // script, so the word after N is skipped as its value.
        takes_value += fmt::format("                {}) pending=\"$word\" ;;\n", sh_quote(key + " " + name));
        if (!o.choices.empty()) {
          values += fmt::format("            {}) candidates=({}) ;;\n", sh_quote(key + " " + name),
                                join_mapped(o.choices, " ", sh_quote));
        }
      }
    }
    std::vector<std::string> names;
    for (const OptionInfo& o : c.options) names.insert(names.end(), o.names.begin(), o.names.end());
    // Every command gets an options arm, even an empty one, so a known path always matches its own
    // case and no other.
    options += fmt::format("            {}) candidates=({}) ;;\n", sh_quote(key), join_mapped(names, " ", sh_quote));
    std::vector<std::string> subs;
    for (const SubcommandInfo& s : c.subcommands) {
      // A subcommand arm extends $command by the word. The template's fallback *) arm turns any
      // other word into the first positional.
      subcommand += fmt::format("                {}) command=\"$command $word\" ;;\n", sh_quote(key + " " + s.name));
      subs.push_back(s.name);
    }
    if (!subs.empty()) {
      subcommand_names += fmt::format("                {}) candidates+=({}) ;;\n", sh_quote(key),
                                      join_mapped(subs, " ", sh_quote));
    }
    for (std::size_t i = 0; i < c.positionals.size(); ++i) {
      if (c.positionals[i].choices.empty()) continue;
      // The key puts the index before the path, for example '1 P' for the second positional of
      // path P, to match "$positionals $command". Positionals without choices get no arm and so
      // offer nothing.
      positional_values += fmt::format("            {}) candidates+=({}) ;;\n", sh_quote(fmt::format("{} {}", i, key)),
                                       join_mapped(c.positionals[i].choices, " ", sh_quote));
    }
  }

  // Doubled braces come out as literal braces. Each block ends with its own newline, so every esac
  // lands on a line of its own.
  return fmt::format(R"(# bash completion for {program}
# Enable it for this shell with:  source <({program} completions bash)

{fn}() {{
    local line="${{COMP_LINE:0:COMP_POINT}}"
    local -a words=()
    read -ra words <<< "$line"
    # A blank before the cursor starts a new, still empty word.
    [[ "$line" == *[[:space:]] ]] && words+=('')

    local command={root} positionals=0 pending='' options_done=0 word i
    for ((i = 1; i < ${{#words[@]}} - 1; i++)); do
        word="${{words[i]}}"
        if [[ -n "$pending" ]]; then
            pending=''
        elif ((!options_done)) && [[ "$word" == -* ]]; then
            [[ "$word" == -- ]] && options_done=1
            case "$command $word" in
{takes_value}            esac
        elif ((options_done || positionals)); then
            positionals=$((positionals + 1))
        else
            case "$command $word" in
{subcommand}                *) positionals=1 ;;
            esac
        fi
    done

    local current="${{words[${{#words[@]}} - 1]}}" candidate
    local -a candidates=()
    if [[ -n "$pending" ]]; then
        case "$command $pending" in
{values}        esac
    elif ((!options_done)) && [[ "$current" == -* ]]; then
        case "$command" in
{options}        esac
    else
        if ((!options_done && !positionals)); then
            case "$command" in
{subcommand_names}            esac
        fi
        case "$positionals $command" in
{positional_values}        esac
    fi
    COMPREPLY=()
    for candidate in "${{candidates[@]}}"; do
        [[ "$candidate" == "$current"* ]] && COMPREPLY+=("$candidate")
    done
    return 0
}}

complete -F {fn} {program_word}
)",
                     fmt::arg("program", program), fmt::arg("fn", fn), fmt::arg("root", sh_quote(program)),
                     fmt::arg("takes_value", takes_value), fmt::arg("subcommand", subcommand),
                     fmt::arg("values", values), fmt::arg("options", options),
                     fmt::arg("subcommand_names", subcommand_names),
                     fmt::arg("positional_values", positional_values), fmt::arg("program_word", sh_quote(program)));
}

}  // namespace tavrix::cli::completions
