/*
 * String helpers that turn command-tree text into shell script text: substring replacement, POSIX
 * single quoting, backslash escaping of words and building identifiers.
 */
#include "cli/completions/script_text.hpp"

#include <cctype>

namespace tavrix::cli::completions {

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // Matches are taken left to right without overlap: replacing "aa" by "b" in "aaa" gives "ba".
    if (text.substr(i, from.size()) == from) {
      out += to;
      i += from.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Each quote closes the quoted run, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string sh_quote(std::string_view text) { return "'" + replace_all(text, "'", R"('\'')") + "'"; }

std::string backslash_word(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unescaped, so UTF-8 sequences stay whole.
    if (u < 0x80 && !std::isalnum(u) && std::string_view("-_./+@%,").find(c) == std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::string join_mapped(const std::vector<std::string>& items, std::string_view separator,
                        const std::function<std::string(const std::string&)>& map) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += map(item);
  }
  return out;
}

std::string identifier(std::string_view program) {
  std::string out;
  for (const char c : program) {
    out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return out;
}

}  // namespace tavrix::cli::completions
