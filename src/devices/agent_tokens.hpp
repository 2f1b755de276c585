#pragma once
// The tokens agents report with: the shared secret, which speaks for every
// host, and each host's own token, made from the secret, which speaks for
// that host alone. A machine given only its own token can report as no other
// host; the dashboard, holding the secret, knows every host's token.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrix::devices {

// The own token of `host_id`: HMAC-SHA256 keyed with `secret` over the host
// id's bytes, as 64 lower-case hexadecimal digits; "token of {host}: {reason}"
// when it cannot be computed.
std::expected<std::string, std::string> host_token(std::string_view secret, std::string_view host_id);

// Whom a token speaks for.
struct TokenHolder {
  std::optional<std::string> host;  // the one host; nothing for the secret, which speaks for every host
};

// Every token that a dashboard holding the secret takes.
class AgentTokens {
 public:
  // The secret and the own token of every host that may report.
  static std::expected<AgentTokens, std::string> from_secret(std::string secret);

  // Whom `token` speaks for, or nothing when it is none of these. Every
  // token is compared, each in a time that depends only on its own length,
  // so the time of a refusal tells nothing of how close a guess came.
  std::optional<TokenHolder> holder(std::string_view token) const;

 private:
  std::string secret_;
  std::vector<std::pair<std::string, std::string>> hosts_;  // host id, its own token
};

}  // namespace tavrix::devices
