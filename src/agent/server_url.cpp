#include "agent/server_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

namespace tavrix::agent {

namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Labels of letters, digits, '-' and '_' joined by dots, none empty and none
// starting or ending with '-'.
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const unsigned char c : label) {
      if (!std::isalnum(c) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::expected<std::uint16_t, std::string> read_port(std::string_view text) {
  if (!is_digits(text) || text.size() > 5) {
    return std::unexpected(fmt::format("the port \"{}\" is not a number from 1 to 65535", text));
  }
  const unsigned long port = std::stoul(std::string(text));
  if (port < 1 || port > 65535) {
    return std::unexpected(fmt::format("the port \"{}\" is not a number from 1 to 65535", text));
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace

std::expected<ServerUrl, std::string> parse_server_url(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) {
    return std::unexpected("not an http:// or https:// address (write it as https://HOST:PORT)");
  }
  std::string scheme(text.substr(0, scheme_end));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        fmt::format("only http:// and https:// addresses are supported, not {}://", text.substr(0, scheme_end)));
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (!tail.empty() && tail != "/") {
    return std::unexpected("the address of the dashboard has no path, query or fragment");
  }
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("user names and passwords are not part of the address");
  }

  ServerUrl url;
  url.tls = scheme == "https";
  url.port = url.tls ? 443 : 80;
  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected("an IPv6 address is missing its closing ]");
    }
    url.host = std::string(authority.substr(1, close - 1));
    in6_addr ignored;
    if (::inet_pton(AF_INET6, url.host.c_str(), &ignored) != 1) {
      return std::unexpected(fmt::format("\"{}\" is not an IPv6 address", url.host));
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::unexpected("only a port may follow an IPv6 address");
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
      if (port_text.find(':') != std::string_view::npos) {
        return std::unexpected("an IPv6 address must be written in brackets, as in http://[::1]:8896");
      }
    }
    if (url.host.empty()) {
      return std::unexpected("the address names no host");
    }
    const bool numeric = std::ranges::all_of(url.host, [](unsigned char c) { return std::isdigit(c) || c == '.'; });
    in_addr ignored;
    if (numeric && ::inet_pton(AF_INET, url.host.c_str(), &ignored) != 1) {
      return std::unexpected(fmt::format("\"{}\" is not an IPv4 address", url.host));
    }
    if (!numeric && !is_host_name(url.host)) {
      return std::unexpected(fmt::format("\"{}\" is not a host name", url.host));
    }
  }
  if (has_port) {
    auto port = read_port(port_text);
    if (!port) return std::unexpected(port.error());
    url.port = *port;
  }
  url.text = std::string(text.substr(0, text.size() - tail.size()));
  return url;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "::1";
}

}  // namespace tavrix::agent
