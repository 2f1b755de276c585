#include "agent/agent.hpp"

#include "agent/delivery.hpp"
#include "agent/server_url.hpp"
#include "agent/sources.hpp"
#include "agent/work.hpp"
#include "platform/console.hpp"
#include "devices/reports.hpp"
#include "devices/udev_scan.hpp"
#include "platform/http_client.hpp"
#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <set>
#include <unistd.h>

namespace tavrix::agent {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// How long a report may take before the dashboard counts as unreachable.
constexpr auto kReportTimeout = 10s;
// The dashboard answers a report with a few bytes; a larger answer is not read.
constexpr std::uint64_t kAnswerLimit = 64 * 1024;
// Pauses between attempts while the dashboard cannot be reached.
constexpr auto kFirstRetry = 1s;
constexpr auto kLongestRetry = 30s;
// Plugging in a hub or a composite device sends a burst of events: they are
// collected this long and answered with one scan.
constexpr auto kHotplugSettle = 50ms;

std::string device_count(std::size_t n) { return fmt::format("{} USB device{}", n, n == 1 ? "" : "s"); }

struct Settings {
  std::string host_id;
  ServerUrl server;
  SourceKind source = SourceKind::udev;
  std::chrono::seconds interval{5};
  bool once = false;
  std::string token;
  bool execute = false;
  HostKind kind = HostKind::linux_host;
  bool relay = true;
  std::optional<UsbipServer> usbip_server;
};

class AgentLoop {
 public:
  AgentLoop(asio::io_context& io, Settings settings)
      : io_(io), settings_(std::move(settings)), timer_(io) {
    if (settings_.execute) {
      work_.emplace(io_, work_settings(),
                    WorkChannel::Events{.outcome_waiting = [this] { on_outcome_waiting(); },
                                        .refused = [this](std::string why) { finish(std::unexpected(std::move(why))); }});
    }
  }

  // Runs until the agent is done. An interrupt or terminate ends the process
  // at once, with every child it started (see platform/child.hpp).
  std::expected<void, std::string> run() {
    if (settings_.source == SourceKind::udev && !settings_.once) {
      watch_hotplug();
    }
    if (settings_.source == SourceKind::udev && !devices::has_usb_subsystem()) {
      platform::print_hint("this machine has no USB subsystem (no /sys/bus/usb), so udev finds no devices here; "
                      "--source lsusb reads lsusb instead");
    }
    if (work_) work_->start();
    cycle();
    io_.run();
    return outcome_.value_or(std::expected<void, std::string>{});
  }

 private:
  // The one thing the agent does at a time. Reports and outcomes go out one
  // after the other, in the order of what they tell.
  enum class Phase { waiting, scanning, sending, posting, done };

  WorkSettings work_settings() const {
    return {.host_id = settings_.host_id,
            .server = settings_.server,
            .token = settings_.token,
            .kind = settings_.kind,
            .source = settings_.source,
            .privilege = this_process_privilege(),
            .outcome_connection = connection_,
            .relay = settings_.relay,
            .usbip_server = settings_.usbip_server};
  }

  void watch_hotplug() {
    auto monitor = devices::UsbMonitor::open();
    if (!monitor) {
      platform::print_warn(fmt::format("no USB hotplug events ({}); changes reach the dashboard with the next report",
                                  monitor.error()));
      return;
    }
    // The descriptor stays the monitor's; the loop watches a copy of it.
    const int copy = ::fcntl(monitor->fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      platform::print_warn(fmt::format("no USB hotplug events ({}); changes reach the dashboard with the next report",
                                  platform::os_error_text(errno)));
      return;
    }
    monitor_.emplace(std::move(*monitor));
    monitor_fd_.emplace(io_, copy);
    wait_for_events();
  }

  void wait_for_events() {
    monitor_fd_->async_wait(asio::posix::stream_descriptor::wait_read, [this](error_code ec) {
      if (ec) return;
      if (monitor_->drain()) on_hotplug();
      wait_for_events();
    });
  }

  void on_hotplug() {
    if (phase_ == Phase::scanning || phase_ == Phase::sending || phase_ == Phase::posting) {
      rescan_wanted_ = true;  // the scan under way may have missed it
      return;
    }
    // While the dashboard cannot be reached the next attempt scans anew anyway.
    if (phase_ == Phase::waiting && !outage_ && timer_.expiry() - Clock::now() > kHotplugSettle) {
      wait(kHotplugSettle);
    }
  }

  // A step's outcome goes out before any report, and the report after it
  // comes from a scan begun once the step had ended.
  void cycle() {
    if (work_ && work_->has_outcome()) return post_outcome();
    phase_ = Phase::scanning;
    rescan_wanted_ = false;
    scan_started_ = Clock::now();
    if (work_) scan_began_after_ = work_->steps_run();
    start_scan(io_, settings_.source, settings_.host_id,
               [this](std::expected<Scan, std::string> scan) { on_scanned(std::move(scan)); });
  }

  void on_scanned(std::expected<Scan, std::string> scan) {
    // A step ended while this scan ran: what it found may be from before.
    if (work_ && work_->steps_run() != scan_began_after_) return cycle();
    if (!scan) {
      if (settings_.once) return finish(std::unexpected("scan failed: " + scan.error()));
      // No report: the dashboard then shows the host offline, not empty.
      if (failed_scan_ != scan.error()) {
        platform::print_warn(fmt::format("scan failed, no report sent: {}", scan.error()));
        failed_scan_ = scan.error();
      }
      return wait_for_next_scan();
    }
    warn_once_each(scan->warnings);
    if (scan->devices.size() > devices::kMaxReportedDevices) {
      if (!warned_too_many_) {
        platform::print_warn(fmt::format("found {}; a report holds at most {}, the rest are left out",
                                    device_count(scan->devices.size()), devices::kMaxReportedDevices));
        warned_too_many_ = true;
      }
      scan->devices.resize(devices::kMaxReportedDevices);
    }
    send(std::move(scan->devices));
  }

  // A part of the listing left out is told once, not at every scan.
  void warn_once_each(const std::vector<std::string>& warnings) {
    std::set<std::string> now(warnings.begin(), warnings.end());
    for (const std::string& text : warnings) {
      if (!warned_.contains(text)) platform::print_warn(text);
    }
    warned_ = std::move(now);
  }

  void send(std::vector<devices::Device> found) {
    phase_ = Phase::sending;
    const std::size_t count = found.size();
    const devices::Report report{
        .host_id = settings_.host_id,
        .interval_ms = stated_interval_ms(),
        .devices = std::move(found),
        .executes = settings_.execute,
    };
    platform::HttpRequest request{
        .host = settings_.server.host,
        .port = settings_.server.port,
        .method = "POST",
        .target = "/agents/report",
        .json_body = devices::report_to_json(report).dump(-1, ' ', false, devices::Json::error_handler_t::replace),
        .headers = {{"Authorization", "Bearer " + settings_.token}},
        .timeout = kReportTimeout,
        .body_limit = kAnswerLimit,
        .tls = settings_.server.tls,
        .pin = settings_.server.pin,
        .keep = connection_,
    };
    platform::start_http_exchange(io_, std::move(request),
                                  [this, count](std::expected<platform::HttpAnswer, std::string> answer) {
                                    on_answer(count, read_delivery(answer, settings_.server));
                                  });
  }

  void on_answer(std::size_t count, const Delivery& delivery) {
    switch (delivery.kind) {
      case Delivery::Kind::accepted:
        return on_accepted(count);
      case Delivery::Kind::unreachable:
        if (settings_.once) {
          return finish(std::unexpected(
              fmt::format("could not reach the dashboard at {} ({})", settings_.server.text, delivery.reason)));
        }
        return on_unreachable(delivery.reason);
      case Delivery::Kind::refused:
      case Delivery::Kind::dropped:  // not an answer to a report
        return finish(std::unexpected(delivery.reason));
    }
  }

  void on_unreachable(const std::string& reason) {
    if (!outage_) {
      platform::print_warn(fmt::format("cannot reach the dashboard at {} ({}); trying again after 1, 2, 4 ... "
                                       "at most 30 s",
                                       settings_.server.text, reason));
      outage_ = true;
    }
    wait(retry_);
    retry_ = std::min<Clock::duration>(retry_ * 2, kLongestRetry);
  }

  // An outcome waits until the dashboard has it, however long it is away.
  void post_outcome() {
    phase_ = Phase::posting;
    work_->send_outcome([this](const Delivery& delivery) {
      switch (delivery.kind) {
        case Delivery::Kind::accepted:
          retry_ = kFirstRetry;
          return cycle();
        case Delivery::Kind::dropped:
          return cycle();
        case Delivery::Kind::unreachable:
          return on_unreachable(delivery.reason);
        case Delivery::Kind::refused:
          return finish(std::unexpected(delivery.reason));
      }
    });
  }

  // A step has ended: its outcome and a fresh report go out now, unless the
  // agent is busy (it sends them next) or waits out an outage.
  void on_outcome_waiting() {
    if (phase_ == Phase::waiting && !outage_) wait(Clock::duration::zero());
  }

  void on_accepted(std::size_t count) {
    const std::string devices_text = device_count(count);
    if (settings_.once) {
      platform::print_ok(fmt::format("reported {} of {} to {}", devices_text, settings_.host_id, settings_.server.text));
      return finish({});
    }
    if (!reported_) {
      platform::print_ok(fmt::format("reporting {} of {} to {} every {} s ({} source)", devices_text, settings_.host_id,
                                settings_.server.text, settings_.interval.count(), source_name(settings_.source)));
      if (work_) platform::print_ok(carrying_out_text(work_settings()));
    } else if (outage_) {
      platform::print_ok(fmt::format("the dashboard at {} answers again; reporting {} of {}", settings_.server.text,
                                devices_text, settings_.host_id));
    } else if (failed_scan_) {
      platform::print_ok(fmt::format("scanning works again; reporting {} of {}", devices_text, settings_.host_id));
    } else if (count != reported_count_) {
      platform::print_ok(fmt::format("{} has {} now", settings_.host_id, devices_text));
    }
    reported_ = true;
    reported_count_ = count;
    outage_ = false;
    failed_scan_.reset();
    retry_ = kFirstRetry;
    last_cycle_ = Clock::now() - scan_started_;
    wait_for_next_scan();
  }

  // The interval a report states. The dashboard takes the host offline after
  // three of them without a report, and reports come no closer together than
  // a scan and its report take: a slow scan (usbipd.exe may take seconds) or
  // a slow dashboard stretches it to that time in whole seconds, so that
  // three of them always cover the next report. At most what a report may state.
  std::uint32_t stated_interval_ms() const {
    const Clock::duration busy = std::max(Clock::now() - scan_started_, last_cycle_);
    const auto busy_s = std::chrono::ceil<std::chrono::seconds>(busy);
    const auto stated = std::max<std::chrono::seconds>(settings_.interval, busy_s);
    const auto stated_ms = std::chrono::duration_cast<std::chrono::milliseconds>(stated).count();
    return static_cast<std::uint32_t>(std::min<std::int64_t>(stated_ms, devices::kMaxReportIntervalMs));
  }

  // Scans follow a fixed schedule: the next starts one interval after the
  // last one started, or at once when that time has passed. Waiting a whole
  // interval after the report instead would let a slow scan push the reports
  // further apart than the interval they state.
  void wait_for_next_scan() {
    wait(std::max<Clock::duration>(scan_started_ + settings_.interval - Clock::now(), Clock::duration::zero()));
  }

  // The next scan after `delay`, or soon when a device changed meanwhile.
  void wait(Clock::duration delay) {
    phase_ = Phase::waiting;
    if (rescan_wanted_ && !outage_) delay = std::min<Clock::duration>(delay, kHotplugSettle);
    if (work_ && work_->has_outcome() && !outage_) delay = Clock::duration::zero();
    timer_.expires_after(delay);
    timer_.async_wait([this](error_code ec) {
      if (!ec) cycle();
    });
  }

  void finish(std::expected<void, std::string> outcome) {
    phase_ = Phase::done;
    outcome_ = std::move(outcome);
    io_.stop();
  }

  asio::io_context& io_;
  Settings settings_;
  // One connection for every report and outcome, opened again only when it drops.
  std::shared_ptr<platform::KeptConnection> connection_ = platform::make_kept_connection();
  asio::steady_timer timer_;
  std::optional<devices::UsbMonitor> monitor_;
  std::optional<asio::posix::stream_descriptor> monitor_fd_;
  std::optional<WorkChannel> work_;  // with --execute

  Phase phase_ = Phase::waiting;
  Clock::time_point scan_started_;  // of the scan under way, or of the last one
  Clock::duration last_cycle_{};    // from the start of the last accepted report's scan to its answer
  bool rescan_wanted_ = false;  // a device changed while a scan or report was under way
  bool reported_ = false;       // a report was accepted since the agent started
  std::size_t reported_count_ = 0;
  bool outage_ = false;  // the last report found no dashboard
  Clock::duration retry_ = kFirstRetry;
  std::optional<std::string> failed_scan_;  // why the last scan failed, while it does
  std::set<std::string> warned_;
  bool warned_too_many_ = false;
  std::uint64_t scan_began_after_ = 0;  // the steps run when the scan under way began
  std::optional<std::expected<void, std::string>> outcome_;
};

// The token as the environment holds it, or what is wrong with it. The
// dashboard refuses to start with a token it could not compare, so such a
// token is refused here too instead of being sent to be refused.
std::expected<std::string, std::string> agent_token(const std::string& host_id) {
  const char* value = std::getenv(devices::kAgentTokenVariable);
  if (value == nullptr || *value == '\0') {
    return std::unexpected(fmt::format("{} is not set: on the dashboard's machine, \"tavrix-usb invite {}\" prints "
                                       "this host's token and how to join",
                                       devices::kAgentTokenVariable, host_id));
  }
  if (auto fault = devices::agent_token_fault(value)) {
    return std::unexpected(std::move(*fault));
  }
  return std::string(value);
}

}  // namespace

std::expected<void, std::string> run_agent(const AgentArgs& args, const std::optional<std::string>& given_token) {
  auto token = given_token ? std::expected<std::string, std::string>(*given_token) : agent_token(args.host_id);
  if (!token) return std::unexpected(token.error());
  // The command line checked the address already; this only reads it.
  auto server = parse_server_url(args.server);
  if (!server) return std::unexpected(fmt::format("--server {}: {}", args.server, server.error()));
  server->pin = args.pin;
  if (!server->tls && !is_loopback_host(server->host)) {
    platform::print_warn(fmt::format("the agent token crosses the network in the clear to {}, and a dashboard that "
                                     "serves TLS refuses it so: write the address as https://{} and give the "
                                     "dashboard's pin",
                                     server->text, platform::host_and_port(server->host, server->port)));
  } else if (!server->tls && !server->pin.empty()) {
    platform::print_warn(fmt::format("the pin is checked over https:// only; the dashboard at {} is reached over "
                                     "http://",
                                     server->text));
  }

  std::optional<UsbipServer> usbip_server;
  if (!args.usbip_server.empty()) {
    auto given = parse_usbip_server(args.usbip_server);
    if (!given) return std::unexpected("--usbip-server: " + given.error());
    usbip_server = std::move(*given);
  }

  asio::io_context io{1};
  const SourceKind source = resolve_source(args.source, args.host_id);
  AgentLoop loop(io, Settings{.host_id = args.host_id,
                              .server = std::move(*server),
                              .source = source,
                              .interval = std::chrono::seconds(args.interval),
                              .once = args.once,
                              .token = std::move(*token),
                              .execute = args.execute,
                              .kind = source == SourceKind::usbipd ? HostKind::windows_host : HostKind::linux_host,
                              .relay = args.tunnel != "tavrix-desktop",
                              .usbip_server = std::move(usbip_server)});
  return loop.run();
}

}  // namespace tavrix::agent
