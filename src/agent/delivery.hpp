#pragma once
// What the dashboard's answer to one report, outcome or capture means for the agent.

#include "agent/server_url.hpp"
#include "platform/http_client.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::agent {

struct Delivery {
  enum class Kind {
    accepted,     // stored by the dashboard
    unreachable,  // no answer, or a failure the dashboard may get over: try again later
    refused,      // the dashboard will not take this agent's reports: give up
    dropped,      // the dashboard no longer wants this one (an outcome of a step it forgot): go on without it
  };
  Kind kind = Kind::accepted;
  std::string reason;  // why, for unreachable and refused: the text of the WARN or ERROR line
};

// Reads the answer (or the failure to get one) to POST /agents/report at `server`.
Delivery read_delivery(const std::expected<platform::HttpAnswer, std::string>& answer, const ServerUrl& server);

// Reads the answer to POST /agents/outcome for step `step_id`: 404 (a step
// the dashboard does not know) and 409 (one that ended already) drop it, a
// refused token or a rejected body refuse, and anything else but success is
// tried again.
Delivery read_outcome_delivery(const std::expected<platform::HttpAnswer, std::string>& answer,
                               std::string_view step_id);

// Reads the answer to POST /agents/capture: where the dashboard keeps the
// capture ("/captures/c1-1.pcap"), or why it has none: the failure to reach
// it, or "the dashboard answered 409: step s9 already ended".
std::expected<std::string, std::string> read_capture_answer(
    const std::expected<platform::HttpAnswer, std::string>& answer);

// How many times a capture is sent at most.
inline constexpr int kCaptureTries = 4;

// When a capture's upload that the dashboard answered `answer` to is sent
// again: after the Retry-After of a 503 (it is reading other uploads), when
// fewer than kCaptureTries were made and the wait and another upload fit in
// `left`, the time the step has before the dashboard gives up on it.
// Nothing for any other answer.
std::optional<std::chrono::seconds> capture_retry(const std::expected<platform::HttpAnswer, std::string>& answer,
                                                  int tries, std::chrono::steady_clock::duration left);

}  // namespace tavrix::agent
