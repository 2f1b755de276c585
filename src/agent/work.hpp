#pragma once
// The agent's side of the work channel: it waits on the dashboard for the
// steps of plans that name its host, carries them out one at a time, and
// keeps each outcome until the dashboard has it.

#include "agent/delivery.hpp"
#include "agent/runner.hpp"
#include "agent/server_url.hpp"
#include "agent/tunnel.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace tavrix::agent {

struct WorkSettings {
  std::string host_id;
  ServerUrl server;
  std::string token;
  HostKind kind = HostKind::linux_host;
  SourceKind source = SourceKind::udev;  // where the device operations find their device
  Privilege privilege = Privilege::root;
  // The connection outcomes go over, shared with the reports that take turns with them.
  std::shared_ptr<platform::KeptConnection> outcome_connection = nullptr;
  // Devices of this machine reach targets that cannot reach it through the
  // dashboard's relay; false: through the desktop program's tunnel.
  bool relay = true;
  std::optional<UsbipServer> usbip_server = std::nullopt;  // nothing: found the usual way
};

// "carrying out the steps of plans that name laptop (usbipd.exe)": the OK
// line of an agent that carries out work.
std::string carrying_out_text(const WorkSettings& settings);

class WorkChannel {
 public:
  struct Events {
    std::function<void()> outcome_waiting;         // an outcome is ready to be sent
    std::function<void(std::string)> refused;      // the dashboard will hand this agent no work: why
  };

  WorkChannel(boost::asio::io_context& io, WorkSettings settings, Events events);
  WorkChannel(const WorkChannel&) = delete;
  WorkChannel& operator=(const WorkChannel&) = delete;

  // Starts waiting for steps; from then on it waits again after every answer.
  void start();

  // How many steps ran since the start. A scan begun before this number
  // changed may miss what the step did, and is not reported.
  std::uint64_t steps_run() const { return steps_run_; }

  bool has_outcome() const { return !outcomes_.empty(); }

  // Sends the oldest outcome and calls `done` with what the answer means. An
  // outcome accepted or dropped is forgotten; any other stays first in line.
  // A dropped one is told in one WARN line.
  void send_outcome(std::function<void(const Delivery&)> done);

 private:
  struct Outcome {
    std::string step_id;
    devices::StepOutcome outcome;
  };
  // A sniff's capture on its way to the dashboard, sent again while it is busy.
  struct CaptureUpload {
    std::string step_id;
    std::string text;
    devices::StepOutcome outcome;  // its capture taken out
    std::string capture;
    std::size_t packets = 0;
    std::chrono::steady_clock::time_point until;  // when the dashboard gives up on the step
    int tries = 0;
  };

  void poll();
  void on_poll_answer(const std::expected<platform::HttpAnswer, std::string>& answer);
  void poll_after(std::chrono::steady_clock::duration delay);
  void poll_failed(std::chrono::steady_clock::duration delay);
  void run_next();
  void on_step_done(const std::string& id, const std::string& text, devices::StepOutcome outcome,
                    std::chrono::steady_clock::time_point until);
  void upload_capture(const std::string& id, const std::string& text, devices::StepOutcome outcome,
                      std::chrono::steady_clock::time_point until);
  void send_capture(std::shared_ptr<CaptureUpload> upload);
  // Tells how the step ended and keeps its outcome to send, unless the
  // dashboard said already that it does not know the step (`unknown_there`).
  void step_ended(const std::string& id, const std::string& text, devices::StepOutcome outcome,
                  bool unknown_there = false);
  void keep_outcome(std::string id, devices::StepOutcome outcome);
  void remember(const std::string& id);
  // A relay's source end the dashboard asked for: true when `handed` was one.
  bool took_relay(const devices::Json& handed);

  boost::asio::io_context& io_;
  WorkSettings settings_;
  Events events_;
  boost::asio::steady_timer timer_;
  std::deque<devices::Json> handed_;  // steps of the last answer not run yet
  std::deque<Outcome> outcomes_;      // in the order the steps ended
  std::deque<std::string> seen_order_;  // the ids handled, oldest first (bounded)
  std::set<std::string> seen_;
  std::uint64_t steps_run_ = 0;
  std::chrono::steady_clock::time_point asked_;  // when the last poll went out
  std::chrono::steady_clock::time_point answered_;  // when the last steps came: the dashboard times them from then
  bool ran_any_ = false;                         // a step of the last answer ran
  std::chrono::steady_clock::duration retry_;
  bool poll_warned_ = false;  // a WARN line tells of the polls failing at the moment
  // The polls wait on the dashboard while reports go: they keep a connection of their own.
  std::shared_ptr<platform::KeptConnection> poll_connection_ = platform::make_kept_connection();
  Tunnels tunnels_;
};

}  // namespace tavrix::agent
