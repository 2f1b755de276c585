#include "devices/usbipd_version.hpp"

#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace tavrix::devices {

namespace {

// One run of digits at the front of `text`, taken off it; at most 9 digits,
// so that it fits.
std::optional<unsigned> take_number(std::string_view& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9) return std::nullopt;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + digits, value);
  text.remove_prefix(digits);
  return value;
}

std::optional<UsbipdVersion> read_word(std::string_view word) {
  if (word.starts_with('v') || word.starts_with('V')) word.remove_prefix(1);
  // Build metadata and pre-release tags say nothing about what the tool can do.
  word = word.substr(0, word.find_first_of("+-"));
  UsbipdVersion version;
  unsigned* parts[] = {&version.major, &version.minor, &version.patch};
  std::size_t read = 0;
  for (unsigned* part : parts) {
    const auto number = take_number(word);
    if (!number) return std::nullopt;
    *part = *number;
    ++read;
    if (word.empty()) break;
    if (word.front() != '.') return std::nullopt;
    word.remove_prefix(1);
  }
  // "4" alone could be anything; a fourth part is tolerated (Windows file versions).
  if (read < 2) return std::nullopt;
  if (!word.empty()) {
    if (!take_number(word) || !word.empty()) return std::nullopt;
  }
  return version;
}

}  // namespace

std::expected<UsbipdVersion, std::string> parse_usbipd_version(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \t\r\n");
    const std::string_view word = rest.substr(0, end);
    if (auto version = read_word(word)) return *version;
    rest.remove_prefix(word.size());
  }
  // A tool gone wrong may print pages: its first line is shown, cut short.
  std::string_view shown = platform::trim_space(text);
  shown = shown.substr(0, std::min(shown.find('\n'), std::size_t{100}));
  return std::unexpected(fmt::format("no version in \"{}{}\"", platform::escape_controls(platform::trim_space(shown)),
                                     shown.size() < platform::trim_space(text).size() ? "…" : ""));
}

std::string version_text(const UsbipdVersion& version) {
  return fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
}

}  // namespace tavrix::devices
