#pragma once
// An agent's report: the USB devices one host of the mesh has, as the agent
// on that host sends them to the dashboard and the dashboard stores them.

#include "devices/records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::devices {

struct Report {
  std::string host_id;       // a catalogue host other than this-container
  std::uint32_t interval_ms = 5000;  // how often the agent reports
  // Complete records: id "{host}:{vid}:{pid}", the host as source with its
  // catalogue label and location, demo false.
  std::vector<Device> devices;
  // The agent carries out the steps of plans that name its host (--execute).
  bool executes = false;
};

// Limits of a report, which the agent keeps to as well.
inline constexpr std::uint32_t kMinReportIntervalMs = 1000;
inline constexpr std::uint32_t kMaxReportIntervalMs = 60000;
inline constexpr std::size_t kMaxReportedDevices = 256;

// The shared secret of agents and dashboard comes from this variable, never
// from an argument, which every user can read. Both ends hold it to the same
// rules: an Authorization header carries visible ASCII only, and a short
// secret is a guessable one.
inline constexpr const char* kAgentTokenVariable = "TAVRIX_USB_AGENT_TOKEN";
inline constexpr std::size_t kMinAgentTokenLength = 16;

// What is wrong with `token` as an agent token, as a line naming the
// variable; nothing when it may be used.
std::optional<std::string> agent_token_fault(std::string_view token);

// The hosts whose agents may report, in catalogue order: every catalogue host
// but this-container, which the dashboard scans itself.
std::vector<std::string> reporting_host_ids();

// The body of POST /agents/report: host_id, interval_ms, executes and
// devices, each device as vid, pid, name, serial, class, bus_id, mounted_on
// and attached. executes and attached may be left out (false), as agents
// from before they existed do.
Json report_to_json(const Report& report);

// The report a body describes, every rule checked before anything is kept;
// the first failure as "{member}: {reason}" (for example
// devices[2].bus_id: "2-4; reboot" is not a USB bus-port path).
std::expected<Report, std::string> read_report(const Json& body);

}  // namespace tavrix::devices
