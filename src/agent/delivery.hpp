#pragma once
// What the dashboard's answer to one report means for the agent.

#include "agent/server_url.hpp"
#include "platform/http_client.hpp"

#include <expected>
#include <string>

namespace tavrix::agent {

struct Delivery {
  enum class Kind {
    accepted,     // stored by the dashboard
    unreachable,  // no answer, or a failure the dashboard may get over: try again later
    refused,      // the dashboard will not take this agent's reports: give up
  };
  Kind kind = Kind::accepted;
  std::string reason;  // why, for unreachable and refused: the text of the WARN or ERROR line
};

// Reads the answer (or the failure to get one) to POST /agents/report at `server`.
Delivery read_delivery(const std::expected<platform::HttpAnswer, std::string>& answer, const ServerUrl& server);

}  // namespace tavrix::agent
