#include "app/mesh/standing_routes.hpp"

#include "app/mesh/jobs.hpp"
#include "devices/plans.hpp"
#include "devices/routing.hpp"
#include "devices/steps.hpp"
#include "platform/clock.hpp"
#include "platform/console.hpp"
#include "platform/state_file.hpp"
#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <vector>

namespace tavrix::app {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kLongestBackOff = 60s;
// After an attempt was done, one of the source host's next reports must show
// the board attached to its target, or the attempt failed after all. The
// first may come from a scan begun before the attach finished; three leave
// room for that and for a report sent while the attach settles.
constexpr int kReportsToHold = 3;

// After `failures` failed attempts in a row: 1, 2, 4 ... at most 60 s.
Clock::duration back_off(int failures) {
  if (failures <= 0) return Clock::duration::zero();
  if (failures > 7) return kLongestBackOff;
  return std::min<Clock::duration>(std::chrono::seconds(1 << (failures - 1)), kLongestBackOff);
}

// The identity of a device view, as a route keeps it.
Route route_for(const Json& device, const std::string& target, const std::string& mechanism) {
  Route route;
  route.device_id = devices::text_member(device, "id").value_or("");
  route.source_id = devices::text_member(device, "source_id").value_or("");
  route.vid = devices::parse_hex4(devices::text_member(device, "vid_hex").value_or("")).value_or(0);
  route.pid = devices::parse_hex4(devices::text_member(device, "pid_hex").value_or("")).value_or(0);
  route.serial = devices::text_member(device, "serial");
  if (route.serial && route.serial->empty()) route.serial.reset();
  route.bus_id = devices::text_member(device, "bus_id");
  route.target_id = target;
  route.mechanism = mechanism;
  route.since_ms = platform::now_ms();
  return route;
}

// True when the reported device is the route's board. Never a stranger: a
// board with another serial on the old port, or another of the same kind.
bool is_the_board(const Route& route, const devices::Device& device) {
  if (device.source_id != route.source_id || device.vid != route.vid || device.pid != route.pid) return false;
  const bool has_serial = device.serial && !device.serial->empty();
  if (route.serial) return has_serial && *device.serial == *route.serial;
  return !has_serial && device.bus_id == route.bus_id;
}

}  // namespace

struct StandingRoutes::Impl {
  Impl(asio::io_context& io_context, MeshState& mesh_state, JobDesk& job_desk, RouteHooks route_hooks,
       std::optional<std::filesystem::path> route_file)
      : io(io_context),
        state(mesh_state),
        jobs(job_desk),
        hooks(std::move(route_hooks)),
        file(std::move(route_file)),
        timer(io) {}

  struct Entry {
    std::uint64_t key = 0;
    Route route;
    std::uint64_t job = 0;        // the attempt under way
    bool attempting = false;      // inside the call that starts it
    bool scan_asked = false;      // an attempt waits for the inventory
    int failures = 0;             // failed attempts in a row
    Clock::time_point ready_at{};
    int checks_left = 0;          // reports that may still show a done attempt holding; 0: none looked for
  };

  asio::io_context& io;
  MeshState& state;
  JobDesk& jobs;
  RouteHooks hooks;
  const std::optional<std::filesystem::path> file;
  std::vector<Entry> entries;            // oldest first
  std::map<std::uint64_t, Route> drafts;  // job -> the route it makes when done
  std::uint64_t next_key = 1;
  asio::steady_timer timer;
  bool reconcile_posted = false;
  std::string last_write_error;

  Entry* find(std::uint64_t key) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
    return it == entries.end() ? nullptr : &*it;
  }

  void changed() {
    state.state_ts.set(platform::now_ms());
    save();
  }

  void save() {
    if (!file) return;
    std::vector<Route> routes;
    for (const Entry& e : entries) routes.push_back(e.route);
    auto written = platform::replace_file(*file, route_file_text(routes));
    if (!written) {
      // Said once per cause, not on every change while the disk stays full.
      if (written.error() != last_write_error) {
        platform::print_warn(fmt::format("routes are not kept: {}", platform::escape_controls(written.error())));
      }
      last_write_error = written.error();
    } else {
      last_write_error.clear();
    }
  }

  void end(std::uint64_t key, const std::string& why) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
    if (it == entries.end()) return;
    if (!why.empty()) {
      platform::print_warn(fmt::format("the route of {} to {} ended: {}", platform::escape_controls(it->route.device_id),
                                       platform::escape_controls(it->route.target_id), why));
    }
    entries.erase(it);
    changed();
  }

  // The route's board in the newest report of its source host, when that
  // host is online and shows exactly one such board.
  std::optional<devices::Device> board(const AgentBook& book, const Route& route) const {
    auto host = book.hosts.find(route.source_id);
    if (host == book.hosts.end() || !host->second.online) return std::nullopt;
    std::optional<devices::Device> found;
    for (const devices::Device& d : host->second.report.devices) {
      if (!is_the_board(route, d)) continue;
      if (found) return std::nullopt;  // two boards answer to it: neither is surely the one
      found = d;
    }
    return found;
  }

  // Where the route wants it: attached to the target, or at home for a native mount.
  static bool stands(const Route& route, const devices::Device& d) {
    return route.mechanism == devices::mechanism::native || d.attached || d.mounted_on == route.target_id;
  }

  bool due(const Entry& e, const AgentBook& book, Clock::time_point now) const {
    if (e.job != 0 || e.attempting || e.scan_asked || e.checks_left > 0 || now < e.ready_at) return false;
    const auto d = board(book, e.route);
    // A user's action on the device goes first; its end calls for another look.
    return d && !stands(e.route, *d) && !jobs.busy(d->id);
  }

  void reconcile_soon() {
    if (reconcile_posted) return;
    reconcile_posted = true;
    asio::post(io, [this] {
      reconcile_posted = false;
      reconcile();
    });
  }

  // Compares what is wanted with what the reports show, and acts on the difference.
  void reconcile() {
    const Clock::time_point now = Clock::now();
    std::vector<std::uint64_t> keys;
    state.agents.with([&](const AgentBook& book) {
      for (const Entry& e : entries) {
        if (due(e, book, now)) keys.push_back(e.key);
      }
    });
    arm();
    if (keys.empty()) return;
    for (std::uint64_t key : keys) find(key)->scan_asked = true;
    // The plan is made from a fresh inventory, as for a mount asked by hand.
    hooks.next_inventory([this, keys](const Json& inventory) {
      for (std::uint64_t key : keys) {
        if (Entry* e = find(key)) {
          e->scan_asked = false;
          attempt(key, inventory);
        }
      }
      arm();
    });
  }

  void attempt(std::uint64_t key, const Json& inventory) {
    Entry* e = find(key);
    const auto d = state.agents.with([&](const AgentBook& book) { return board(book, e->route); });
    if (!d || stands(e->route, *d) || jobs.busy(d->id)) return;
    const auto device = devices::find_device(inventory, d->id);
    if (!device) return;
    // The routing matrix may have changed since the route was made.
    const Json* target = nullptr;
    if (auto targets = device->find("targets"); targets != device->end() && targets->is_array()) {
      for (const Json& t : *targets) {
        if (devices::text_member(t, "host_id") == e->route.target_id) target = &t;
      }
    }
    if (target == nullptr) return end(key, fmt::format("{} is no longer offered for it", e->route.target_id));
    if (auto blocked = devices::text_member(*target, "blocked_reason"); blocked && !blocked->empty()) {
      return end(key, fmt::format("{} is no longer offered for it: {}", e->route.target_id, *blocked));
    }
    const std::string mechanism = devices::text_member(*target, "mechanism").value_or(devices::mechanism::native);
    const std::string plan = devices::plan_command("mount", *device, e->route.target_id, mechanism);
    for (const std::string& host : devices::plan_hosts(plan)) {
      // Nobody to carry it out now: the next report of a host that does tries again.
      if (!jobs.host_executes(host)) return;
    }
    e->attempting = true;
    const unsigned status = hooks.mount(d->id, e->route.target_id, inventory);
    e = find(key);
    if (e == nullptr) return;
    e->attempting = false;
    if (status != 200 || e->job == 0) {
      // Refused before anything ran (no bus id, say): a failed attempt all the same.
      ++e->route.attempts;
      failed(*e);
    }
  }

  void failed(Entry& e) {
    e.route.last_outcome = "failed";
    ++e.failures;
    e.ready_at = Clock::now() + back_off(e.failures);
    changed();
    arm();
  }

  // Wakes for the earliest attempt that waits out its back-off.
  void arm() {
    std::optional<Clock::time_point> next;
    for (const Entry& e : entries) {
      if (e.job == 0 && e.failures > 0 && e.ready_at > Clock::now() && (!next || e.ready_at < *next)) {
        next = e.ready_at;
      }
    }
    if (!next) {
      timer.cancel();
      return;
    }
    timer.expires_at(*next);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) reconcile();
    });
  }

  void load() {
    if (!file) {
      platform::print_warn("no home folder: routes last only while the dashboard runs");
      return;
    }
    auto text = platform::read_state_file(*file);
    std::expected<RouteFile, std::string> read = RouteFile{};
    if (!text) {
      read = std::unexpected(text.error());
    } else if (*text) {
      read = read_route_file(**text);
    }
    if (!read) {
      std::filesystem::path aside = *file;
      aside += fmt::format(".bad-{}", platform::now_ms());
      if (std::rename(file->c_str(), aside.c_str()) == 0) {
        platform::print_warn(fmt::format("routes file {} cannot be used ({}); moved aside to {}; starting without routes",
                                         platform::escape_controls(file->string()),
                                         platform::escape_controls(read.error()),
                                         platform::escape_controls(aside.string())));
      } else {
        platform::print_warn(fmt::format("routes file {} cannot be used ({}) nor moved aside ({}); starting without routes",
                                         platform::escape_controls(file->string()),
                                         platform::escape_controls(read.error()), platform::os_error_text(errno)));
      }
      return;
    }
    for (const std::string& warning : read->warnings) platform::print_warn(warning);
    for (Route& route : read->routes) entries.push_back(Entry{.key = next_key++, .route = std::move(route)});
    if (!read->warnings.empty()) save();
  }
};

StandingRoutes::StandingRoutes(asio::io_context& io, MeshState& state, JobDesk& jobs, RouteHooks hooks,
                               std::optional<std::filesystem::path> file)
    : impl_(std::make_unique<Impl>(io, state, jobs, std::move(hooks), std::move(file))) {
}

StandingRoutes::~StandingRoutes() = default;

void StandingRoutes::load() { impl_->load(); }

void StandingRoutes::mount_started(const Json& device, const std::string& target, const std::string& mechanism,
                                   std::uint64_t job) {
  Impl& impl = *impl_;
  Route route = route_for(device, target, mechanism);
  for (Impl::Entry& e : impl.entries) {
    if (e.attempting && same_board(e.route, route)) {
      // The route's own attempt: the board as it is now.
      e.job = job;
      ++e.route.attempts;
      e.route.device_id = route.device_id;
      e.route.mechanism = route.mechanism;
      if (e.route.serial) e.route.bus_id = route.bus_id;
      impl.changed();
      return;
    }
  }
  device_moved(device);
  if (!route.serial && !route.bus_id) return;  // nothing would tell the board when it is back
  route.attempts = 1;
  impl.drafts[job] = std::move(route);
}

void StandingRoutes::device_moved(const Json& device) {
  Impl& impl = *impl_;
  const Route moved = route_for(device, "", "");
  std::erase_if(impl.drafts, [&](const auto& draft) { return same_board(draft.second, moved); });
  const auto before = impl.entries.size();
  std::erase_if(impl.entries, [&](const Impl::Entry& e) { return !e.attempting && same_board(e.route, moved); });
  if (impl.entries.size() != before) impl.changed();
}

void StandingRoutes::job_finished(const JobEnd& end) {
  Impl& impl = *impl_;
  if (auto draft = impl.drafts.find(end.number); draft != impl.drafts.end()) {
    Route route = std::move(draft->second);
    impl.drafts.erase(draft);
    if (end.done) {  // a failed mount makes no route
      route.last_outcome = "done";
      // Known from the first mount only: later binds find the share this one made.
      route.shared_before = end.found_shared;
      std::erase_if(impl.entries, [&](const Impl::Entry& e) { return same_board(e.route, route); });
      impl.entries.push_back(
          Impl::Entry{.key = impl.next_key++, .route = std::move(route), .checks_left = kReportsToHold});
      impl.changed();
    }
  } else {
    for (Impl::Entry& e : impl.entries) {
      if (e.job != end.number) continue;
      e.job = 0;
      if (end.done) {
        // Counted a success once a report shows the board where it belongs.
        e.route.last_outcome = "done";
        e.checks_left = kReportsToHold;
        impl.changed();
      } else {
        impl.failed(e);
      }
      break;
    }
  }
  // Any job's end may free a device a route waits for.
  impl.reconcile_soon();
}

void StandingRoutes::report_taken(const std::string& host_id) {
  Impl& impl = *impl_;
  std::vector<std::uint64_t> slipped;
  impl.state.agents.with([&](const AgentBook& book) {
    for (Impl::Entry& e : impl.entries) {
      if (e.route.source_id != host_id) continue;
      const auto d = impl.board(book, e.route);
      if (!d) {
        // Gone and back starts the back-off again at one second; an attach
        // that was being checked has nothing left to show.
        e.failures = 0;
        e.ready_at = {};
        e.checks_left = 0;
        continue;
      }
      if (e.checks_left == 0) continue;
      if (Impl::stands(e.route, *d)) {
        e.checks_left = 0;
        e.failures = 0;
        e.ready_at = {};
      } else if (--e.checks_left == 0) {
        slipped.push_back(e.key);
      }
    }
  });
  // A done attach that never showed on the target failed all the same, and
  // backs off as any failure does: never one attempt per report.
  for (std::uint64_t key : slipped) {
    if (Impl::Entry* e = impl.find(key)) impl.failed(*e);
  }
  impl.reconcile_soon();
}

bool StandingRoutes::shared_before(const Json& device) const {
  const Route asked = route_for(device, "", "");
  for (const Impl::Entry& e : impl_->entries) {
    if (same_board(e.route, asked)) return e.route.shared_before;
  }
  return false;
}

bool StandingRoutes::end_route(const std::string& device_id) {
  Impl& impl = *impl_;
  const auto before = impl.entries.size();
  std::erase_if(impl.entries, [&](const Impl::Entry& e) { return !e.attempting && e.route.device_id == device_id; });
  if (impl.entries.size() == before) return false;
  impl.changed();
  impl.arm();
  return true;
}

Json StandingRoutes::document() const {
  std::vector<const Route*> routes;
  for (const Impl::Entry& e : impl_->entries) routes.push_back(&e.route);
  std::stable_sort(routes.begin(), routes.end(),
                   [](const Route* a, const Route* b) { return a->since_ms < b->since_ms; });
  Json listed = Json::array();
  for (const Route* route : routes) listed.push_back(route_view(*route));
  return Json{{"routes", std::move(listed)}};
}

std::optional<std::filesystem::path> default_route_file() {
  auto dir = platform::state_directory("tavrix-usb");
  if (!dir) return std::nullopt;
  return *dir / "routes.json";
}

}  // namespace tavrix::app
