#pragma once
// The route table: method and path to handler.

#include "app/handlers/handlers.hpp"
#include "app/http/http_io.hpp"
#include "app/http/http_server.hpp"
#include "app/http/sign_in.hpp"
#include "app/mesh/relay.hpp"
#include "app/scans.hpp"
#include "app/state.hpp"
#include "app/stored_documents.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>

namespace tavrix::app {

// What the routes reach besides the request.
struct Services {
  AppState& state;
  ScanQueue& scans;
  TabSettings tab;
  boost::asio::io_context& io;  // runs tavrix-cli at shutdown
  const StoredDocuments& documents;  // the page and its icon
  AgentDesk* agents = nullptr;   // set when agents may report
  JobDesk* jobs = nullptr;       // carries out plans; set when agents may report or app --execute
  StandingRoutes* routes = nullptr;  // mounts carried out that stand; set with jobs, never in demo mode
  SignInBook* sign_ins = nullptr;    // sessions of browsers on other machines; set when agents may report
  bool tls = false;                  // the port speaks TLS too: tokens need not cross the network in the clear
  RelayDesk* relays = nullptr;       // relays between agents; set with jobs when agents may report
};

// Answers one request through `reply`: its route's handler, or 404 "unknown
// endpoint: {method} {path}". Only GET, POST and DELETE /routes are routed; the evaluation
// routes exist only when the state's `dev` is set, the agent routes only when
// agents may report. Routes that need the inventory wait for the next shared
// scan; every other route answers at once.
// The request is the handler's to take from: an upload's body is moved, not copied.
void route_request(Request& request, Services& services, Reply reply);

// The routes whose bodies may be larger than the server's usual limit: an
// agent's upload of a capture, up to the capture bound.
std::span<const LargeBodyRoute> large_body_routes();

// The look at a request to a large-body route once its head passed
// check_request_head (`sender` is what that found), before its body is read:
// an upload of a capture is refused here for its query, sender or step, so
// its body is never taken in; one that may go on must be in before its step
// times out.
std::expected<HttpServer::BodyTerms, Response> check_large_body_head(const EarlyRequest& head,
                                                                    const std::optional<std::string>& sender,
                                                                    const Services& services);

// The look at a WebSocket upgrade that passed check_request_head: a relay
// leg (GET /agents/relay?host_id=H&relay_id=R with H's own token, for H's
// end of R) goes to the relay; anything else is refused.
std::expected<HttpServer::LegTaker, Response> check_upgrade(const EarlyRequest& head,
                                                            const std::optional<std::string>& sender,
                                                            Services& services);

// The look at a request before its body is read: a report without a token
// the agents may use is refused with 401 here, so its body is never taken
// in; one with a host's own token has that host as its sender.
std::expected<std::optional<std::string>, Response> check_request_head(const EarlyRequest& head,
                                                                       const Services& services);

}  // namespace tavrix::app
