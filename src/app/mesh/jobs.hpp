#pragma once
// Plans carried out: each step handed to the agent of its host (or run here
// for this container with app --execute), one after the other as " && " and
// " ; " say, with time limits, the outcome written into the action log entry
// and the device's earlier mount state brought back when the plan fails.

#include "app/http/http_io.hpp"
#include "app/mesh/mesh_state.hpp"
#include "devices/steps.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tavrix::app {

class RelayDesk;

// Runs one step on this machine and later calls back once with its outcome.
using StepExecutor = std::function<void(const devices::Step& step, std::function<void(devices::StepOutcome)> done)>;

// What a job does to the device's place in the mesh.
enum class JobKind {
  moves_device,      // a mount or unmount: its mount state is pinned while it runs, restored when it fails
  device_operation,  // reset, test, class override, sniff: the mount state is left alone
};

// What a carried-out action is about.
struct JobSubject {
  std::string device_id;
  std::string op;                           // mount, unmount, reset, test, class_override, sniff
  std::string source_host;                  // whose agent reports the device
  std::optional<std::string> pinned;        // the mount state shown while the steps run
  std::optional<std::string> carried_to;    // where the device goes (a mount's target)
  JobKind kind = JobKind::moves_device;
  // An unmount of a device that was shared before its mount: the unbind is
  // skipped, so the share the user made stays.
  bool keep_share = false;
};

// A device with a carried-out action under way.
struct BusyDevice {
  std::string op;
  std::chrono::steady_clock::time_point since;
};

// How a job ended, as the routes hear of it.
struct JobEnd {
  std::uint64_t number = 0;  // of its log entry
  bool done = false;
  // Its bind found the device shared already (by the user, before this mount).
  bool found_shared = false;
};

// The answer to POST /agents/outcome.
struct OutcomeTaken {
  unsigned status = 200;  // 200, 404 unknown step, 409 already ended
  std::string error;
};

// The answer to POST /agents/capture.
struct CaptureTaken {
  // 200; 404 unknown step (or not a sniff of that host); 409 a step of an
  // earlier run, one that already ended, or one that has its capture already
  unsigned status = 200;
  std::string error;
  std::string id;         // the capture's id when stored
};

// Whether a capture for a step would be taken now, asked before its bytes are read.
struct CaptureRoom {
  unsigned status = 200;  // as CaptureTaken's
  std::string error;
  std::chrono::steady_clock::time_point until;  // with 200: when the step times out, and its capture is too late
};

class JobDesk {
 public:
  // `local` runs this container's steps; empty when the dashboard carries
  // out none of its own.
  JobDesk(boost::asio::io_context& io, MeshState& state, StepExecutor local);
  ~JobDesk();
  JobDesk(const JobDesk&) = delete;
  JobDesk& operator=(const JobDesk&) = delete;

  // True when the steps of `host_id` can be carried out now.
  bool host_executes(const std::string& host_id) const;
  // True when any host carries out work: this container, or an executing agent online.
  bool any_executes() const;

  // The action of `device_id` under way, from its start until its outcome is in.
  std::optional<BusyDevice> busy(const std::string& device_id) const;

  // A fresh id for a carried-out action's log entry. Ids start from the wall
  // clock in microseconds, so none repeats one of an earlier run.
  std::uint64_t next_entry_id();
  // True when this run made entry id `id`; false for one of an earlier run.
  bool made_entry_id(std::uint64_t id) const;

  // The log entry of an action whose plan is `steps`: the usual members plus
  // outcome "running" and every step "waiting".
  static Json running_entry(Json entry, const std::vector<devices::Step>& steps);

  // Carries out `steps` for the log entry pushed as number `log_number`,
  // which running_entry made. Sets the carried mount at once; the steps
  // start on a later turn of the loop, after the action's answer. When a
  // host of the plan cannot carry out its steps nothing runs and the outcome
  // is failed.
  void start(JobSubject subject, std::vector<devices::Step> steps, std::uint64_t log_number);

  // GET /agents/work for `host_id`: answered with the steps waiting for it
  // at once, or when one arrives, or empty after `wait` (at most 20 s).
  // `relay_tunnel` is the agent's choice of how its devices reach machines
  // that cannot reach it: through the dashboard's relay, or (false) its
  // desktop program's tunnel.
  void wait_for_work(const std::string& host_id, std::chrono::seconds wait, Reply reply, bool relay_tunnel = true);

  // Carries the attach after a tunnel step through a relay of `relays`
  // (unless the source's agent chose its desktop tunnel), and a detach
  // through the relay's own port, closing it. Without this, no relays.
  void use_relays(RelayDesk* relays);

  // Hands `host`'s agent a work item that is no step of a plan (a relay's
  // source end), with its next poll.
  void hand_item(const std::string& host, Json item);

  // The longest a poll for work is held open.
  static constexpr std::chrono::seconds kLongestPoll{20};

  // Called each time a job ends, after its log entry is written.
  using FinishedListener = std::function<void(const JobEnd& end)>;
  void on_finished(FinishedListener listener);

  // POST /agents/outcome of `host_id`'s step `step_id`.
  OutcomeTaken take_outcome(const std::string& host_id, std::string_view step_id, devices::StepOutcome outcome);

  // POST /agents/capture: `pcap` kept as the capture of `host_id`'s running
  // usb_sniff step `step_id`, whose log entry step then links to it. A step
  // takes one capture: later ones are refused.
  CaptureTaken take_capture(const std::string& host_id, std::string_view step_id, std::string pcap);

  // What take_capture would answer for `host_id`'s step `step_id` now, without a capture.
  CaptureRoom capture_room(const std::string& host_id, std::string_view step_id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// POST /agents/outcome's body read: host_id, step_id and the outcome; the
// first fault as "{member}: {reason}".
struct OutcomeReport {
  std::string host_id;
  std::string step_id;
  devices::StepOutcome outcome;
};
std::expected<OutcomeReport, std::string> read_outcome(const Json& body);

}  // namespace tavrix::app
