/*
 * Generates a PowerShell completion script for the program at the root of the command tree. Each
 * command adds lines to four hashtables keyed by its key(): its subcommands, its options with a
 * TakesValue flag, option value choices under "key option", and positional choices under
 * "key#index". A single Register-ArgumentCompleter script block embeds these tables. It replays
 * the words before the cursor to find the command path, a pending option value or the positional
 * index, then offers the matching entries that start with the typed word.
 */
#include "cli/completions/shells.hpp"

#include "cli/completions/script_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>
#include <vector>

// PowerShell: one native argument completer over hashtables keyed by the
// subcommand path; CompletionResult needs a non-empty tooltip.

namespace tavrix::cli::completions {

namespace {

// PowerShell single quotes: a quote is doubled, and PowerShell also takes the
// typographic single quotes for quotes.
std::string powershell_quote(std::string_view text) {
  // Each of the five quote characters is doubled in its own pass. A pass looks only for its own
  // character, so quotes doubled by an earlier pass are not doubled again. Example: it's becomes
  // 'it''s'.
  std::string out(text);
  for (const std::string_view quote : {"'", "\u2018", "\u2019", "\u201a", "\u201b"}) {
    out = replace_all(out, quote, std::string(quote) + std::string(quote));
  }
  return "'" + out + "'";
}


// A hashtable literal that the script reads as $_.Text and $_.Tip. An empty tip falls back to the
// text: ("--all", "") gives @{ Text = '--all'; Tip = '--all' }. `extra` is inserted without
// quoting.
std::string powershell_entry(std::string_view text, std::string_view tip, std::string_view extra = "") {
  return fmt::format("@{{ Text = {}; Tip = {}{} }}", powershell_quote(text), powershell_quote(tip.empty() ? text : tip),
                     extra);
}

std::string powershell_array(const std::vector<std::string>& entries) {
  if (entries.empty()) return "@()";
  // Entries go one per line, indented to sit inside the template's hashtable lines; an empty list
  // still yields a valid @().
  return fmt::format("@(\n            {}\n        )", fmt::join(entries, "\n            "));
}

}  // namespace

std::string powershell_script(const std::vector<CommandInfo>& commands) {
  // The first command's first path word is the program name, so `commands` and that path must not
  // be empty.
  const std::string program = commands.front().path.front();
  std::string subcommands, options, positional_values, option_values;
  for (const CommandInfo& c : commands) {
    // The script builds its lookup key from the program name plus each subcommand word after one
    // space, so lookups only hit when key() has that same form.
    const std::string key = c.key();
    std::vector<std::string> subs, opts;
    for (const SubcommandInfo& s : c.subcommands) subs.push_back(powershell_entry(s.name, s.about));
    subcommands += fmt::format("        {} = {}\n", powershell_quote(key), powershell_array(subs));
    for (const OptionInfo& o : c.options) {
      for (const std::string& name : o.names) {
        // Each spelling of an option is its own entry and they share one tip, using synopsis(name)
        // when help is empty. TakesValue tells the script to treat the next word as this option's
        // value.
        opts.push_back(powershell_entry(name, o.help.empty() ? o.synopsis(name) : o.help,
                                        o.takes_value ? "; TakesValue = $true" : "; TakesValue = $false"));
        if (!o.choices.empty()) {
          std::vector<std::string> values;
          for (const std::string& v : o.choices) values.push_back(powershell_entry(v, v));
          // The key is the command key plus a space plus the option spelling, matching the
          // script's $command + ' ' + $pending. An option without choices gets no key, so its
          // values get no candidates.
          option_values += fmt::format("        {} = {}\n", powershell_quote(key + " " + name), powershell_array(values));
        }
      }
    }
    options += fmt::format("        {} = {}\n", powershell_quote(key), powershell_array(opts));
    // i is zero-based and matches the script's count of positionals already typed: with none typed
    // it looks up "key#0", the first positional; after one it looks up "key#1".
    for (std::size_t i = 0; i < c.positionals.size(); ++i) {
      if (c.positionals[i].choices.empty()) continue;
      std::vector<std::string> values;
      for (const std::string& v : c.positionals[i].choices) values.push_back(powershell_entry(v, v));
      positional_values +=
          fmt::format("        {} = {}\n", powershell_quote(fmt::format("{}#{}", key, i)), powershell_array(values));
    }
  }

  // Braces doubled for fmt become single braces in the script. In the script, a word after an
  // option that takes a value is skipped as that value, and "--" ends options. Once a positional
  // is counted, later words are not matched as subcommands, and subcommands are no longer offered.
  return fmt::format(R"(# PowerShell completion for {program}. Enable it with this line in $PROFILE:
#   {program} completions powershell | Out-String | Invoke-Expression

Register-ArgumentCompleter -Native -CommandName {program_word} -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)

    # Per subcommand path: its subcommands, its options, and the choices of
    # option values ("path option") and of positionals ("path#index").
    $subcommands = @{{
{subcommands}    }}
    $options = @{{
{options}    }}
    $optionValues = @{{
{option_values}    }}
    $positionalValues = @{{
{positional_values}    }}

    # Only the words before the one under the cursor say where the line stands.
    $words = @($commandAst.CommandElements |
        Where-Object {{ $_.Extent.EndOffset -lt $cursorPosition }} |
        Select-Object -Skip 1 |
        ForEach-Object {{ $_.Extent.Text }})
    $command = {root}
    $positional = 0
    $pending = $null
    $optionsDone = $false
    foreach ($word in $words) {{
        if ($null -ne $pending) {{
            $pending = $null
        }} elseif (-not $optionsDone -and $word.StartsWith('-')) {{
            if ($word -ceq '--') {{
                $optionsDone = $true
            }} elseif (@($options[$command] | Where-Object {{ $_.TakesValue -and $_.Text -ceq $word }}).Count -gt 0) {{
                $pending = $word
            }}
        }} elseif ($optionsDone -or $positional -gt 0) {{
            $positional++
        }} elseif (@($subcommands[$command] | Where-Object {{ $_.Text -ceq $word }}).Count -gt 0) {{
            $command = $command + ' ' + $word
        }} else {{
            $positional = 1
        }}
    }}

    $candidates = @()
    $kind = 'ParameterValue'
    if ($null -ne $pending) {{
        $key = $command + ' ' + $pending
        if ($optionValues.ContainsKey($key)) {{
            $candidates = $optionValues[$key]
        }}
    }} elseif (-not $optionsDone -and $wordToComplete.StartsWith('-')) {{
        $candidates = $options[$command]
        $kind = 'ParameterName'
    }} else {{
        if (-not $optionsDone -and $positional -eq 0) {{
            $candidates += $subcommands[$command]
        }}
        $key = $command + '#' + $positional
        if ($positionalValues.ContainsKey($key)) {{
            $candidates += $positionalValues[$key]
        }}
    }}
    $candidates |
        Where-Object {{ $null -ne $_ -and $_.Text.StartsWith($wordToComplete, [System.StringComparison]::Ordinal) }} |
        ForEach-Object {{ [System.Management.Automation.CompletionResult]::new($_.Text, $_.Text, $kind, $_.Tip) }}
}}
)",
                     fmt::arg("program", program), fmt::arg("program_word", powershell_quote(program)),
                     fmt::arg("root", powershell_quote(program)), fmt::arg("subcommands", subcommands),
                     fmt::arg("options", options), fmt::arg("option_values", option_values),
                     fmt::arg("positional_values", positional_values));
}

}  // namespace tavrix::cli::completions
