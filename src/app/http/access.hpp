#pragma once
// Who may drive the server. It binds every address and has no accounts, so
// the guard is against web pages: a request must be addressed to a name this
// machine answers to (no DNS rebinding), and a POST that a browser made for
// some page must come from this server's own origin or a trusted one.

#include "app/http/http_io.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::app {

// The names, besides IP literals and localhost names, that may be used.
struct AccessPolicy {
  std::string machine_name;                // gethostname, lower case; a Host only
  std::vector<std::string> trusted_names;  // the workspace proxy's host and --allow-host names, lower case
};

// The policy of a server: this machine's host name, `allow_hosts`, and the
// host of `proxy_url` (the page's address through a proxy) when there is one.
AccessPolicy make_access_policy(const std::vector<std::string>& allow_hosts,
                                const std::optional<std::string>& proxy_url = std::nullopt);

// The headers of a request that decide whether it is let in.
struct RequestHead {
  bool post = false;
  std::vector<std::string_view> hosts;            // every Host header, usually one
  std::vector<std::string_view> origins;          // every Origin header, at most one from a browser
  std::vector<std::string_view> sec_fetch_sites;  // likewise
};

// Nothing when the request may go on; otherwise its 403 answer: host "NAME"
// is not allowed (any method), or "cross-site request refused" (a POST, also
// one that carries two Origin or two Sec-Fetch-Site headers).
std::optional<Response> check_access(const AccessPolicy& policy, const RequestHead& head);

}  // namespace tavrix::app
