/*
 * Checks per-host agent tokens: host_token derives a host's token as the HMAC-SHA256 of its id
 * keyed with the shared secret, in lowercase hex, and AgentTokens::from_secret builds the checker
 * whose holder() names the host that a presented token speaks for.
 */
#include "devices/agent_tokens.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrix::devices {
namespace {

constexpr const char* kSecret = "5ffe0522dba041c479870962a46a79a7b7a17abb";
// HMAC-SHA256 keyed with kSecret over "laptop", as `openssl dgst -sha256 -hmac` gives it.
constexpr const char* kLaptopToken = "3ada82f6c15f716f8efe7941743ad1b0b1fe7ecd1c84eaa3f052a54d5f55d090";

// A failed derivation fails the test with its error but still yields an empty string, so the case
// table below can be built.
std::string token_of(const std::string& host) {
  auto token = host_token(kSecret, host);
  EXPECT_TRUE(token) << token.error();
  return token.value_or("");
}

TEST(AgentTokens, AHostsTokenIsTheHmacOfItsIdKeyedWithTheSecret) {
  EXPECT_EQ(token_of("laptop"), kLaptopToken);
  // Another host, or another secret, gives another token.
  EXPECT_NE(token_of("laptop-wsl2"), kLaptopToken);
  EXPECT_NE(host_token(std::string(kSecret) + "0", "laptop").value_or(""), kLaptopToken);
}

TEST(AgentTokens, EachTokenSpeaksForItsHostAndTheSecretForEvery) {
  auto tokens = AgentTokens::from_secret(kSecret);
  ASSERT_TRUE(tokens) << tokens.error();
  const std::string laptop = kLaptopToken;
  // Whom a token speaks for, as a word.
  auto holder_of = [&](const std::string& token) -> std::string {
    // No holder means the token is refused; a holder without a host is the secret itself, which is
    // valid for every host.
    const std::optional<TokenHolder> holder = tokens->holder(token);
    return !holder ? "refused" : holder->host.value_or("every host");
  };
  const struct {
    const char* what;
    std::string token;
    std::string holder;
  } cases[] = {
      {"the secret", kSecret, "every host"},
      {"laptop's own", laptop, "laptop"},
      {"laptop-wsl2's own", token_of("laptop-wsl2"), "laptop-wsl2"},
      {"azure-vm's own", token_of("azure-vm"), "azure-vm"},
      {"azure-wsl2's own", token_of("azure-wsl2"), "azure-wsl2"},
      {"workcell-rpi-001's own", token_of("workcell-rpi-001"), "workcell-rpi-001"},
      // The dashboard's own machine reports to no one.
      {"this-container's", token_of("this-container"), "refused"},
      {"a host's, upper case", "3ADA82F6C15F716F8EFE7941743AD1B0B1FE7ECD1C84EAA3F052A54D5F55D090", "refused"},
      {"a host's, cut short", laptop.substr(0, 63), "refused"},
      {"a host's and more", laptop + "0", "refused"},
      {"a prefix of the secret", std::string(kSecret).substr(0, 20), "refused"},
      {"empty", "", "refused"},
  };
  // Only exact tokens of known hosts pass. this-container's own token, an upper-case copy, a
  // shortened or lengthened one, part of the secret and the empty string are all refused.
  for (const auto& c : cases) {
    EXPECT_EQ(holder_of(c.token), c.holder) << c.what;
  }
}

}  // namespace
}  // namespace tavrix::devices
