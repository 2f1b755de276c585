/*
 * Renders an elvish argument completer that carries the command tree as four maps keyed by the
 * quoted subcommand path. Three of them hold subcommand lists, option lists and per-positional
 * choice lists; the fourth holds option-value choices keyed by path plus option name. The
 * completer replays the words before the cursor, tracking the path, the positional count, any
 * pending valued option and whether "--" was seen. It then emits candidates from the maps.
 * Subcommands and options are emitted as complex candidates with display text, while value choices
 * are emitted as plain strings.
 */
#include "cli/completions/shells.hpp"

#include "cli/completions/script_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <vector>

// elvish: one argument completer; the tree is written as maps keyed by the
// subcommand path and the completer walks them.

namespace tavrix::cli::completions {

namespace {

// elvish single quotes: a quote is doubled.
std::string elvish_quote(std::string_view text) { return "'" + replace_all(text, "'", "''") + "'"; }

// For example, the items a and it's become ['a' 'it''s'].
std::string elvish_list(const std::vector<std::string>& items) {
  return "[" + join_mapped(items, " ", elvish_quote) + "]";
}

}  // namespace

std::string elvish_script(const std::vector<CommandInfo>& commands) {
  const std::string program = commands.front().path.front();
  std::string subcommands, options, positionals, option_values;
  for (const CommandInfo& c : commands) {
    const std::string key = elvish_quote(c.key());
    std::vector<std::string> subs;
    for (const SubcommandInfo& s : c.subcommands) {
      // Each entry is [name display]. The display is the name and the about text joined by two
      // spaces, or just the name when there is no about text.
      subs.push_back(elvish_list({s.name, s.about.empty() ? s.name : s.name + "  " + s.about}));
    }
    // Every command gets an entry, even one with an empty list, so $subcommands[$command] finds
    // its key for any path the walk can reach.
    subcommands += fmt::format("        &{}=[{}]\n", key, fmt::join(subs, " "));
    std::vector<std::string> opts;
    for (const OptionInfo& o : c.options) {
      for (const std::string& name : o.names) {
        const std::string display = o.help.empty() ? o.synopsis(name) : o.synopsis(name) + "  " + o.help;
        // The third element is elvish's $true or $false, which the walk tests to decide whether
        // the next word is this option's value.
        opts.push_back(fmt::format("[{} {} ${}]", elvish_quote(name), elvish_quote(display),
                                   o.takes_value ? "true" : "false"));
        if (!o.choices.empty()) {
          // Only options with choices get an entry, which is why the completer checks has-key
          // before looking one up.
          option_values += fmt::format("        &{}={}\n", elvish_quote(c.key() + " " + name), elvish_list(o.choices));
        }
      }
    }
    options += fmt::format("        &{}=[{}]\n", key, fmt::join(opts, " "));
    std::vector<std::string> lists;
    // There is one list per positional, in order and empty when it has no choices, so the
    // completer can index by positional count after comparing it with count.
    for (const PositionalInfo& p : c.positionals) lists.push_back(elvish_list(p.choices));
    positionals += fmt::format("        &{}=[{}]\n", key, fmt::join(lists, " "));
  }
  // With no option choices anywhere, a lone '&' still makes the brackets an empty map literal
  // rather than an empty list.
  if (option_values.empty()) option_values = "        &\n";

  return fmt::format(R"(# elvish completion for {program}. Enable it with this line in rc.elv:
#   eval ({program} completions elvish | slurp)

use str

set edit:completion:arg-completer[{program_word}] = {{|@words|
    # Per subcommand path: its subcommands as [name display], its options as
    # [name display takes-value], and the choices of each positional.
    var subcommands = [
{subcommands}    ]
    var options = [
{options}    ]
    var positionals = [
{positionals}    ]
    var option-values = [
{option_values}    ]

    var command = {root}
    var positional = (num 0)
    var pending = ''
    var options-done = $false
    for word $words[1..-1] {{
        if (!=s $pending '') {{
            set pending = ''
        }} elif (and (not $options-done) (str:has-prefix $word -)) {{
            if (==s $word --) {{
                set options-done = $true
            }}
            for option $options[$command] {{
                if (and (==s $option[0] $word) $option[2]) {{
                    set pending = $word
                }}
            }}
        }} elif (or $options-done (> $positional 0)) {{
            set positional = (+ $positional 1)
        }} else {{
            var found = $false
            for sub $subcommands[$command] {{
                if (==s $sub[0] $word) {{
                    set found = $true
                }}
            }}
            if $found {{
                set command = $command' '$word
            }} else {{
                set positional = (num 1)
            }}
        }}
    }}

    var current = $words[-1]
    if (!=s $pending '') {{
        var key = $command' '$pending
        if (has-key $option-values $key) {{
            all $option-values[$key]
        }}
    }} elif (and (not $options-done) (str:has-prefix $current -)) {{
        for option $options[$command] {{
            edit:complex-candidate $option[0] &display=$option[1]
        }}
    }} else {{
        if (and (not $options-done) (== $positional 0)) {{
            for sub $subcommands[$command] {{
                edit:complex-candidate $sub[0] &display=$sub[1]
            }}
        }}
        if (< $positional (count $positionals[$command])) {{
            all $positionals[$command][$positional]
        }}
    }}
}}
)",
                     fmt::arg("program", program), fmt::arg("program_word", elvish_quote(program)),
                     fmt::arg("root", elvish_quote(program)), fmt::arg("subcommands", subcommands),
                     fmt::arg("options", options), fmt::arg("positionals", positionals),
                     fmt::arg("option_values", option_values));
}

}  // namespace tavrix::cli::completions
