#include "app/mesh/agents.hpp"
#include "cli/handlers.hpp"
#include "devices/agent_tokens.hpp"
#include "devices/reports.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tavrix::cli {

Outcome run_agent_token(const AgentTokenArgs& args) {
  // The secret is held to the rules the dashboard holds it to: a token made
  // from one it would refuse to start with could never be used.
  auto secret = app::agent_token_from_environment();
  if (!secret) {
    return std::unexpected(secret.error());
  }
  if (!*secret) {
    return std::unexpected(fmt::format("{} is not set: a host's token is made from the secret the dashboard is "
                                       "started with, which that variable holds",
                                       devices::kAgentTokenVariable));
  }
  auto token = devices::host_token(**secret, args.host_id);
  if (!token) {
    return std::unexpected(token.error());
  }
  *token += '\n';
  std::fwrite(token->data(), 1, token->size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace tavrix::cli
