#pragma once
// One handler per subcommand. Each returns success or the one-line failure
// text that the dispatcher prints as an ERROR line; none prints its own
// failure, but for doctor, whose findings are its output.

#include "cli/command_line.hpp"

#include <expected>
#include <string>

namespace tavrix::cli {

using Outcome = std::expected<void, std::string>;

// Prints the inventory document as pretty JSON. Never fails.
Outcome run_list(const ListArgs& args);
// Client commands against a running dashboard server.
Outcome run_health(const HealthArgs& args);
Outcome run_mount(const MountArgs& args);
Outcome run_unmount(const UnmountArgs& args);
// One line per device, or /state's devices as JSON.
Outcome run_devices(const DevicesArgs& args);
// One line per standing route.
Outcome run_routes(const RoutesArgs& args);
// The action log oldest first; with follow, new entries until interrupted.
Outcome run_log(const LogArgs& args);
// reset, test, class override or sniff; with wait, fails unless carried out.
Outcome run_operation(const OperationArgs& args);
// Prints a host's token and the command that joins it to the mesh.
Outcome run_invite(const InviteArgs& args);
// Reads a host's token, proves it with one report, and writes the agent's settings.
Outcome run_join(const JoinArgs& args);
// Writes the skill document for coding agents.
Outcome run_install(const InstallArgs& args);
// Prints the completion script of `args.shell`. Never fails.
Outcome run_completions(const CompletionsArgs& args);
// Prints the own token of `args.host_id`, made from the secret in
// TAVRIX_USB_AGENT_TOKEN; fails when the variable is unset or the secret unfit.
Outcome run_agent_token(const AgentTokenArgs& args);
// Prints the pin of the dashboard's own TLS key and its certificate's
// fingerprint, making the pair when there is none; fails when it cannot be kept.
Outcome run_tls_pin(const TlsPinArgs& args);

// A failure whose lines a handler printed itself, one per fault found: the
// process ends with status 1 and the dispatcher adds no ERROR line of its own.
struct AlreadyTold {};
using ToldOutcome = std::expected<void, AlreadyTold>;

// Checks what the agents of this machine need and prints one OK, WARN or
// ERROR line per check; fails when any line is an ERROR. Changes nothing.
ToldOutcome run_doctor(const DoctorArgs& args);

// Parses the arguments, runs the chosen handler and returns the exit status.
int run(int argc, const char* const* argv);

}  // namespace tavrix::cli
