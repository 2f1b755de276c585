#pragma once
// `tavrix-usb agent`: keeps the dashboard told which USB devices one host of
// the mesh has, from the moment it starts until it is stopped.

#include "agent/agent_args.hpp"

#include <expected>
#include <optional>
#include <string>

namespace tavrix::agent {

// Scans and reports until the dashboard refuses the reports (then the
// reason), or after one report with `once`. Interrupt and terminate end it
// at once with every child it started, as they end every command.
std::expected<void, std::string> run_agent(const AgentArgs& args,
                                          const std::optional<std::string>& token = std::nullopt);

}  // namespace tavrix::agent
