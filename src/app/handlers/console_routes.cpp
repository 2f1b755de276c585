#include "app/handlers/handlers.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

namespace tavrix::app {

Response handle_console_post(const Request& request, AppState& state) {
  auto value = read_json_body(request);
  if (!value) {
    return error_response(400, value.error());
  }
  // Kept as text: a parsed value can take many times the memory of its text,
  // and the text is all GET /console ever needs.
  std::string text = compact_json(*value);
  value->clear();
  return state.console.with([&](BoundedTexts& console) {
    if (!console.fits(text.size())) {
      return error_response(400, fmt::format("console value too large: {} bytes as compact JSON, more than the {} kept",
                                             text.size(), platform::size_text(console.max_bytes())));
    }
    console.append(std::move(text));
    return json_response(200, Json{{"ok", true}});
  });
}

Response handle_console_get(AppState& state) {
  std::string body = R"({"messages":[)";
  state.console.with([&](const BoundedTexts& console) {
    body.reserve(body.size() + console.bytes() + console.entries().size() + 2);
    bool first = true;
    for (const BoundedTexts::Entry& entry : console.entries()) {
      if (!first) body += ',';
      body += entry.text;
      first = false;
    }
  });
  body += "]}";
  return json_response(200, std::move(body));
}

}  // namespace tavrix::app
