/*
 * Writes a JSON value as text: compact when the indent is negative, and otherwise with one member
 * or element per line, indented by that many spaces per level. Writer appends to the caller's
 * string and recurses through value, object and array, carrying a depth that sets only the
 * indentation. Integers, strings, booleans and null are written here. Other kinds, and strings
 * that are not valid UTF-8, are written by the library's own dump with replacement characters.
 */
#include "platform/json_text.hpp"

#include <fmt/format.h>
#include <utf8.h>

#include <iterator>

namespace tavrix::platform {

namespace {

using Json = nlohmann::json;

class Writer {
 public:
  // A negative indent turns line breaks off and makes the step zero, so json_text(v, -1) gives
  // {"a":1} and json_text(v, 2) gives {\n  "a": 1\n}; an indent of 0 keeps the line breaks with no
  // spaces.
  Writer(std::string& out, int indent) : out_(out), step_(indent < 0 ? 0 : static_cast<std::size_t>(indent)),
                                         pretty_(indent >= 0) {}

  void value(const Json& v, std::size_t depth) {
    switch (v.type()) {
      case Json::value_t::object:
        return object(v.get_ref<const Json::object_t&>(), depth);
      case Json::value_t::array:
        return array(v.get_ref<const Json::array_t&>(), depth);
      case Json::value_t::string:
        return string(v.get_ref<const std::string&>());
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        fmt::format_to(std::back_inserter(out_), "{}", v.get<Json::number_integer_t>());
        return;
      case Json::value_t::number_unsigned:
        fmt::format_to(std::back_inserter(out_), "{}", v.get<Json::number_unsigned_t>());
        return;
      case Json::value_t::null:
        out_ += "null";
        return;
      default:
        // Floating-point numbers, binary values: rare here, and their exact
        // forms are the library's own.
        out_ += v.dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
  }

 private:
  void object(const Json::object_t& members, std::size_t depth) {
    // Empty containers stay on one line in both modes, so close() only runs for containers that
    // have at least one entry.
    if (members.empty()) {
      out_ += "{}";
      return;
    }
    out_ += pretty_ ? "{\n" : "{";
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) out_ += pretty_ ? ",\n" : ",";
      first = false;
      indent(depth + 1);
      string(key);
      out_ += pretty_ ? ": " : ":";
      value(member, depth + 1);
    }
    close(depth, '}');
  }

  void array(const Json::array_t& elements, std::size_t depth) {
    if (elements.empty()) {
      out_ += "[]";
      return;
    }
    out_ += pretty_ ? "[\n" : "[";
    bool first = true;
    for (const Json& element : elements) {
      if (!first) out_ += pretty_ ? ",\n" : ",";
      first = false;
      indent(depth + 1);
      value(element, depth + 1);
    }
    close(depth, ']');
  }

  void close(std::size_t depth, char bracket) {
    if (pretty_) {
      out_ += '\n';
      indent(depth);
    }
    out_ += bracket;
  }

  void indent(std::size_t depth) {
    if (pretty_) out_.append(depth * step_, ' ');
  }

  // Quoted, with '"', '\' and control characters escaped; everything else,
  // DEL and non-ASCII included, as it is. Text that is not UTF-8 is the
  // library's to write, with its replacement characters.
  void string(const std::string& text) {
    // Marks where this string's output began, so a string found invalid partway can be taken back
    // and written again whole.
    const std::size_t start = out_.size();
    out_ += '"';
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* run = p;  // the characters not yet copied start here
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        // On a valid sequence validate_next moves p past all of its bytes, and the loop goes on
        // from the next character without copying yet.
        if (utf8::internal::validate_next(p, end) != utf8::internal::UTF8_OK) {
          out_.resize(start);
          out_ += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
          return;
        }
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++p;
        continue;
      }
      // Copies the run of plain characters before this one, then starts a new run just after it.
      out_.append(run, p);
      run = ++p;
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default: fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c); break;
      }
    }
    // Copies the run left over after the last escaped character.
    out_.append(run, end);
    out_ += '"';
  }

  std::string& out_;
  std::size_t step_;
  bool pretty_;
};

}  // namespace

std::string json_text(const nlohmann::json& value, int indent) {
  std::string out;
  Writer(out, indent).value(value, 0);
  return out;
}

}  // namespace tavrix::platform
