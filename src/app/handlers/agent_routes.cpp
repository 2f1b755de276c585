#include "app/handlers/handlers.hpp"

#include "devices/reports.hpp"

namespace tavrix::app {

namespace {

// The JSON headers and the challenge a 401 must carry.
constexpr Header kChallengeHeaders[] = {{"Content-Type", "application/json"},
                                        {"Cache-Control", "no-cache"},
                                        {"Content-Security-Policy", "frame-ancestors *"},
                                        {"WWW-Authenticate", "Bearer"}};

}  // namespace

Response agent_token_refusal() {
  Response response = error_response(401, "agent token missing or wrong");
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
    return agent_token_refusal();
  }
  Json answer{{"devices", report->devices.size()}, {"host_id", report->host_id}, {"ok", true}};
  agents.take(std::move(*report));
  return json_response(200, answer);
}

Response handle_agents_get(AppState& state) {
  return json_response(200, state.agents.with([](const AgentBook& book) { return agents_document(book); }));
}

}  // namespace tavrix::app
