#pragma once
// Asks real shells what they offer on a command line, with a completion
// script that they source from a file or find by their own lookup in an
// installed tree.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tavrix::test {

using Candidates = std::set<std::string>;

struct CompletionCase {
  std::string line;  // what the user typed, cursor at the end
  Candidates expected;
};

// Where the shell gets its script from.
struct ScriptSource {
  std::filesystem::path path;
  // False: `path` is the script, sourced. True: `path` is the root of an
  // installed tree (a folder holding usr/...), and the shell finds the script
  // in the folders it searches by default, taken under that root.
  bool installed_root = false;
};

// Loads the script into a real `shell` (bash, zsh, fish; elvish from a file
// only) and returns what it offers for each of `lines`, the cursor at the end.
std::vector<Candidates> ask_shell(const std::string& shell, const ScriptSource& source, const std::string& program,
                                  const std::vector<std::string>& lines);

// Expects the shell to offer exactly each case's candidates.
void expect_offers(const std::string& shell, const ScriptSource& source, const std::string& program,
                   const std::vector<CompletionCase>& cases);

// Every subcommand of tavrix-usb, and the lines every shell must answer alike.
extern const Candidates kTavrixSubcommands;
extern const std::vector<CompletionCase> kTavrixCompletionCases;

}  // namespace tavrix::test
