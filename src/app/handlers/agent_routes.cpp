#include "app/mesh/captures.hpp"
#include "app/handlers/handlers.hpp"

#include "devices/reports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace tavrix::app {

namespace {

// The JSON headers and the challenge a 401 must carry.
constexpr Header kChallengeHeaders[] = {{"Content-Type", "application/json"},
                                        {"Cache-Control", "no-cache"},
                                        {"Content-Security-Policy", "frame-ancestors *"},
                                        {"WWW-Authenticate", "Bearer"}};

}  // namespace

Response agent_token_refusal(std::string_view holder, std::string_view host) {
  Response response = error_response(401, holder.empty() || host.empty()
                                              ? std::string("agent token missing or wrong")
                                              : fmt::format("the token is {}'s, not {}'s", holder, host));
  response.headers = kChallengeHeaders;
  return response;
}

Response handle_agent_report(const Request& request, AgentDesk& agents) {
  auto body = read_json_body(request);
  if (!body) {
    return error_response(400, body.error());
  }
  auto report = devices::read_report(*body);
  if (!report) {
    return error_response(400, report.error());
  }
  // A host's own token speaks for that host alone; the head could not tell
  // which host the body would name.
  if (request.sender && *request.sender != report->host_id) {
    return agent_token_refusal(*request.sender, report->host_id);
  }
  Json answer{{"devices", report->devices.size()}, {"host_id", report->host_id}, {"ok", true}};
  agents.take(std::move(*report));
  return json_response(200, answer);
}

namespace {

bool may_report(std::string_view host) {
  const auto hosts = devices::reporting_host_ids();
  return std::find(hosts.begin(), hosts.end(), host) != hosts.end();
}

}  // namespace

Response handle_agent_whoami(const Request& request) {
  const auto host = query_value(request.target, "host_id");
  if (!host || !may_report(*host)) {
    return error_response(400, "host_id: give ?host_id= one of the hosts that may report");
  }
  if (request.sender && *request.sender != *host) {
    return agent_token_refusal(*request.sender, *host);
  }
  return json_response(200, Json{{"host_id", std::string(*host)}});
}

void handle_agent_work(const Request& request, JobDesk& jobs, Reply reply) {
  const auto host = query_value(request.target, "host_id");
  if (!host || !may_report(*host)) {
    return reply(error_response(400, "host_id: give ?host_id= one of the hosts that may report"));
  }
  // wait=N (0 to 20 seconds) holds the poll open that long at most; scripts
  // and tests that only look pass 0.
  std::chrono::seconds wait = JobDesk::kLongestPoll;
  if (const auto given = query_value(request.target, "wait")) {
    const std::string text(*given);
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) > JobDesk::kLongestPoll.count()) {
      return reply(error_response(400, "wait: give a number of seconds from 0 to 20"));
    }
    wait = std::chrono::seconds(std::stoi(text));
  }
  // How the agent's devices reach machines that cannot reach it.
  const auto tunnel = query_value(request.target, "tunnel");
  if (tunnel && *tunnel != "relay" && *tunnel != "tavrix-desktop") {
    return reply(error_response(400, "tunnel: give relay or tavrix-desktop"));
  }
  // An agent takes work for its own host alone.
  if (request.sender && *request.sender != *host) {
    return reply(agent_token_refusal(*request.sender, *host));
  }
  jobs.wait_for_work(std::string(*host), wait, std::move(reply), !tunnel || *tunnel == "relay");
}

Response handle_agent_outcome(const Request& request, JobDesk& jobs) {
  auto body = read_json_body(request);
  if (!body) {
    return error_response(400, body.error());
  }
  auto outcome = read_outcome(*body);
  if (!outcome) {
    return error_response(400, outcome.error());
  }
  if (request.sender && *request.sender != outcome->host_id) {
    return agent_token_refusal(*request.sender, outcome->host_id);
  }
  const OutcomeTaken taken = jobs.take_outcome(outcome->host_id, outcome->step_id, std::move(outcome->outcome));
  if (taken.status != 200) {
    return error_response(taken.status, taken.error);
  }
  return json_response(200, Json{{"ok", true}});
}

namespace {

struct CaptureTarget {
  std::string host;
  std::string_view step;
};

// The host and step an upload names, or the refusal of its query or of a
// token that speaks for another host.
std::expected<CaptureTarget, Response> capture_target(std::string_view target,
                                                      const std::optional<std::string>& sender) {
  const auto host = query_value(target, "host_id");
  if (!host || !may_report(*host)) {
    return std::unexpected(error_response(400, "host_id: give ?host_id= one of the hosts that may report"));
  }
  const auto step = query_value(target, "step_id");
  if (!step || step->empty()) {
    return std::unexpected(
        error_response(400, "step_id: give ?step_id= the sniffing step the capture belongs to"));
  }
  if (sender && *sender != *host) {
    return std::unexpected(agent_token_refusal(*sender, *host));
  }
  return CaptureTarget{std::string(*host), *step};
}

}  // namespace

std::expected<std::chrono::steady_clock::time_point, Response> check_capture_head(
    std::string_view target, const std::optional<std::string>& sender, const JobDesk& jobs) {
  auto named = capture_target(target, sender);
  if (!named) {
    return std::unexpected(std::move(named.error()));
  }
  CaptureRoom room = jobs.capture_room(named->host, named->step);
  if (room.status != 200) {
    return std::unexpected(error_response(room.status, room.error));
  }
  return room.until;
}

Response handle_agent_capture(Request& request, JobDesk& jobs) {
  auto named = capture_target(request.target, request.sender);
  if (!named) {
    return std::move(named.error());
  }
  if (!looks_like_pcap(request.body)) {
    return error_response(400, "capture: not a pcap file (too short, or no pcap magic number)");
  }
  // 16 MiB copied into fresh memory would hold the loop up for tens of ms.
  CaptureTaken taken = jobs.take_capture(named->host, named->step, std::move(request.body));
  if (taken.status != 200) {
    return error_response(taken.status, taken.error);
  }
  return json_response(200, Json{{"id", taken.id}, {"path", capture_path(taken.id)}});
}

Response handle_agents_get(AppState& state, const JobDesk* jobs) {
  const bool own_executes = jobs != nullptr && jobs->host_executes("this-container");
  return json_response(200, state.agents.with([&](const AgentBook& book) { return agents_document(book, own_executes); }));
}

}  // namespace tavrix::app
