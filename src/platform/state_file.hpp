#pragma once
// Files a program keeps between runs: where they live, and how one is
// replaced so that a crash or power cut leaves the old text or the new one,
// never half of either.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::platform {

// "$XDG_STATE_HOME/{program}", or "$HOME/.local/state/{program}" when
// XDG_STATE_HOME is unset, empty or not absolute; nothing without a home.
std::optional<std::filesystem::path> state_directory(std::string_view program);

// The text of `path`, opened without following a link and without waiting on
// a fifo; nothing when there is no such file. Fails with "read {path}:
// {reason}" when it cannot be read, is not a regular file ("a fifo", "a
// folder", "a symbolic link" ...) or is larger than `limit` bytes.
std::expected<std::optional<std::string>, std::string> read_state_file(const std::filesystem::path& path,
                                                                       std::size_t limit = 1024 * 1024);

// A lock on a state folder, held until the process ends.
struct FolderLock {
  int fd = -1;
};

// Takes the lock file `path` (made 0600, its folder 0700, when missing) with
// flock and writes this process's id into it. When another process holds
// it: "held by pid {pid}" (or "held by another process" when its file names
// none), and the file is left as it was; other failures: "lock {path}: {reason}".
std::expected<FolderLock, std::string> lock_state_folder(const std::filesystem::path& path);

// Writes `text` to a temporary file beside `path` with `mode`, flushes it to
// disk, renames it over `path` and flushes the folder, creating the folder
// (mode 0700) when needed. On failure `path` is as it was:
// "write {path}: {reason}".
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text,
                                              unsigned mode = 0600);

}  // namespace tavrix::platform
