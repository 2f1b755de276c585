#include "app/http/entity_tags.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tavrix::app {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The quoted part of a tag, quotes included, with any W/ taken off.
std::string_view opaque_of(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// A character that may stand inside the quotes of a tag: visible ASCII but
// the quote itself, or any byte past ASCII.
bool is_tag_char(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7F); }

}  // namespace

std::string strong_etag(std::string_view bytes) {
  // FNV-1a: a tag, not a defence against forgery; any change of the bytes changes it.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return fmt::format("\"{:016x}\"", hash);
}

bool none_match_lists(std::string_view field, std::string_view etag) {
  while (!field.empty() && is_space(field.front())) field.remove_prefix(1);
  while (!field.empty() && is_space(field.back())) field.remove_suffix(1);
  if (field == "*") return true;
  const std::string_view wanted = opaque_of(etag);
  bool listed = false;
  std::size_t at = 0;
  for (;;) {
    // Empty elements (", ,") are allowed and skipped.
    while (at < field.size() && (is_space(field[at]) || field[at] == ',')) ++at;
    if (at == field.size()) return listed;
    const std::size_t start = at;
    if (field.substr(at).starts_with("W/")) at += 2;
    if (at == field.size() || field[at] != '"') return false;
    ++at;
    while (at < field.size() && is_tag_char(static_cast<unsigned char>(field[at]))) ++at;
    if (at == field.size() || field[at] != '"') return false;
    ++at;
    listed = listed || opaque_of(field.substr(start, at - start)) == wanted;
    while (at < field.size() && is_space(field[at])) ++at;
    if (at < field.size() && field[at] != ',') return false;
  }
}

}  // namespace tavrix::app
