#pragma once
// Talking to a running dashboard server: on 127.0.0.1:{port}, or at the
// address --server names (with --pin), with the secret when one is set.

#include "platform/http_client.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace tavrix::cli {

// How long one request may take before the client gives up: generous, so a
// slow lsusb is waited for, but an agent never hangs on a stuck server.
inline constexpr std::chrono::seconds kClientTimeout{30};

using platform::HttpAnswer;

// Where a client command finds the dashboard, as its command line says.
struct ClientArgs {
  std::uint16_t port = 8896;
  std::string server;  // an http:// or https:// address; empty: 127.0.0.1:{port}
  std::string pin;     // the key the dashboard must show over https://
};

// A dashboard a client command talks to.
struct Dashboard {
  platform::HttpRequest request;  // host, port, TLS, pin and the secret's header; method and target unset
  bool by_port = true;             // 127.0.0.1:{port}, not a --server address
  std::string where;               // "on port 8896", or "at https://dash:8896"
};

// The dashboard `args` names; one named by --server is sent the secret of
// TAVRIX_USB_AGENT_TOKEN as a Bearer token when the variable is set. Fails on
// a token that could never be accepted, or one that would cross the network
// in the clear.
std::expected<Dashboard, std::string> dashboard_of(const ClientArgs& args);

// One request, a JSON body (and its Content-Type) when `json_body` is not
// empty. Fails with a description of why no answer came; a pinned key that
// does not match says which key was shown.
std::expected<HttpAnswer, std::string> http_exchange(const Dashboard& dashboard, const std::string& method,
                                                     const std::string& path, const std::string& json_body);

// "could not reach the dashboard on port {port} ({error}). Start it with:
// tavrix-usb app", or "... at {url} ({error})" for a --server address.
std::string unreachable_text(const Dashboard& dashboard, const std::string& error);

// POSTs `body` and returns the answer's JSON. Failures: unreachable_text,
// "server returned {status}: {error}", "parse response: {reason}".
std::expected<nlohmann::json, std::string> dashboard_post(const Dashboard& dashboard, const std::string& path,
                                                          const nlohmann::json& body);

// GETs `path` and returns the answer's JSON, with dashboard_post's failures.
std::expected<nlohmann::json, std::string> dashboard_get(const Dashboard& dashboard, const std::string& path);

// `value` as it may stand in a query string.
std::string query_text(std::string_view value);

}  // namespace tavrix::cli
