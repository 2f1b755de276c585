#include "devices/agent_tokens.hpp"

#include "devices/reports.hpp"
#include "platform/hmac.hpp"

#include <fmt/format.h>

namespace tavrix::devices {

namespace {

// Equal texts, in a time that depends only on the length of `expected`: a
// client timing its refusals learns nothing about how much of its guess was right.
bool equal_in_constant_time(std::string_view given, std::string_view expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : '\0';
    difference |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return difference == 0;
}

}  // namespace

std::expected<std::string, std::string> host_token(std::string_view secret, std::string_view host_id) {
  auto token = platform::hmac_sha256_hex(secret, host_id);
  if (!token) {
    return std::unexpected(fmt::format("token of {}: {}", host_id, token.error()));
  }
  return token;
}

std::expected<AgentTokens, std::string> AgentTokens::from_secret(std::string secret) {
  AgentTokens tokens;
  for (std::string& host : reporting_host_ids()) {
    auto token = host_token(secret, host);
    if (!token) {
      return std::unexpected(token.error());
    }
    tokens.hosts_.emplace_back(std::move(host), std::move(*token));
  }
  tokens.secret_ = std::move(secret);
  return tokens;
}

std::optional<TokenHolder> AgentTokens::holder(std::string_view token) const {
  // No early way out: which token matched, if any, must not show in the time.
  std::optional<TokenHolder> found;
  if (equal_in_constant_time(token, secret_)) {
    found = TokenHolder{};
  }
  for (const auto& [host, own] : hosts_) {
    if (equal_in_constant_time(token, own) && !found) {
      found = TokenHolder{host};
    }
  }
  return found;
}

}  // namespace tavrix::devices
