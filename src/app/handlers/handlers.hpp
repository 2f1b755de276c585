#pragma once
// The handlers behind the route table. Each takes one request and the shared
// state (and, where it needs one, an inventory built from a scan that started
// after the request arrived) and returns the complete answer; none throws.

#include "app/mesh/agents.hpp"
#include "app/http/http_io.hpp"
#include "app/http/sign_in.hpp"
#include "app/mesh/jobs.hpp"
#include "app/scans.hpp"
#include "app/state.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace tavrix::app {

class StandingRoutes;
class StoredDocuments;

// What the shutdown handler needs to know about the workspace tab.
struct TabSettings {
  bool no_tab = false;
  std::string tab_name;
};

// GET / and /index.html: the stored page, compressed with gzip when the
// request's Accept-Encoding takes it. GET /favicon.svg: the stored icon.
// Either is 304 without a body when If-None-Match lists its tag; the bytes
// are never copied.
Response handle_page(const Request& request, const StoredDocuments& documents);
Response handle_icon(const Request& request, const StoredDocuments& documents);

// GET /state: the inventory plus actions (20 newest first), dev and state_ts.
Response handle_state(AppState& state, const Inventory& inventory);
// GET /health: demo, device count, ok, version.
Response handle_health(AppState& state, const Json& inventory);
// POST /refresh: moves state_ts and answers the bare inventory document.
Response handle_refresh(AppState& state, const Json& inventory);

// What a device action names, read from its body before any scan.
struct ActionRequest {
  std::string device_id;
  std::string target_id;              // mount only
  std::string device_class = "hid";   // class_override only: hid, storage or serial
  std::optional<int> seconds;         // sniff only: 1 to 60, the plan's own when not given
  bool by_route = false;              // a standing route attaches its device again
};

// The body of a device action: readable JSON with a device_id string (and a
// target_id string when `needs_target`; for the operation `op` class_override
// an optional class of the three, for sniff optional whole seconds 1 to 60),
// else the 400 answer.
std::expected<ActionRequest, Response> read_action(const Request& request, bool needs_target,
                                                   std::string_view op = {});

// POST /mount and /unmount: checked against the inventory, applied to the
// mount overrides, logged as "applied". When a host of the plan carries out
// work, `jobs` carries the plan out after the answer and the entry follows it;
// `routes` learns of every mount and unmount, so a mount carried out stands.
Response handle_mount(const ActionRequest& action, AppState& state, const Json& inventory, JobDesk* jobs = nullptr,
                      StandingRoutes* routes = nullptr);
Response handle_unmount(const ActionRequest& action, AppState& state, const Json& inventory, JobDesk* jobs = nullptr,
                        StandingRoutes* routes = nullptr);
// POST /reset, /test, /class-override, /sniff with the operation name `op`
// (reset, test, class_override, sniff): checked, planned, logged as "queued".
// When the host the device is mounted on carries out work, `jobs` carries
// the plan out after the answer and the entry (still "queued") follows it.
Response handle_device_op(const ActionRequest& action, AppState& state, const Json& inventory, const char* op,
                          JobDesk* jobs = nullptr);

// POST /console stores the body (500 newest kept); GET /console lists them.
Response handle_console_post(const Request& request, AppState& state);
Response handle_console_get(AppState& state);

// The evaluation hand-over point, served only with --dev.
Response handle_eval_post(const Request& request, AppState& state);
Response handle_eval_pending(AppState& state);
Response handle_eval_result(const Request& request, AppState& state);

// POST /agents/report, its token already checked: the body checked whole,
// stored when every rule holds and a host's own token (the request's sender)
// names the host reported, answered at once.
Response handle_agent_report(const Request& request, AgentDesk& agents);
// GET /agents/work?host_id=H, its token already checked: the steps for H, now or later.
void handle_agent_work(const Request& request, JobDesk& jobs, Reply reply);
// POST /agents/outcome, its token already checked.
Response handle_agent_outcome(const Request& request, JobDesk& jobs);
// GET /routes: the routes that stand, oldest first; none without `routes`.
Response handle_routes_get(const StandingRoutes* routes);
// DELETE /routes?device_id=ID: 200 {"ended":ID}, or 404 when ID has no route.
Response handle_routes_delete(const Request& request, StandingRoutes* routes);
// GET /log: {"actions":[...]}, the whole action log newest first. GET
// /log?entry_id=N: that entry alone; 404 once it has left the log, or for an
// id this dashboard never made (it was made before a restart).
Response handle_log(const Request& request, AppState& state, const JobDesk* jobs);
// POST /agents/capture?host_id=H&step_id=S, its token already checked: the
// body, a pcap file, kept as the capture of H's running sniffing step S.
// The body is moved into the store.
Response handle_agent_capture(Request& request, JobDesk& jobs);
// The same request judged by its head alone, before a byte of the body is
// read: the refusal handle_agent_capture would give for its query, sender or
// step, or the time the step times out (a capture after it is too late).
std::expected<std::chrono::steady_clock::time_point, Response> check_capture_head(
    std::string_view target, const std::optional<std::string>& sender, const JobDesk& jobs);
// GET /captures/{id}.pcap: a kept capture as a download; 404 once it is gone.
Response handle_capture_get(const Request& request, AppState& state);
// GET /agents: every host that may report, with its newest report's figures.
Response handle_agents_get(AppState& state, const JobDesk* jobs);
// GET /agents/whoami?host_id=H, its token already checked: 200 {"host_id":H}
// when the token speaks for H (its own, or the secret), the refusal a report
// for H would get otherwise. Keeps nothing and hands out nothing.
Response handle_agent_whoami(const Request& request);
// 401 "agent token missing or wrong" with WWW-Authenticate: Bearer; for a
// host's own token used for another host, "the token is {holder}'s, not {host}'s".
Response agent_token_refusal(std::string_view holder = {}, std::string_view host = {});

// POST /session {"token":"..."}: the dashboard's secret opens a session
// (204 and its cookie); anything else answers 401 after a pause of 1 s; an
// address that sent too many wrong tokens this minute gets 429 at once.
void handle_session_post(const Request& request, AgentDesk& agents, SignInBook& sign_ins,
                         boost::asio::io_context& io, Reply reply);
// GET /session: {"signed_in":B}, whether the caller carries an open session
// (always false without a secret, where nobody signs in).
Response handle_session_get(const Request& request, SignInBook* sign_ins);
// DELETE /session: forgets the caller's session and clears its cookie (204).
Response handle_session_delete(const Request& request, SignInBook& sign_ins);

// POST /shutdown: removes the tab (unless no_tab) through tavrix-cli run on
// `io`, then answers; the server exits once the answer is written.
void handle_shutdown(const TabSettings& tab, boost::asio::io_context& io, Reply reply);

}  // namespace tavrix::app
