#include "app/routes.hpp"

#include "app/mesh/captures.hpp"
#include "app/http/http_server.hpp"

#include <fmt/format.h>

#include <type_traits>

namespace tavrix::app {

namespace {

Response unknown_endpoint(const Request& request, std::string_view path) {
  return error_response(404, fmt::format("unknown endpoint: {} {}", request.method, path));
}

bool is_device_action_path(std::string_view path) {
  return path == "/mount" || path == "/unmount" || path == "/reset" || path == "/test" || path == "/class-override" ||
         path == "/sniff";
}

// What another machine may reach without the secret: the page and its icon,
// so that it can show its sign-in box, the health check, and the sign-in.
bool open_from_anywhere(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") {
    return path == "/" || path == "/index.html" || path == "/favicon.svg" || path == "/health" || path == "/session";
  }
  return path == "/session" && (method == "POST" || method == "DELETE");
}

// The headers of a 401 that asks for the dashboard's secret.
constexpr Header kSecretChallenge[] = {{"Content-Type", "application/json"},
                                       {"Cache-Control", "no-cache"},
                                       {"Content-Security-Policy", "frame-ancestors *"},
                                       {"WWW-Authenticate", "Bearer realm=\"tavrix-usb\""}};

Response secret_refusal() {
  Response response = error_response(401, "this dashboard needs its token from another machine");
  response.headers = kSecretChallenge;
  return response;
}

bool is_eval_result_path(std::string_view path) { return path.starts_with("/eval/") && path.ends_with("/result"); }

// Answers with `step` run against the inventory of the next scan; a step
// that throws is answered 500 like a handler that throws at once.
template <class Step>
void after_scan(Services& services, const Reply& reply, Step step) {
  services.scans.wait_for_next([&state = services.state, reply, step = std::move(step)](const Inventory& inventory) {
    try {
      if constexpr (std::is_invocable_v<Step, AppState&, const Inventory&>) {
        reply(step(state, inventory));
      } else {
        reply(step(state, inventory.document));
      }
    } catch (const std::exception& e) {
      reply(error_response(500, fmt::format("internal error: {}", e.what())));
    }
  });
}

// A device action: its body is checked at once, the device after the scan.
template <class Apply>
void device_action(const Request& request, Services& services, const Reply& reply, bool needs_target, Apply apply,
                   std::string_view op = {}) {
  auto action = read_action(request, needs_target, op);
  if (!action) {
    return reply(std::move(action.error()));
  }
  after_scan(services, reply, [action = std::move(*action), apply](AppState& state, const Json& inventory) {
    return apply(action, state, inventory);
  });
}

// A mount or unmount that the job desk may carry out.
template <class Handle>
auto carried(Services& services, Handle handle) {
  return [jobs = services.jobs, routes = services.routes, handle](const ActionRequest& action, AppState& state,
                                                                  const Json& inventory) {
    return handle(action, state, inventory, jobs, routes);
  };
}

// The device operation `op` as an action, which the job desk may carry out.
auto device_op(Services& services, const char* op) {
  return [jobs = services.jobs, op](const ActionRequest& action, AppState& state, const Json& inventory) {
    return handle_device_op(action, state, inventory, op, jobs);
  };
}

}  // namespace

std::span<const LargeBodyRoute> large_body_routes() {
  static constexpr LargeBodyRoute kRoutes[] = {{"POST", "/agents/capture", kCaptureLargest}};
  return kRoutes;
}

std::expected<HttpServer::BodyTerms, Response> check_large_body_head(const EarlyRequest& head,
                                                                    const std::optional<std::string>& sender,
                                                                    const Services& services) {
  if (head.method == "POST" && head.path() == "/agents/capture" && services.jobs) {
    auto until = check_capture_head(head.target, sender, *services.jobs);
    if (!until) return std::unexpected(std::move(until.error()));
    return HttpServer::BodyTerms{*until};
  }
  return HttpServer::BodyTerms{};
}

void route_request(Request& request, Services& services, Reply reply) {
  AppState& state = services.state;
  const std::string_view path = request.path();
  if (request.method == "GET") {
    if (path == "/" || path == "/index.html") return reply(handle_page(request, services.documents));
    if (path == "/favicon.svg") return reply(handle_icon(request, services.documents));
    if (path == "/health") return after_scan(services, reply, handle_health);
    if (path == "/state") return after_scan(services, reply, handle_state);
    if (path == "/console") return reply(handle_console_get(state));
    if (path == "/eval/pending" && state.dev) return reply(handle_eval_pending(state));
    if (path == "/agents" && services.agents) return reply(handle_agents_get(state, services.jobs));
    if (path == "/routes") return reply(handle_routes_get(services.routes));
    if (path == "/relays") {
      return reply(json_response(200, services.relays ? services.relays->listing() : Json{{"relays", Json::array()}}));
    }
    if (path == "/session") return reply(handle_session_get(request, services.sign_ins));
    if (path == "/log") return reply(handle_log(request, state, services.jobs));
    if (capture_id_of(path)) return reply(handle_capture_get(request, state));
    if (path == "/agents/whoami" && services.agents) return reply(handle_agent_whoami(request));
    if (path == "/agents/work" && services.agents && services.jobs) {
      return handle_agent_work(request, *services.jobs, std::move(reply));
    }
  } else if (request.method == "POST") {
    if (path == "/refresh") return after_scan(services, reply, handle_refresh);
    if (path == "/mount") return device_action(request, services, reply, true, carried(services, handle_mount));
    if (path == "/unmount") {
      return device_action(request, services, reply, false, carried(services, handle_unmount));
    }
    if (path == "/reset") return device_action(request, services, reply, false, device_op(services, "reset"), "reset");
    if (path == "/test") return device_action(request, services, reply, false, device_op(services, "test"), "test");
    if (path == "/class-override") {
      return device_action(request, services, reply, false, device_op(services, "class_override"), "class_override");
    }
    if (path == "/sniff") return device_action(request, services, reply, false, device_op(services, "sniff"), "sniff");
    if (path == "/console") return reply(handle_console_post(request, state));
    if (path == "/eval" && state.dev) return reply(handle_eval_post(request, state));
    if (is_eval_result_path(path) && state.dev) return reply(handle_eval_result(request, state));
    if (path == "/agents/report" && services.agents) return reply(handle_agent_report(request, *services.agents));
    if (path == "/agents/outcome" && services.agents && services.jobs) {
      return reply(handle_agent_outcome(request, *services.jobs));
    }
    if (path == "/agents/capture" && services.agents && services.jobs) {
      return reply(handle_agent_capture(request, *services.jobs));
    }
    if (path == "/shutdown") return handle_shutdown(services.tab, services.io, std::move(reply));
    if (path == "/session" && services.agents && services.sign_ins) {
      return handle_session_post(request, *services.agents, *services.sign_ins, services.io, std::move(reply));
    }
  } else if (request.method == "DELETE") {
    if (path == "/routes") return reply(handle_routes_delete(request, services.routes));
    if (path == "/session" && services.sign_ins) return reply(handle_session_delete(request, *services.sign_ins));
  }
  reply(unknown_endpoint(request, path));
}

std::expected<HttpServer::LegTaker, Response> check_upgrade(const EarlyRequest& head,
                                                            const std::optional<std::string>& sender,
                                                            Services& services) {
  if (head.method != "GET" || head.path() != "/agents/relay" || !services.relays) {
    return std::unexpected(error_response(404, fmt::format("unknown endpoint: {} {}", head.method, head.path())));
  }
  const auto host = query_value(head.target, "host_id");
  const auto relay = query_value(head.target, "relay_id");
  if (!host || !relay || host->empty() || relay->empty()) {
    return std::unexpected(error_response(400, "give ?host_id= and &relay_id="));
  }
  // A host's token speaks for that host's end alone; the secret, as for
  // reports and work, for any host's.
  if (sender && *sender != *host) return std::unexpected(agent_token_refusal(*sender, *host));
  auto end = services.relays->free_end(std::string(*relay), std::string(*host));
  if (!end) return std::unexpected(error_response(end.error().first, end.error().second));
  return [relays = services.relays, id = std::string(*relay), end = *end](std::shared_ptr<platform::ByteLeg> leg) {
    relays->take_leg(id, end, std::move(leg));
  };
}

std::expected<std::optional<std::string>, Response> check_request_head(const EarlyRequest& head,
                                                                       const Services& services) {
  const std::string_view path = head.path();
  // Once the port speaks TLS, a token from another machine comes over it or
  // not at all: whatever it is, one sent in the clear is refused unread.
  if (services.tls && !head.tls && !head.from_loopback &&
      (!head.authorization.empty() || (head.method == "POST" && path == "/session"))) {
    return std::unexpected(error_response(403, "use https://: a token must not cross the network in the clear"));
  }
  const bool agent_route = (head.method == "POST" && (path == "/agents/report" || path == "/agents/outcome" ||
                                                      path == "/agents/capture")) ||
                           (head.method == "GET" &&
                            (path == "/agents/work" || path == "/agents/relay" || path == "/agents/whoami"));
  // Without reports there is no capture route: its large body is never taken in.
  if (!services.agents && head.method == "POST" && path == "/agents/capture") {
    return std::unexpected(error_response(404, fmt::format("unknown endpoint: {} {}", head.method, path)));
  }
  if (services.agents && agent_route) {
    auto holder = services.agents->token_holder(head.authorization);
    if (!holder) {
      return std::unexpected(agent_token_refusal());
    }
    return std::move(holder->host);
  }
  // With the secret set, every other route but the page, its icon, the
  // health check and the sign-in needs the secret (or a signed-in session)
  // from another machine: reading the state, the console or a capture as much
  // as moving a device or shutting the dashboard down.
  if (services.agents && !head.from_loopback && !open_from_anywhere(head.method, path)) {
    if (services.sign_ins && services.sign_ins->signed_in(head.cookies, SignInBook::Clock::now())) {
      return std::nullopt;
    }
    const auto holder = services.agents->token_holder(head.authorization);
    if (!holder) return std::unexpected(secret_refusal());
    if (holder->host) {
      return std::unexpected(error_response(403, "this needs the dashboard's secret (not a host's token)"));
    }
    return std::nullopt;
  }
  // While actions really move devices, another machine must prove it may
  // move them with the secret itself (a host's own token speaks for its
  // reports alone); reading stays open to all.
  if (!head.from_loopback && head.method == "POST" && is_device_action_path(path) && services.jobs &&
      services.jobs->any_executes()) {
    const auto holder =
        services.agents ? services.agents->token_holder(head.authorization) : std::optional<devices::TokenHolder>();
    if (!holder || holder->host) {
      return std::unexpected(error_response(
          403, "device actions from another machine need the agent token while agents carry them out"));
    }
  }
  return std::nullopt;
}

}  // namespace tavrix::app
