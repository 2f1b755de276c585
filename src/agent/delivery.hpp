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
// "the dashboard refused the agent token", and when the dashboard said whose
// token it is (another host's), ": the token is {that host}'s, not {host}'s".
std::string token_refusal_text(const std::string& body);

Delivery read_delivery(const std::expected<platform::HttpAnswer, std::string>& answer, const ServerUrl& server);

// The ERROR text for a dashboard that is not the one the agent may talk to:
// it shows another key than the pinned one, or (unpinned) a certificate this
// machine does not trust. Nothing for any other answer or failure.
std::optional<std::string> trust_refusal(const std::expected<platform::HttpAnswer, std::string>& answer,
                                         const ServerUrl& server);

// Reads the answer to POST /agents/outcome for step `step_id`, whose outcome
// has `status` ("done", "skipped" or "failed"): a refused token or a rejected
// body refuse; no answer, 408, 429 and 5xx (a dashboard away or busy) are
// tried again; any other answer drops it, since the same outcome would get
// the same answer again: 404 (a step the dashboard does not know), 409 (one
// that ended already, or one handed out before the dashboard restarted).
Delivery read_outcome_delivery(const std::expected<platform::HttpAnswer, std::string>& answer,
                               std::string_view step_id, std::string_view status);

// Whether the answer to an outcome or capture of a step is the 409 "unknown
// step" of a dashboard that started after it handed out the step: it takes
// nothing more of that step.
bool handed_out_before_start(const std::expected<platform::HttpAnswer, std::string>& answer);

// The one WARN line for an outcome dropped that way: "step s17-4 (done) was
// handed out before this dashboard started; its outcome is dropped".
std::string handed_out_before_start_text(std::string_view step_id, std::string_view status);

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
