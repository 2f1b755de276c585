#pragma once
// One completion-script generator per shell, each in the file named after
// its shell. Each writes the script for the program at the root of
// `commands` (as read_command_tree returns them).

#include "cli/completions/command_model.hpp"

#include <string>
#include <vector>

namespace tavrix::cli::completions {

std::string bash_script(const std::vector<CommandInfo>& commands);
std::string elvish_script(const std::vector<CommandInfo>& commands);
std::string fish_script(const std::vector<CommandInfo>& commands);
std::string powershell_script(const std::vector<CommandInfo>& commands);
std::string zsh_script(const std::vector<CommandInfo>& commands);

}  // namespace tavrix::cli::completions
