#pragma once
// The manual page tavrix-usb(1), written from the command model that the
// completion scripts read, so it lists exactly what --help lists.

#include "cli/completions/command_model.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::cli {

// The page in man(7) markup for `commands` (as read_command_tree returns them)
// at `version`. The page adds prose of its own to some subcommands; it fails
// with "manual page: {reason}" when that prose names a subcommand or an
// option that the tree no longer has.
std::expected<std::string, std::string> manual_page(const std::vector<completions::CommandInfo>& commands,
                                                    std::string_view version);

}  // namespace tavrix::cli
