#pragma once
// Files a program keeps between runs: where they live, and how one is
// replaced so that a crash or power cut leaves the old text or the new one,
// never half of either.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::platform {

// "$XDG_STATE_HOME/{program}", or "$HOME/.local/state/{program}" when
// XDG_STATE_HOME is unset, empty or not absolute; nothing without a home.
std::optional<std::filesystem::path> state_directory(std::string_view program);

// The text of `path`; nothing when there is no such file; the OS error as
// "read {path}: {reason}" when it cannot be read.
std::expected<std::optional<std::string>, std::string> read_state_file(const std::filesystem::path& path);

// Writes `text` to a temporary file beside `path` with `mode`, flushes it to
// disk, renames it over `path` and flushes the folder, creating the folder
// (mode 0700) when needed. On failure `path` is as it was:
// "write {path}: {reason}".
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text,
                                              unsigned mode = 0600);

}  // namespace tavrix::platform
