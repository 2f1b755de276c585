/*
 * Turns request targets into a path and query members, undoes percent escapes, builds JSON answers
 * and reads a body as one JSON value under a nesting limit. Both json_response overloads end in
 * the one that takes text, and error_response goes through them, so every JSON answer carries
 * kJsonHeaders in the same order.
 */
#include "app/http/http_io.hpp"

#include "platform/json_text.hpp"
#include "platform/text.hpp"

#include <string_view>

namespace tavrix::app {

namespace {

// Thrown from the parse callback to stop at the first container past kMaxJsonDepth, and caught
// apart from the library's own exceptions so it gets its own message.
struct TooDeep {};

// Responses point at this array instead of copying it, so it has to outlive every answer, as a
// namespace-scope constant does.
constexpr Header kJsonHeaders[] = {{"Content-Type", "application/json"},
                                   {"Cache-Control", "no-cache"},
                                   {"Content-Security-Policy", "frame-ancestors *"}};

}  // namespace

std::string_view Request::path() const { return std::string_view(target).substr(0, target.find('?')); }

std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Only "name=" at the start of a member counts: a bare "a" does not match the name "a", and
    // neither does "ab=1". "a=" matches with an empty value, and the first matching member wins.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // An escape needs two characters after the '%': for "%4" at the end of the text, i + 2 equals
    // the size, so the text is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = devices::hex_digit(text[i + 1]);
    const int low = devices::hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string compact_json(const Json& value) {
  return platform::json_text(value);
}

Response json_response(unsigned status, const Json& value) { return json_response(status, compact_json(value)); }

Response json_response(unsigned status, std::string compact_text) {
  Response response;
  response.status = status;
  response.headers = kJsonHeaders;
  response.body = std::move(compact_text);
  return response;
}

Response error_response(unsigned status, const std::string& message) {
  return json_response(status, Json{{"error", message}});
}

std::expected<Json, std::string> read_json_body(const Request& request) {
  if (!platform::is_valid_utf8(request.body)) {
    return std::unexpected("read body: stream did not contain valid UTF-8");
  }
  // The UTF-8 check comes first, and then an empty body reads as null rather than as a syntax
  // error.
  if (request.body.empty()) {
    return Json(nullptr);
  }
  // The parser itself is iterative; the depth check keeps later copies and
  // serialisations, which recurse, within a safe bound.
  auto limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    if (depth > kMaxJsonDepth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return Json::parse(request.body, limit_depth);
  } catch (const Json::exception& e) {
    // Syntax errors, and numbers too large to hold ("1e999999"), which the
    // reader reports as a different kind of exception.
    return std::unexpected("parse JSON: " + platform::library_error_text(e.what()));
  } catch (const TooDeep&) {
    return std::unexpected("parse JSON: nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  }
}

}  // namespace tavrix::app
