#pragma once
// UTF-8 checks, lossy decoding, outside text made safe for a console line,
// and operating-system error texts.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrix::platform {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `text` without leading and trailing ASCII white space (" \t\n\r\v\f").
std::string_view trim_space(std::string_view text);

// `bytes` as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The OS description of `error_number` followed by " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// A library's error message without the "[tag] " some libraries put before
// it (nlohmann writes "[json.exception.parse_error.101] parse error at ...").
std::string library_error_text(std::string_view what);

// A byte count for people: "16 MiB", "64 KiB", else "N bytes".
std::string size_text(std::size_t bytes);

// A duration for people: "10 s" when whole seconds, else "300 ms".
std::string duration_text(std::chrono::milliseconds time);

// A text from outside (a program's output, a dashboard's answer, a device's
// field) made safe for one console line: control characters (C0 with ESC, DEL,
// C1) written as visible escapes ("\n", "\r", "\t", "\x1b", "\u009b") and
// bytes that are not UTF-8 as "\xNN"; every other character kept as it is.
std::string escape_controls(std::string_view text);

}  // namespace tavrix::platform
