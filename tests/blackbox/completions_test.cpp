/*
 * Tests the shell completion scripts that `tavrix-usb completions` and cli::completion_script
 * produce. For bash, zsh, fish and elvish, each script is written to a temporary folder and handed
 * to expect_offers with a table of command lines and the candidates expected for each. The tree is
 * either the real command's or awkward_tree, whose help texts are full of characters that quote or
 * expand in shells. PowerShell scripts are checked only as text, by powershell_structure_fault and
 * by searching for exact entries.
 */
#include "cli/completions.hpp"
#include "support/shell_completion.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavrix::test {
namespace {

namespace fs = std::filesystem;

// Parameterized by a shell name; INSTANTIATE_TEST_SUITE_P below supplies the names.
class CompletionsIn : public testing::TestWithParam<std::string> {};

TEST_P(CompletionsIn, TheShellOffersWhatTheParserAccepts) {
  const std::string shell = GetParam();
  // The real binary must print the script on stdout with exit status 0 and nothing on stderr
  // before the script is worth trying.
  RunResult r = run_tavrix({.args = {"completions", shell}});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  TempDir dir;
  // The file name ends in the shell's name, for example tavrix-usb.fish.
  const fs::path script = dir.write("tavrix-usb." + shell, r.out);
  expect_offers(shell, {script}, "tavrix-usb", kTavrixCompletionCases);
}

// Help texts are free text: quotes, brackets, colons, dollars and backslashes
// in them must neither break a script nor leak into the candidates.
std::unique_ptr<CLI::App> awkward_tree() {
  // CLI::App takes the description first and the name second, so the program is named odd-tool.
  auto app = std::make_unique<CLI::App>("It's a [test]: $HOME `x` \\ \"q\"", "odd-tool");
  CLI::App* say = app->add_subcommand("say", "Don't [say]: $(echo no) `no` \\n \"quoted\" ‘curly’ — 100%");
  // Static because add_option and add_flag keep references to these variables, and the app
  // outlives this function once it is returned.
  static std::string words;
  static bool loud = false;
  // `--words` takes a value, so the third case expects no candidates after it.
  say->add_option("--words", words, "The words: 'single' [x] $y `z` \\")->type_name("<WORDS>");
  say->add_flag("--loud", loud, "{braces} (parens) @{at} #hash");
  app->add_subcommand("quiet", "");
  return app;
}

// Each case is a typed command line and the exact candidates for it; a trailing space means a
// fresh word is being completed.
const std::vector<CompletionCase> kAwkwardCases = {
    {"odd-tool ", {"say", "quiet"}},
    {"odd-tool say --", {"--help", "--words", "--loud"}},
    {"odd-tool say --words ", {}},
};

TEST_P(CompletionsIn, AwkwardHelpTextsKeepTheScriptWhole) {
  const std::string shell = GetParam();
  auto tree = awkward_tree();
  // An empty optional would stop the test here rather than being dereferenced below.
  std::optional<std::string> text = cli::completion_script(*tree, shell);
  ASSERT_TRUE(text);
  TempDir dir;
  const fs::path script = dir.write("odd-tool." + shell, *text);
  expect_offers(shell, {script}, "odd-tool", kAwkwardCases);
}

// The lambda names each instance after its shell, for example
// CompletionsIn.TheShellOffersWhatTheParserAccepts/zsh.
INSTANTIATE_TEST_SUITE_P(RealShells, CompletionsIn, testing::Values("bash", "zsh", "fish", "elvish"),
                         [](const auto& info) { return info.param; });

// No PowerShell is packaged for Debian, so its script is checked as text:
// every string closed, every bracket matched, and the tree's names present.
// Returns what is wrong, or empty text.
std::string powershell_structure_fault(const std::string& script) {
  // A stack of open brackets: each closer must match the most recent opener, so "{)" is reported
  // as "unmatched )".
  std::string open;  // brackets not yet closed
  const std::string closing_of = "{}()";
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (c == '#') {
      // A comment runs to the end of its line; if no newline follows, the rest of the script is
      // comment and the scan ends.
      i = script.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '\'') {
      // A single-quoted string ends at a quote not doubled.
      for (++i;; ++i) {
        if (i >= script.size()) return "unterminated string";
        // A quote ends the string only if the next character is not also a quote. For 'Don''t',
        // the pair after Don is skipped and the quote after t closes the string.
        if (script[i] == '\'' && (i + 1 >= script.size() || script[i + 1] != '\'')) break;
        // Skips the second quote of a doubled pair, so the loop's ++i resumes after it.
        if (script[i] == '\'') ++i;
      }
    } else if (c == '"') {
      // Any double quote fails the check, because PowerShell expands $ and backticks inside double
      // quotes.
      return "double-quoted strings expand $ and ` in PowerShell";
    } else if (c == '{' || c == '(') {
      open += c;
    } else if (c == '}' || c == ')') {
      const char opener = c == '}' ? '{' : '(';
      if (open.empty() || open.back() != opener) return std::string("unmatched ") + c;
      open.pop_back();
    }
  }
  // Leftover openers are listed in the order they were opened, for example "unclosed {(".
  return open.empty() ? "" : "unclosed " + open;
}

TEST(PowerShellCompletions, ScriptIsWellFormedAndCoversTheTree) {
  RunResult r = run_tavrix({.args = {"completions", "powershell"}});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(powershell_structure_fault(r.out), "");
  // The script must register a native completer for the command under its exact name.
  EXPECT_NE(r.out.find("Register-ArgumentCompleter -Native -CommandName 'tavrix-usb' -ScriptBlock {"),
            std::string::npos);
  for (const std::string& name : kTavrixSubcommands) {
    // Every subcommand must appear as a candidate entry with a tip.
    EXPECT_NE(r.out.find("@{ Text = '" + name + "'; Tip = '"), std::string::npos) << name;
  }
  // The exact layout of the app entry, twelve spaces of indent included: an option that takes a
  // value carries TakesValue = $true and its name and type as the tip.
  EXPECT_NE(r.out.find("'tavrix-usb app' = @(\n"
                       "            @{ Text = '-h'; Tip = 'Print this help message and exit'; TakesValue = $false }\n"
                       "            @{ Text = '--help'; Tip = 'Print this help message and exit'; TakesValue = $false }\n"
                       "            @{ Text = '--port'; Tip = '--port <PORT>'; TakesValue = $true }\n"),
            std::string::npos);
  // The entry for the completions argument lists the accepted shells in alphabetical order, each
  // with its own name as the tip.
  EXPECT_NE(r.out.find("'tavrix-usb completions#0' = @(\n"
                       "            @{ Text = 'bash'; Tip = 'bash' }\n"
                       "            @{ Text = 'elvish'; Tip = 'elvish' }\n"
                       "            @{ Text = 'fish'; Tip = 'fish' }\n"
                       "            @{ Text = 'powershell'; Tip = 'powershell' }\n"
                       "            @{ Text = 'zsh'; Tip = 'zsh' }\n"),
            std::string::npos);
}

TEST(PowerShellCompletions, AwkwardHelpTextsKeepTheScriptWhole) {
  auto tree = awkward_tree();
  std::optional<std::string> text = cli::completion_script(*tree, "powershell");
  ASSERT_TRUE(text);
  EXPECT_EQ(powershell_structure_fault(*text), "");
  // Single quotes inside the help text are doubled, typographic ones included, while $, backticks
  // and backslashes stay literal because single-quoted strings do not expand them.
  EXPECT_NE(text->find("Tip = 'Don''t [say]: $(echo no) `no` \\n \"quoted\" ‘‘curly’’ — 100%'"), std::string::npos);
}

}  // namespace
}  // namespace tavrix::test
