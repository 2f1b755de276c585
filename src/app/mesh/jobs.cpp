#include "app/mesh/jobs.hpp"

#include "app/mesh/agents.hpp"
#include "app/mesh/relay.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <chrono>
#include <deque>
#include <expected>
#include <map>
#include <set>
#include <utility>

namespace tavrix::app {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A step that no agent took within this long, or whose outcome is this late
// once taken, has failed: nobody waits for a host that went away.
constexpr auto kTakeLimit = 10s;
constexpr auto kOutcomeLimit = 30s;

// A sniff captures for its seconds before it can tell anything.
std::chrono::seconds outcome_limit(const devices::Step& step) {
  return kOutcomeLimit + std::chrono::seconds(step.op == devices::StepOp::usb_sniff ? step.seconds : 0);
}
constexpr std::size_t kOutputBytes = 4096;
constexpr std::size_t kEndedRemembered = 1000;

// `unneeded` is a step that had nothing to do (a device shared already): it
// shows as "skipped" but, unlike a step skipped after a failure, lets the
// step after " && " run.
enum class StepStatus { waiting, running, done, failed, skipped, unneeded };

bool went_well(StepStatus status) { return status == StepStatus::done || status == StepStatus::unneeded; }

const char* status_name(StepStatus status) {
  switch (status) {
    case StepStatus::waiting: return "waiting";
    case StepStatus::running: return "running";
    case StepStatus::done: return "done";
    case StepStatus::failed: return "failed";
    case StepStatus::skipped: return "skipped";
    case StepStatus::unneeded: return "skipped";
  }
  return "";
}

Json step_entry(const devices::Step& step, StepStatus status, const std::optional<int>& exit_status,
                const std::string& output) {
  return Json{{"command", step.command},
              {"exit_status", exit_status ? Json(*exit_status) : Json(nullptr)},
              {"host", step.host},
              {"output", output},
              {"status", status_name(status)}};
}

// The last 4 KiB of what a step printed, as text fit for the page: lossy
// UTF-8 (cut on a character boundary) without escape sequences.
std::string kept_output(std::string_view raw) {
  if (raw.size() > kOutputBytes) {
    raw.remove_prefix(raw.size() - kOutputBytes);
    while (!raw.empty() && (static_cast<unsigned char>(raw.front()) & 0xC0) == 0x80) raw.remove_prefix(1);
  }
  return platform::strip_ansi(platform::decode_utf8_lossy(raw));
}

struct JobStep {
  std::string id;
  devices::Step step;
  StepStatus status = StepStatus::waiting;
  std::optional<int> exit_status;
  std::string output;
  std::string capture;  // the link of what a sniff captured, once it arrived
};

struct Job {
  Job(asio::io_context& io) : timer(io) {}
  std::uint64_t number = 0;  // of its log entry, and its own
  JobSubject subject;
  std::vector<JobStep> steps;
  std::size_t current = 0;  // the step under way, or the next to start
  // What the device showed before, brought back when the plan fails.
  std::optional<std::optional<std::string>> earlier_record;
  std::optional<CarriedMount> earlier_carried;
  asio::steady_timer timer;  // the current step's time limit
};

}  // namespace

struct JobDesk::Impl {
  Impl(asio::io_context& io_context, MeshState& app_state, StepExecutor local_executor)
      : io(io_context),
        state(app_state),
        local(std::move(local_executor)),
        id_prefix(fmt::format("s{}-", platform::now_ms())),
        first_entry(now_us()),
        next_entry(first_entry) {}

  static std::uint64_t now_us() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count()));
  }

  asio::io_context& io;
  MeshState& state;
  StepExecutor local;
  // Step ids differ from those of an earlier run of the dashboard, so an
  // agent that remembers what it ran never mistakes a new step for an old one.
  const std::string id_prefix;
  std::uint64_t next_step = 1;
  const std::uint64_t first_entry;
  std::uint64_t next_entry;
  std::map<std::string, BusyDevice, std::less<>> busy;  // device id -> its action under way
  std::map<std::uint64_t, std::unique_ptr<Job>> jobs;
  std::map<std::string, std::pair<std::uint64_t, std::size_t>, std::less<>> step_index;  // id -> job, step
  // Steps of ended jobs (id, host), newest last: what arrives for them late
  // is told that they ended, not that they never were.
  std::deque<std::pair<std::string, std::string>> ended;
  std::map<std::string, std::deque<std::string>> queued;  // host -> ids waiting to be taken
  struct Waiter {
    Reply reply;
    std::unique_ptr<asio::steady_timer> timer;
  };
  std::map<std::string, Waiter> waiters;  // host -> its agent's open GET /agents/work
  std::map<std::string, std::vector<Json>> items;  // host -> work items waiting that are no plan's steps
  std::set<std::string> desktop_tunnels;           // hosts whose agents chose the desktop program's tunnel
  RelayDesk* relays = nullptr;
  FinishedListener finished;

  bool host_executes(const std::string& host) const {
    if (host == "this-container") return static_cast<bool>(local);
    return state.agents.with([&](const AgentBook& book) { return carries_out_work(book, host); });
  }

  // The log entry follows every change of the job, and state_ts with it.
  void write_entry(const Job& job, const char* outcome) {
    Json steps = Json::array();
    for (const JobStep& s : job.steps) {
      Json listed = step_entry(s.step, s.status, s.exit_status, s.output);
      if (!s.capture.empty()) listed["capture"] = s.capture;
      steps.push_back(std::move(listed));
    }
    state.actions.with([&](Ring<Json>& log) {
      if (Json* entry = log.pushed_as(job.number)) {
        (*entry)["outcome"] = outcome;
        (*entry)["steps"] = std::move(steps);
      }
      state.state_ts.set(platform::now_ms());
    });
  }

  void start(std::unique_ptr<Job> job) {
    Job& j = *job;
    const std::string& device = j.subject.device_id;
    // Only a mount or unmount pins the mount state (and remembers the one before).
    const bool moves = j.subject.kind == JobKind::moves_device;
    if (moves) state.mounts.with([&](devices::MountOverrides& mounts) {
      if (auto it = mounts.find(device); it != mounts.end()) {
        j.earlier_record = it->second;
        mounts.erase(it);
      }
    });
    if (moves) state.carried.with([&](CarriedMounts& carried) {
      std::optional<std::string> carried_to = j.subject.carried_to;
      if (auto it = carried.find(device); it != carried.end()) {
        j.earlier_carried = it->second;
        if (!carried_to) carried_to = it->second.carried_to;
      }
      carried[device] = CarriedMount{.phase = CarriedMount::Phase::running,
                                     .pinned = j.subject.pinned,
                                     .carried_to = carried_to,
                                     .source_host = j.subject.source_host,
                                     .job = j.number};
    });
    busy[device] = BusyDevice{j.subject.op, std::chrono::steady_clock::now()};
    for (JobStep& s : j.steps) step_index[s.id] = {j.number, static_cast<std::size_t>(&s - j.steps.data())};
    const std::uint64_t number = j.number;
    jobs[number] = std::move(job);
    asio::post(io, [this, number] {
      if (auto it = jobs.find(number); it != jobs.end()) begin(*it->second);
    });
  }

  void begin(Job& j) {
    // The user's own share outlives the mount that found it.
    if (j.subject.keep_share) {
      for (JobStep& s : j.steps) {
        if (s.step.op != devices::StepOp::usbipd_unbind) continue;
        s.status = StepStatus::unneeded;
        s.output = "kept shared: it was shared before this mount";
      }
    }
    // Nothing runs unless every host of the plan can carry out its part.
    for (JobStep& s : j.steps) {
      if (s.status == StepStatus::waiting && !host_executes(s.step.host)) {
        for (JobStep& other : j.steps) other.status = StepStatus::skipped;
        s.status = StepStatus::failed;
        s.output = fmt::format("no agent carries out work on {} (start it with --execute)", s.step.host);
        j.current = j.steps.size();
        return finish(j);
      }
    }
    advance(j);
  }

  // Starts the next step that should run, or ends the job.
  void advance(Job& job) {
    while (job.current < job.steps.size()) {
      JobStep& s = job.steps[job.current];
      if (s.status == StepStatus::running) return;
      if (s.status != StepStatus::waiting) {
        ++job.current;
        continue;
      }
      const bool after_failure = job.current > 0 && s.step.join == devices::StepJoin::if_done &&
                                 !went_well(job.steps[job.current - 1].status);
      if (after_failure) {
        s.status = StepStatus::skipped;
        ++job.current;
        continue;
      }
      return dispatch(job, s);
    }
    finish(job);
  }

  // The tunnel step before step `at` of the job, if any.
  static const JobStep* tunnel_step(const Job& job, std::size_t at) {
    for (std::size_t i = 0; i < at; ++i) {
      if (job.steps[i].step.op == devices::StepOp::tunnel_expose) return &job.steps[i];
    }
    return nullptr;
  }

  void fail_here(Job& job, JobStep& s, std::string output) {
    s.status = StepStatus::failed;
    s.output = std::move(output);
    ++job.current;
    advance(job);
  }

  // An attach after a relayed tunnel goes through a new relay; a detach of a
  // relayed device takes the relay's own port. False when the step failed here.
  bool through_relay(Job& job, JobStep& s) {
    if (!relays) return true;
    if (s.step.op == devices::StepOp::usbip_detach) {
      if (auto carried = relays->of_device(job.subject.device_id)) {
        s.step.relay_id = carried->id;
        relays->ending_for(carried->id, "unmounted");
      }
      return true;
    }
    if (s.step.op != devices::StepOp::usbip_attach || s.step.remote != "127.0.0.1") return true;
    const JobStep* tunnel = tunnel_step(job, job.current);
    if (tunnel == nullptr || desktop_tunnels.contains(tunnel->step.host)) return true;
    // No relay carries a device whose USB/IP server did not answer: the
    // attach would only wait for it.
    if (tunnel->status == StepStatus::failed) {
      fail_here(job, s, fmt::format("not attached: no relay without the tunnel step of {}", tunnel->step.host));
      return false;
    }
    auto id = relays->open(job.subject.device_id, tunnel->step.host, s.step.host, s.step.bus_id);
    if (!id) {
      fail_here(job, s, id.error());
      return false;
    }
    s.step.relay_id = *id;
    return true;
  }

  // A relay's part ends with its step: a failed attach leaves no relay behind,
  // and a detach closes the relay whatever became of the port.
  void relay_step_over(const JobStep& s) {
    if (!relays || s.step.relay_id.empty()) return;
    if (s.step.op == devices::StepOp::usbip_detach) relays->close(s.step.relay_id, "unmounted");
    if (s.step.op == devices::StepOp::usbip_attach && s.status == StepStatus::failed) {
      relays->close(s.step.relay_id, "its attach step failed");
    }
  }

  void dispatch(Job& job, JobStep& s) {
    if (!through_relay(job, s)) return;
    if (s.step.host == "this-container" && local) {
      s.status = StepStatus::running;
      write_entry(job, "running");
      arm(job, outcome_limit(s.step));
      local(s.step, [this, number = job.number, id = s.id](devices::StepOutcome outcome) {
        settle(number, id, std::move(outcome));
      });
      return;
    }
    queued[s.step.host].push_back(s.id);
    arm(job, kTakeLimit);
    write_entry(job, "running");  // the step before may have just ended
    if (auto it = waiters.find(s.step.host); it != waiters.end()) hand_out(s.step.host);
  }

  // The current step fails when its limit passes first.
  void arm(Job& job, asio::steady_timer::duration limit) {
    job.timer.expires_after(limit);
    job.timer.async_wait([this, number = job.number](const boost::system::error_code& ec) {
      if (ec) return;
      auto it = jobs.find(number);
      if (it == jobs.end() || it->second->current >= it->second->steps.size()) return;
      Job& j = *it->second;
      JobStep& s = j.steps[j.current];
      if (s.status == StepStatus::waiting) {
        auto& waiting = queued[s.step.host];
        std::erase(waiting, s.id);
        s.output = fmt::format("the agent of {} did not take the step within {} s", s.step.host,
                               std::chrono::duration_cast<std::chrono::seconds>(kTakeLimit).count());
      } else {
        s.output = fmt::format("no outcome from the agent of {} within {} s", s.step.host,
                               outcome_limit(s.step).count());
      }
      s.status = StepStatus::failed;
      relay_step_over(s);
      ++j.current;
      advance(j);
    });
  }

  // Gives the waiting agent of `host` every step queued for it.
  void hand_out(const std::string& host) {
    auto waiter = waiters.find(host);
    if (waiter == waiters.end()) return;
    Json steps = Json::array();
    for (const std::string& id : queued[host]) {
      auto at = step_index.find(id);
      if (at == step_index.end()) continue;
      Job& job = *jobs.at(at->second.first);
      JobStep& s = job.steps[at->second.second];
      s.status = StepStatus::running;
      steps.push_back(devices::step_to_json(s.step, s.id));
      arm(job, outcome_limit(s.step));
      write_entry(job, "running");
    }
    queued.erase(host);
    if (auto waiting = items.find(host); waiting != items.end()) {
      for (Json& item : waiting->second) steps.push_back(std::move(item));
      items.erase(waiting);
    }
    Reply reply = std::move(waiter->second.reply);
    waiters.erase(waiter);
    reply(json_response(200, Json{{"steps", std::move(steps)}}));
  }

  void settle(std::uint64_t number, const std::string& id, devices::StepOutcome outcome) {
    auto it = jobs.find(number);
    if (it == jobs.end()) return;
    Job& job = *it->second;
    auto at = step_index.find(id);
    if (at == step_index.end()) return;
    JobStep& s = job.steps[at->second.second];
    if (s.status != StepStatus::running) return;
    // This container's own sniff hands its capture over with the outcome.
    if (!outcome.capture.empty() && s.step.op == devices::StepOp::usb_sniff) {
      keep_capture(job, s, std::move(outcome.capture));
    }
    s.status = outcome.done ? (outcome.skipped ? StepStatus::unneeded : StepStatus::done) : StepStatus::failed;
    s.exit_status = outcome.exit_status;
    s.output = kept_output(outcome.output);
    relay_step_over(s);
    job.timer.cancel();
    ++job.current;
    advance(job);
  }

  // The answer for a step that is no longer under way: 409 when `host` ran it, else 404.
  std::pair<unsigned, std::string> not_running(const std::string& host, std::string_view id) const {
    const bool known = std::any_of(ended.begin(), ended.end(),
                                   [&](const auto& e) { return e.first == id && e.second == host; });
    if (known) return {409, fmt::format("step {} already ended", id)};
    // Ids are never reused, so an id this run has not seen is one an earlier
    // run handed out: its agent must drop the outcome, not send it again.
    return {409, "unknown step: it was handed out before this dashboard started"};
  }

  // The running usb_sniff step `id` of `host` that has no capture yet, with
  // its job; otherwise the status and text that refuse a capture for it.
  std::expected<std::pair<Job*, JobStep*>, std::pair<unsigned, std::string>> capture_step(
      const std::string& host, std::string_view id) const {
    auto at = step_index.find(id);
    if (at == step_index.end()) return std::unexpected(not_running(host, id));
    Job& job = *jobs.at(at->second.first);
    JobStep& s = job.steps[at->second.second];
    if (s.step.host != host || s.step.op != devices::StepOp::usb_sniff) {
      return std::unexpected(std::pair{404u, fmt::format("unknown step: {}", id)});
    }
    if (s.status != StepStatus::running) {
      return std::unexpected(std::pair{409u, fmt::format("step {} already ended", id)});
    }
    // One capture per sniff: more would only push other captures out of the store.
    if (!s.capture.empty()) {
      return std::unexpected(std::pair{409u, fmt::format("step {} has its capture already", id)});
    }
    return std::pair{&job, &s};
  }

  std::string keep_capture(const Job& job, JobStep& s, std::string pcap) {
    std::string id = state.captures.with([&](CaptureStore& store) {
      return store.store(job.subject.device_id, std::move(pcap), platform::now_ms());
    });
    s.capture = capture_path(id);
    return id;
  }

  void finish(Job& job) {
    const bool failed = std::any_of(job.steps.begin(), job.steps.end(),
                                    [](const JobStep& s) { return s.status == StepStatus::failed; });
    const std::string& device = job.subject.device_id;
    state.carried.with([&](CarriedMounts& carried) {
      if (job.subject.kind != JobKind::moves_device) return;
      auto it = carried.find(device);
      if (it == carried.end() || it->second.job != job.number) return;  // a newer action has the device now
      if (!failed) {
        it->second.phase = CarriedMount::Phase::settling;
        return;
      }
      // A failure is never shown as a mount: the device shows what it did before.
      if (job.earlier_carried) {
        it->second = *job.earlier_carried;
      } else {
        carried.erase(it);
      }
      if (job.earlier_record) {
        state.mounts.with([&](devices::MountOverrides& mounts) { mounts[device] = *job.earlier_record; });
      }
    });
    write_entry(job, failed ? "failed" : "done");
    busy.erase(device);
    for (const JobStep& s : job.steps) {
      step_index.erase(s.id);
      ended.emplace_back(s.id, s.step.host);
      if (ended.size() > kEndedRemembered) ended.pop_front();
    }
    const std::uint64_t number = job.number;
    const bool found_shared = std::any_of(job.steps.begin(), job.steps.end(), [](const JobStep& s) {
      return s.step.op == devices::StepOp::usbipd_bind && s.status == StepStatus::unneeded;
    });
    if (finished) finished(JobEnd{.number = number, .done = !failed, .found_shared = found_shared});
    // Ended from inside its own timer or callback: dropped once they return.
    asio::post(io, [this, number] { jobs.erase(number); });
  }
};

JobDesk::JobDesk(asio::io_context& io, MeshState& state, StepExecutor local)
    : impl_(std::make_unique<Impl>(io, state, std::move(local))) {}

JobDesk::~JobDesk() = default;

bool JobDesk::host_executes(const std::string& host_id) const { return impl_->host_executes(host_id); }

bool JobDesk::any_executes() const {
  if (impl_->local) return true;
  return impl_->state.agents.with([](const AgentBook& book) {
    return std::any_of(book.hosts.begin(), book.hosts.end(),
                       [&](const auto& entry) { return carries_out_work(book, entry.first); });
  });
}

Json JobDesk::running_entry(Json entry, const std::vector<devices::Step>& steps) {
  Json listed = Json::array();
  for (const devices::Step& step : steps) listed.push_back(step_entry(step, StepStatus::waiting, std::nullopt, ""));
  entry["outcome"] = "running";
  entry["steps"] = std::move(listed);
  return entry;
}

void JobDesk::start(JobSubject subject, std::vector<devices::Step> steps, std::uint64_t log_number) {
  auto job = std::make_unique<Job>(impl_->io);
  job->number = log_number;
  job->subject = std::move(subject);
  for (devices::Step& step : steps) {
    job->steps.push_back(JobStep{.id = fmt::format("{}{}", impl_->id_prefix, impl_->next_step++),
                                 .step = std::move(step),
                                 .status = StepStatus::waiting,
                                 .exit_status = std::nullopt,
                                 .output = "",
                                 .capture = ""});
  }
  impl_->start(std::move(job));
}

void JobDesk::wait_for_work(const std::string& host_id, std::chrono::seconds wait, Reply reply, bool relay_tunnel) {
  Impl& impl = *impl_;
  if (relay_tunnel) {
    impl.desktop_tunnels.erase(host_id);
  } else {
    impl.desktop_tunnels.insert(host_id);
  }
  // A newer poll of the same agent takes the place of the one before.
  if (auto old = impl.waiters.find(host_id); old != impl.waiters.end()) {
    Reply earlier = std::move(old->second.reply);
    impl.waiters.erase(old);
    earlier(json_response(200, Json{{"steps", Json::array()}}));
  }
  auto timer = std::make_unique<asio::steady_timer>(impl.io, std::min(wait, kLongestPoll));
  timer->async_wait([&impl, host_id](const boost::system::error_code& ec) {
    if (ec) return;
    auto it = impl.waiters.find(host_id);
    if (it == impl.waiters.end()) return;
    Reply idle = std::move(it->second.reply);
    impl.waiters.erase(it);
    idle(json_response(200, Json{{"steps", Json::array()}}));
  });
  impl.waiters.insert_or_assign(host_id, Impl::Waiter{std::move(reply), std::move(timer)});
  const auto queued = impl.queued.find(host_id);
  if ((queued != impl.queued.end() && !queued->second.empty()) || impl.items.contains(host_id)) {
    impl.hand_out(host_id);
  }
}

void JobDesk::use_relays(RelayDesk* relays) { impl_->relays = relays; }

void JobDesk::hand_item(const std::string& host, Json item) {
  impl_->items[host].push_back(std::move(item));
  if (impl_->waiters.contains(host)) impl_->hand_out(host);
}

void JobDesk::on_finished(FinishedListener listener) { impl_->finished = std::move(listener); }

std::optional<BusyDevice> JobDesk::busy(const std::string& device_id) const {
  if (auto it = impl_->busy.find(device_id); it != impl_->busy.end()) return it->second;
  return std::nullopt;
}

std::uint64_t JobDesk::next_entry_id() { return impl_->next_entry++; }

bool JobDesk::made_entry_id(std::uint64_t id) const { return id >= impl_->first_entry && id < impl_->next_entry; }

OutcomeTaken JobDesk::take_outcome(const std::string& host_id, std::string_view step_id,
                                   devices::StepOutcome outcome) {
  Impl& impl = *impl_;
  auto at = impl.step_index.find(step_id);
  if (at == impl.step_index.end()) {
    auto [status, error] = impl.not_running(host_id, step_id);
    return {status, std::move(error)};
  }
  Job& job = *impl.jobs.at(at->second.first);
  const JobStep& s = job.steps[at->second.second];
  if (s.step.host != host_id) return {404, fmt::format("unknown step: {}", step_id)};
  if (s.status != StepStatus::running) return {409, fmt::format("step {} already ended", step_id)};
  impl.settle(job.number, std::string(step_id), std::move(outcome));
  return {};
}

CaptureTaken JobDesk::take_capture(const std::string& host_id, std::string_view step_id, std::string pcap) {
  Impl& impl = *impl_;
  auto found = impl.capture_step(host_id, step_id);
  if (!found) return {found.error().first, std::move(found.error().second), ""};
  auto [job, s] = *found;
  std::string id = impl.keep_capture(*job, *s, std::move(pcap));
  impl.write_entry(*job, "running");
  return {200, "", std::move(id)};
}

CaptureRoom JobDesk::capture_room(const std::string& host_id, std::string_view step_id) const {
  auto found = impl_->capture_step(host_id, step_id);
  if (!found) return {found.error().first, std::move(found.error().second), {}};
  // The running step is its job's current one, timed by the job's timer.
  return {200, "", found->first->timer.expiry()};
}

std::expected<OutcomeReport, std::string> read_outcome(const Json& body) {
  if (!body.is_object()) return std::unexpected("outcome: not a JSON object");
  OutcomeReport report;
  for (auto [key, field] : {std::pair{"host_id", &report.host_id}, std::pair{"step_id", &report.step_id},
                            std::pair{"output", &report.outcome.output}}) {
    auto text = devices::text_member(body, key);
    if (!text) return std::unexpected(fmt::format("{}: missing or not a string", key));
    *field = std::move(*text);
  }
  const auto status = devices::text_member(body, "status");
  if (status != "done" && status != "failed" && status != "skipped") {
    return std::unexpected("status: must be \"done\", \"failed\" or \"skipped\"");
  }
  report.outcome.done = status != "failed";
  report.outcome.skipped = status == "skipped";
  const auto exit_status = body.find("exit_status");
  if (exit_status == body.end()) return std::unexpected("exit_status: missing");
  if (!exit_status->is_null()) {
    if (!exit_status->is_number_integer() || exit_status->get<std::int64_t>() < -255 ||
        exit_status->get<std::int64_t>() > 255) {
      return std::unexpected("exit_status: not an integer from -255 to 255 or null");
    }
    report.outcome.exit_status = exit_status->get<int>();
  }
  return report;
}

}  // namespace tavrix::app
