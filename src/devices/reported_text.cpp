#include "devices/reported_text.hpp"

#include "platform/text.hpp"

#include <utf8.h>

#include <cstdint>
#include <iterator>

namespace tavrix::devices {

namespace {

bool is_control(std::uint32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Spaces, tabs and line ends around `text` dropped: the kernel ends every
// sysfs value with a newline.
std::string_view trim_spaces(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// A number of one to three digits, the first not 0.
bool is_port_number(std::string_view text) {
  if (text.empty() || text.size() > 3 || text.front() == '0') return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string reported_name(std::string_view raw) {
  const std::string valid = platform::decode_utf8_lossy(raw);
  std::string cleaned;
  cleaned.reserve(valid.size());
  for (auto it = valid.begin(); it != valid.end();) {
    const auto start = it;
    const std::uint32_t code = utf8::next(it, valid.end());
    if (is_control(code)) {
      cleaned.push_back(' ');
    } else {
      cleaned.append(start, it);
    }
  }
  std::string_view name = trim_spaces(cleaned);
  if (name.size() <= kReportedNameMax) {
    return std::string(name);
  }
  // Cut before the character that would pass the limit, then drop the
  // spaces the cut may have left at the end.
  std::size_t end = 0;
  for (auto it = name.begin(); it != name.end();) {
    utf8::next(it, name.end());
    const auto length = static_cast<std::size_t>(std::distance(name.begin(), it));
    if (length > kReportedNameMax) break;
    end = length;
  }
  return std::string(trim_spaces(name.substr(0, end)));
}

std::optional<std::string> reported_serial(std::string_view raw) {
  const std::string_view serial = trim_spaces(raw);
  if (serial.empty() || serial.size() > kReportedSerialMax) {
    return std::nullopt;
  }
  for (const char c : serial) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  return std::string(serial);
}

bool is_bus_port_path(std::string_view text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string_view::npos || !is_port_number(text.substr(0, dash))) {
    return false;
  }
  std::string_view ports = text.substr(dash + 1);
  int depth = 0;
  while (true) {
    const std::size_t dot = ports.find('.');
    if (!is_port_number(ports.substr(0, dot)) || ++depth > 7) return false;
    if (dot == std::string_view::npos) return true;
    ports.remove_prefix(dot + 1);
  }
}

}  // namespace tavrix::devices
