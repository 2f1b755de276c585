/*
 * Looks up a shell's completion generator by name and hands it the command tree, read into plain
 * records. It then writes the resulting script to standard output. run_completions builds a fresh
 * tree bound to throwaway values, because only the tree's shape matters here.
 */
#include "cli/completions.hpp"

#include "cli/command_line.hpp"
#include "cli/completions/command_model.hpp"
#include "cli/completions/shells.hpp"
#include "cli/handlers.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::cli {

namespace {

struct Generator {
  std::string_view shell;
  std::string (*script)(const std::vector<completions::CommandInfo>&);
};

constexpr Generator kGenerators[] = {
    {"bash", completions::bash_script},
    {"elvish", completions::elvish_script},
    {"fish", completions::fish_script},
    {"powershell", completions::powershell_script},
    {"zsh", completions::zsh_script},
};

// The parser accepts exactly the shells that have a generator here.
static_assert([] {
  // The generators must match kCompletionShells in both count and order, or the build fails here.
  if (std::size(kGenerators) != kCompletionShells.size()) return false;
  for (std::size_t i = 0; i < kCompletionShells.size(); ++i) {
    if (kGenerators[i].shell != kCompletionShells[i]) return false;
  }
  return true;
}());

}  // namespace

std::optional<std::string> completion_script(CLI::App& tree, std::string_view shell) {
  for (const Generator& generator : kGenerators) {
    if (generator.shell == shell) {
      return generator.script(completions::read_command_tree(tree));
    }
  }
  // An unknown shell name, including an empty one, falls through to nullopt.
  return std::nullopt;
}

Outcome run_completions(const CompletionsArgs& args) {
  ParsedValues values;
  std::unique_ptr<CLI::App> tree = make_command_tree(values);
  std::optional<std::string> script = completion_script(*tree, args.shell);
  if (!script) {
    // The parser admits only the shells above; this guards a caller that skips it.
    return std::unexpected(fmt::format("no completion script for shell {}", args.shell));
  }
  // fwrite copies the script's bytes as they are, so no character in it is read as a format
  // directive.
  std::fwrite(script->data(), 1, script->size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace tavrix::cli
