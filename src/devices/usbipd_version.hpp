#pragma once
// The version usbipd-win's `usbipd.exe --version` prints: "4.3.0", often with
// build metadata after a "+" ("4.3.0+165.Branch.master.Sha.9b0f6e8").

#include <compare>
#include <expected>
#include <string>
#include <string_view>

namespace tavrix::devices {

struct UsbipdVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;

  auto operator<=>(const UsbipdVersion&) const = default;
};

// The first word of `text` that is MAJOR.MINOR[.PATCH] (a leading "v" and
// anything after a "+" or "-" set aside); fails with "no version in \"...\""
// (its first line, cut short, control characters escaped) when there is none.
std::expected<UsbipdVersion, std::string> parse_usbipd_version(std::string_view text);

// "4.3.0".
std::string version_text(const UsbipdVersion& version);

// usbipd-win 4 is the first whose state says which devices WSL attached
// (IsWslAttached); older ones leave the dashboard guessing.
inline constexpr UsbipdVersion kUsbipdWithWslAttached{4, 0, 0};

}  // namespace tavrix::devices
