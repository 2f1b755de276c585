#include "platform/console.hpp"

#include "platform/terminal.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrix::platform {

namespace {

constexpr char kEsc = '\x1b';

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// ESC and one of these open a control string (OSC, DCS, SOS, PM, APC): a
// terminal takes what follows as a command (a window title, a hyperlink, the
// clipboard) up to BEL or ESC '\'.
bool starts_control_string(char c) { return c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_'; }

// Where the text after a control string whose body starts at `from` resumes:
// past its BEL or ESC '\', at an ESC that starts something else (a terminal
// ends the string there too), or at the end of the text.
size_t control_string_end(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\a') return i + 1;
    if (text[i] == kEsc) return i + 1 < text.size() && text[i + 1] == '\\' ? i + 2 : i;
  }
  return text.size();
}

// One write per line, flushed at once, so lines from a long-running server
// reach a pipe promptly and never interleave mid-line.
void emit(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

void styled(std::FILE* stream, bool terminal, std::string_view styles, std::string_view tag,
            std::string_view message) {
  std::string line;
  if (terminal) {
    line.append(styles).append(tag).append("\x1b[0m ").append(message);
  } else {
    line.append(tag).append(" ").append(strip_ansi(message));
  }
  line.push_back('\n');
  emit(stream, line);
}

}  // namespace

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);  // room for the line feed its callers add
  // Whole runs between escape characters are copied at once: most text has none.
  for (size_t i = 0; i < text.size();) {
    const size_t esc = text.find(kEsc, i);
    out.append(text.substr(i, esc - i));
    if (esc == std::string_view::npos) {
      break;
    }
    const char next = esc + 1 < text.size() ? text[esc + 1] : '\0';
    if (next == '[') {
      size_t end = esc + 2;
      while (end < text.size() && !is_ascii_letter(text[end])) {
        ++end;
      }
      i = end + 1;  // past the final letter (or the end of text)
    } else if (starts_control_string(next)) {
      i = control_string_end(text, esc + 2);
    } else {
      out.push_back(kEsc);
      i = esc + 1;
    }
  }
  return out;
}

void print_ok(std::string_view message) {
  styled(stdout, platform::stdout_is_terminal(), "\x1b[32m\x1b[1m", "OK:", message);
}

void print_hint(std::string_view message) {
  styled(stderr, platform::stderr_is_terminal(), "\x1b[2m", "Hint:", message);
}

void print_warn(std::string_view message) {
  styled(stderr, platform::stderr_is_terminal(), "\x1b[33m\x1b[1m", "WARN:", message);
}

void print_error(std::string_view message) {
  styled(stderr, platform::stderr_is_terminal(), "\x1b[31m\x1b[1m", "ERROR:", message);
}

void print_line(std::string_view text) {
  std::string line = platform::stdout_is_terminal() ? std::string(text) : strip_ansi(text);
  line.push_back('\n');
  emit(stdout, line);
}

}  // namespace tavrix::platform
