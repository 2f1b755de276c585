#include "app/http/access.hpp"


#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <arpa/inet.h>
#include <unistd.h>

namespace tavrix::app {

namespace {

// A host and its port as written in a Host header or a URL authority.
struct Authority {
  std::string_view host;               // brackets kept for IPv6
  std::optional<std::string_view> port;  // digits, when given
};

// "name", "name:port", "[v6]", "[v6]:port"; a port must be digits.
std::optional<Authority> parse_authority(std::string_view text) {
  Authority authority;
  std::string_view rest;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    authority.host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    authority.host = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : text.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    authority.port = rest;
  }
  return authority;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  // "name." is the same name written fully qualified.
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  return out;
}

bool is_ipv4(const std::string& host) {
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// The address inside "[...]", when it is an IPv6 literal.
std::optional<in6_addr> bracketed_ipv6(const std::string& host) {
  in6_addr address{};
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
  if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address) != 1) return std::nullopt;
  return address;
}

// Letters, digits, hyphens and dots: what a DNS name is made of. Anything
// else ("evil.example/.localhost") is not a name this machine answers to,
// however it ends.
bool is_dns_name(const std::string& host) {
  return std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.';
  });
}

bool is_localhost_name(const std::string& host) {
  return is_dns_name(host) && (host == "localhost" || host.ends_with(".localhost"));
}

bool is_loopback(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  auto v6 = bracketed_ipv6(host);
  return v6 && IN6_IS_ADDR_LOOPBACK(&*v6);
}

bool is_trusted_name(const AccessPolicy& policy, const std::string& host) {
  return std::find(policy.trusted_names.begin(), policy.trusted_names.end(), host) != policy.trusted_names.end();
}

// A Host name the server answers to.
bool host_allowed(const AccessPolicy& policy, const std::string& host) {
  if (host.empty() || is_ipv4(host) || bracketed_ipv6(host)) return true;
  return is_dns_name(host) && (is_localhost_name(host) || host == policy.machine_name || is_trusted_name(policy, host));
}

// The port an origin means: the one written, or its scheme's default.
std::string_view origin_port(std::string_view scheme, const Authority& authority) {
  if (authority.port) return *authority.port;
  return scheme == "https" ? "443" : "80";
}

// A POST's Origin is this server's own (the Host it was sent to), a local
// one (a proxy on this machine, any port), or a trusted name.
bool origin_trusted(const AccessPolicy& policy, std::string_view origin, std::optional<std::string_view> host_header) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return false;  // "null" included
  const std::string scheme = lower(origin.substr(0, scheme_end));
  auto authority = parse_authority(origin.substr(scheme_end + 3));
  if (!authority || authority->host.empty()) return false;
  const std::string host = lower(authority->host);
  if (!is_dns_name(host) && !bracketed_ipv6(host)) return false;  // an origin has no path, user or query
  if (is_loopback(host) || is_localhost_name(host) || is_trusted_name(policy, host)) return true;
  if (!host_header) return false;
  auto target = parse_authority(*host_header);
  if (!target || lower(target->host) != host) return false;
  // Without a port the Host names the default one of whatever scheme the
  // page used to reach it.
  return !target->port || *target->port == origin_port(scheme, *authority);
}

}  // namespace

AccessPolicy make_access_policy(const std::vector<std::string>& allow_hosts,
                                const std::optional<std::string>& proxy_url) {
  AccessPolicy policy;
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) == 0) {
    policy.machine_name = lower(name.data());
  }
  if (proxy_url) {
    const std::string& url = *proxy_url;
    if (const auto scheme_end = url.find("://"); scheme_end != std::string::npos) {
      std::string_view rest = std::string_view(url).substr(scheme_end + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      rest = rest.substr(rest.rfind('@') + 1);  // no user:password@ part
      if (auto authority = parse_authority(rest); authority && !authority->host.empty()) {
        policy.trusted_names.push_back(lower(authority->host));
      }
    }
  }
  for (const std::string& host : allow_hosts) {
    policy.trusted_names.push_back(lower(host));
  }
  return policy;
}

std::optional<Response> check_access(const AccessPolicy& policy, const RequestHead& head) {
  for (std::string_view host_header : head.hosts) {
    auto authority = parse_authority(host_header);
    const std::string_view name = authority ? authority->host : host_header;
    if (!authority || !host_allowed(policy, lower(name))) {
      return error_response(
          403, fmt::format("host \"{}\" is not allowed; start the server with --allow-host {}", name, name));
    }
  }
  if (!head.post) {
    return std::nullopt;
  }
  // A page on another site can make the browser POST here without a
  // preflight; such requests are refused before their body is read. A
  // browser sends each of these headers once: two leave it open which one a
  // proxy in front went by.
  const std::string_view refused = "cross-site request refused";
  if (head.origins.size() > 1 || head.sec_fetch_sites.size() > 1) {
    return error_response(403, std::string(refused));
  }
  const bool cross_site = !head.sec_fetch_sites.empty() && lower(head.sec_fetch_sites.front()) == "cross-site";
  const std::optional<std::string_view> host = head.hosts.empty() ? std::nullopt : std::optional(head.hosts.front());
  if (cross_site || (!head.origins.empty() && !origin_trusted(policy, head.origins.front(), host))) {
    return error_response(403, std::string(refused));
  }
  return std::nullopt;
}

}  // namespace tavrix::app
