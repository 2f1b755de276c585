#include "platform/text.hpp"

#include <fmt/format.h>
#include <utf8.h>

#include <cstdint>
#include <cstring>

namespace tavrix::platform {

namespace {

// A C0 control character or DEL as "\n", "\r", "\t" or "\x1b".
void append_escaped_control(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: out.append(fmt::format("\\x{:02x}", byte));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  // Mostly ASCII: runs of it are skipped eight bytes at a time, and only the
  // sequences between them go through the full check.
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    std::uint64_t eight;
    while (end - p >= 8 && (std::memcpy(&eight, p, 8), (eight & 0x8080808080808080u) == 0)) p += 8;
    while (p < end && static_cast<unsigned char>(*p) < 0x80) ++p;
    if (p < end && utf8::internal::validate_next(p, end) != utf8::internal::UTF8_OK) return false;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) {
    return std::string(bytes);
  }
  std::string result;
  result.reserve(bytes.size() + 16);
  utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(result), 0xFFFD);
  return result;
}

std::string os_error_text(int error_number) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be buf.
  const char* text = ::strerror_r(error_number, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, error_number);
}

std::string library_error_text(std::string_view what) {
  if (what.starts_with('[')) {
    if (size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  return std::string(what);
}

std::string duration_text(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) return fmt::format("{} s", time.count() / 1000);
  return fmt::format("{} ms", time.count());
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const auto byte = static_cast<unsigned char>(*p);
    if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(*p++);
      continue;
    }
    if (byte < 0x80) {
      append_escaped_control(out, byte);
      ++p;
      continue;
    }
    const char* const start = p;
    std::uint32_t code = 0;
    if (utf8::internal::validate_next(p, end, code) != utf8::internal::UTF8_OK) {
      out.append(fmt::format("\\x{:02x}", byte));  // not UTF-8: shown, never handed to the terminal
      ++p;
    } else if (code <= 0x9F) {
      out.append(fmt::format("\\u{:04x}", code));  // C1: U+009B is a CSI to some terminals
    } else {
      out.append(start, p);
    }
  }
  return out;
}

}  // namespace tavrix::platform
