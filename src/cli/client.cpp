/*
 * Turns a client command's arguments into a Dashboard, sends its requests, and reduces every kind
 * of failure to one line of text. dashboard_of fills a prepared HttpRequest with host, port, TLS,
 * pin, timeout and, for a --server address, the Bearer header. http_exchange copies that request,
 * adds method, target and body, and sends it. dashboard_get and dashboard_post pass the result
 * through json_answer, which turns an unreachable server, an error status or an unparsable body
 * into messages. Any request needs a Dashboard built by dashboard_of first.
 */
#include "cli/client.hpp"

#include "agent/server_url.hpp"
#include "devices/records.hpp"
#include "devices/reports.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace tavrix::cli {

using Json = nlohmann::json;

namespace {

// The body as JSON; a body that does not parse counts as an empty object.
Json json_or_empty_object(const std::string& body) {
  // The third argument turns exceptions off, so a body that is not JSON comes back as a discarded
  // value instead of throwing. An error answer with an HTML or empty body therefore still yields a
  // message.
  Json value = Json::parse(body, nullptr, false);
  return value.is_discarded() ? Json::object() : value;
}

// The characters a query value may hold as they are.
bool plain_in_query(char c) {
  // Unreserved characters plus ':' and '@' pass through. Space, '/', '&', '=', '%' and every
  // non-ASCII byte are percent-encoded by query_text.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == ':' || c == '@';
}

// The dashboard's answer as JSON, or the failure texts every client command shares.
std::expected<Json, std::string> json_answer(const Dashboard& dashboard,
                                             const std::expected<HttpAnswer, std::string>& answer) {
  if (!answer) return std::unexpected(unreachable_text(dashboard, answer.error()));
  // The dashboard's words are printed: their control characters are escaped.
  if (answer->status >= 400) {
    // The message takes the body's "error" member. When the member is absent or the body does not
    // parse, the text after the colon is empty, for example "server returned 404: ".
    const std::string error = devices::text_member(json_or_empty_object(answer->body), "error").value_or("");
    return std::unexpected(fmt::format("server returned {}: {}", answer->status, platform::escape_controls(error)));
  }
  try {
    // Unlike error bodies, a success body must parse. Here exceptions stay on so that the
    // library's reason reaches the "parse response" message.
    return Json::parse(answer->body);
  } catch (const Json::exception& e) {  // a syntax error, or a number too large to hold
    return std::unexpected(
        fmt::format("parse response: {}", platform::escape_controls(platform::library_error_text(e.what()))));
  }
}

}  // namespace

std::expected<Dashboard, std::string> dashboard_of(const ClientArgs& args) {
  Dashboard dashboard;
  dashboard.request.timeout = kClientTimeout;
  if (args.server.empty()) {
    dashboard.request.host = "127.0.0.1";
    dashboard.request.port = args.port;
    dashboard.where = fmt::format("on port {}", args.port);
  } else {
    // The command line checked the address already; this only reads it.
    auto url = agent::parse_server_url(args.server);
    if (!url) return std::unexpected(fmt::format("--server {}: {}", args.server, url.error()));
    dashboard.request.host = url->host;
    dashboard.request.port = url->port;
    dashboard.request.tls = url->tls;
    dashboard.request.pin = args.pin;
    dashboard.by_port = false;
    dashboard.where = fmt::format("at {}", url->text);
  }
  // This machine's own dashboard needs no secret from its loopback; only a
  // dashboard elsewhere is sent it.
  const char* secret = std::getenv(devices::kAgentTokenVariable);
  if (!dashboard.by_port && secret != nullptr && *secret != '\0') {
    if (auto fault = devices::agent_token_fault(secret)) return std::unexpected(std::move(*fault));
    if (!dashboard.request.tls && !agent::is_loopback_host(dashboard.request.host)) {
      return std::unexpected(fmt::format("{} would cross the network in the clear to {}: write the address as "
                                         "https:// and give the dashboard's pin (--pin)",
                                         devices::kAgentTokenVariable, args.server));
    }
    dashboard.request.headers.emplace_back("Authorization", fmt::format("Bearer {}", secret));
  }
  return dashboard;
}

std::expected<HttpAnswer, std::string> http_exchange(const Dashboard& dashboard, const std::string& method,
                                                     const std::string& path, const std::string& json_body) {
  // The request is copied, so one Dashboard serves any number of exchanges without an earlier
  // method, target or body carrying over into the next.
  platform::HttpRequest request = dashboard.request;
  request.method = method;
  request.target = path;
  request.json_body = json_body;
  auto answer = platform::http_exchange(std::move(request));
  if (!answer) {
    // Only a pin mismatch is rewritten here, naming both keys. Every other failure passes through
    // unchanged, for json_answer to wrap with unreachable_text.
    if (auto shown = platform::shown_key(answer.error())) {
      return std::unexpected(fmt::format("it shows key {}, not the pinned {}", *shown, dashboard.request.pin));
    }
  }
  return answer;
}

std::string unreachable_text(const Dashboard& dashboard, const std::string& error) {
  // Only a dashboard on this machine's port gets the hint to start one; a --server address can
  // only be named.
  if (dashboard.by_port) {
    return fmt::format("could not reach the dashboard on port {} ({}). Start it with: tavrix-usb app",
                       dashboard.request.port, error);
  }
  return fmt::format("could not reach the dashboard {} ({})", dashboard.where, error);
}

std::expected<Json, std::string> dashboard_post(const Dashboard& dashboard, const std::string& path, const Json& body) {
  // The replace handler substitutes invalid UTF-8 in strings instead of throwing, so serialising
  // the body cannot fail.
  return json_answer(dashboard, http_exchange(dashboard, "POST", path,
                                              body.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

std::expected<Json, std::string> dashboard_get(const Dashboard& dashboard, const std::string& path) {
  return json_answer(dashboard, http_exchange(dashboard, "GET", path, ""));
}

std::string query_text(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // Each byte outside the plain set becomes '%' and two upper-case hex digits of its unsigned
    // value. For example, a space becomes %20 and "a b&c" becomes a%20b%26c.
    out += plain_in_query(c) ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

}  // namespace tavrix::cli
