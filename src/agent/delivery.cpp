#include "agent/delivery.hpp"

#include "platform/console.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrix::agent {

namespace {

// The answer's `error` member when the body is a JSON object that has one as
// a string, with its control characters escaped: the agent prints it.
std::string error_text(const std::string& body) {
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_object()) {
    if (auto it = value.find("error"); it != value.end() && it->is_string()) {
      return platform::escape_controls(it->get<std::string>());
    }
  }
  return "";
}

std::string with_error(unsigned status, const std::string& body) {
  const std::string error = error_text(body);
  return error.empty() ? fmt::format("{}", status) : fmt::format("{}: {}", status, error);
}

}  // namespace

std::optional<std::string> trust_refusal(const std::expected<platform::HttpAnswer, std::string>& answer,
                                         const ServerUrl& server) {
  if (answer) return std::nullopt;
  if (auto shown = platform::shown_key(answer.error())) {
    return fmt::format("the dashboard at {} shows key {}, not the pinned {}", server.text, *shown, server.pin);
  }
  if (auto why = platform::untrust_reason(answer.error())) {
    return fmt::format("the dashboard at {} has a certificate this machine does not trust ({}); give its pin with "
                       "TAVRIX_USB_SERVER_PIN (tavrix-usb tls-pin on the dashboard's machine prints it)",
                       server.text, *why);
  }
  return std::nullopt;
}

std::string token_refusal_text(const std::string& body) {
  const std::string whose = error_text(body);
  return whose.starts_with("the token is ") ? "the dashboard refused the agent token: " + whose
                                            : "the dashboard refused the agent token";
}

Delivery read_delivery(const std::expected<platform::HttpAnswer, std::string>& answer, const ServerUrl& server) {
  using Kind = Delivery::Kind;
  // Never retried: the agent must not go on talking to an impostor.
  if (auto refusal = trust_refusal(answer, server)) return {Kind::refused, std::move(*refusal)};
  if (!answer) {
    return {Kind::unreachable, answer.error()};
  }
  const unsigned status = answer->status;
  if (status >= 200 && status < 300) {
    return {Kind::accepted, ""};
  }
  if (status == 401) {
    return {Kind::refused, token_refusal_text(answer->body)};
  }
  if (status == 404) {
    return {Kind::refused, fmt::format("the dashboard at {} takes no agent reports (404 for POST /agents/report): "
                                       "start it with TAVRIX_USB_AGENT_TOKEN set",
                                       server.text)};
  }
  if (status == 400) {
    return {Kind::refused, fmt::format("the dashboard rejected the report: {}", error_text(answer->body))};
  }
  // The dashboard, or a proxy in front of it, asks for the report again later.
  if (status == 408 || status == 429) {
    const std::string error = error_text(answer->body);
    const char* name = status == 408 ? "Request Timeout" : "Too Many Requests";
    return {Kind::unreachable, error.empty() ? fmt::format("it answered {} {}", status, name)
                                             : fmt::format("it answered {} {}: {}", status, name, error)};
  }
  // A proxy or tunnel in front of a dashboard that is down answers 502 to 504.
  if (status >= 500) {
    return {Kind::unreachable, fmt::format("it answered {}", with_error(status, answer->body))};
  }
  return {Kind::refused, fmt::format("the dashboard at {} answered {}", server.text, with_error(status, answer->body))};
}

bool handed_out_before_start(const std::expected<platform::HttpAnswer, std::string>& answer) {
  // The dashboard's other 409, "step s9 already ended", names the step.
  return answer && answer->status == 409 && error_text(answer->body).starts_with("unknown step");
}

std::string handed_out_before_start_text(std::string_view step_id, std::string_view status) {
  return fmt::format("step {} ({}) was handed out before this dashboard started; its outcome is dropped", step_id,
                     status);
}

Delivery read_outcome_delivery(const std::expected<platform::HttpAnswer, std::string>& answer,
                               std::string_view step_id, std::string_view outcome_status) {
  using Kind = Delivery::Kind;
  if (!answer) return {Kind::unreachable, answer.error()};
  const unsigned status = answer->status;
  if (status >= 200 && status < 300) return {Kind::accepted, ""};
  if (status == 401) return {Kind::refused, token_refusal_text(answer->body)};
  if (status == 400) {
    return {Kind::refused, fmt::format("the dashboard rejected the outcome of step {}: {}", step_id,
                                       error_text(answer->body))};
  }
  // The step ran: while the dashboard is away or busy its outcome is kept
  // and sent again until the dashboard has it.
  if (status == 408 || status == 429 || status >= 500) {
    return {Kind::unreachable, fmt::format("it answered {}", with_error(status, answer->body))};
  }
  if (handed_out_before_start(answer)) {
    return {Kind::dropped, handed_out_before_start_text(step_id, outcome_status)};
  }
  // A dashboard that answered anything else would answer the same outcome
  // the same way again: kept, it would hold back every outcome and report after it.
  return {Kind::dropped, fmt::format("the dashboard dropped the outcome of step {} ({})", step_id,
                                     with_error(status, answer->body))};
}

std::expected<std::string, std::string> read_capture_answer(
    const std::expected<platform::HttpAnswer, std::string>& answer) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    return std::unexpected("the dashboard answered " + with_error(answer->status, answer->body));
  }
  const nlohmann::json body = nlohmann::json::parse(answer->body, nullptr, false);
  const auto path = body.is_object() ? body.find("path") : body.end();
  // The path goes into the step's output and the page's link: only a plain one.
  constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-";
  const std::string text = path != body.end() && path->is_string() ? path->get<std::string>() : "";
  if (!text.starts_with("/captures/") || text.size() > 100 || text.find_first_not_of(kPlain) != std::string::npos) {
    return std::unexpected("the dashboard answered 200 without the capture's path");
  }
  return text;
}

// What an upload and the outcome after it take at most, besides the wait.
constexpr std::chrono::seconds kUploadMargin{5};

std::optional<std::chrono::seconds> capture_retry(const std::expected<platform::HttpAnswer, std::string>& answer,
                                                  int tries, std::chrono::steady_clock::duration left) {
  if (!answer || answer->status != 503 || !answer->retry_after || tries >= kCaptureTries) return std::nullopt;
  if (*answer->retry_after + kUploadMargin >= left) return std::nullopt;
  return *answer->retry_after;
}

}  // namespace tavrix::agent
