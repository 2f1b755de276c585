#pragma once
// `tavrix-usb agent`: keeps the dashboard told which USB devices one host of
// the mesh has, from the moment it starts until it is stopped.

#include "agent/agent_args.hpp"

#include <expected>
#include <string>

namespace tavrix::agent {

// The variable that holds the shared secret; never an argument, since every
// user can read a process's arguments.
inline constexpr const char* kTokenVariable = "TAVRIX_USB_AGENT_TOKEN";

// Scans and reports until the dashboard refuses the reports (then the
// reason), or after one report with `once`. An interrupt, terminate or hang-up
// signal stops every child it started and ends the process by that signal.
std::expected<void, std::string> run_agent(const AgentArgs& args);

}  // namespace tavrix::agent
