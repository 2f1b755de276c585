#pragma once
// One typed step of a plan carried out on this host: the program it stands
// for, started with an argument vector and never through a shell, within the
// limits of every child; and what became of it. The agent uses it for the
// steps the dashboard hands it, and the dashboard for those of its own host.

#include "agent/sources.hpp"
#include "devices/steps.hpp"
#include "platform/process.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace tavrix::agent {

// Which USB/IP tool carries out the steps here.
enum class HostKind {
  windows_host,  // usbipd-win's usbipd.exe, started from the machine's WSL2
  linux_host,    // usbip of the Linux USB/IP tools
};

// How a program that needs root (usbip) is started.
enum class Privilege {
  root,  // as it is
  sudo,  // through `sudo -n`, which refuses rather than asks for a password
};

// root when this process runs as root, else sudo.
Privilege this_process_privilege();

// The step as a plan writes it, rebuilt from its values: "usbipd bind --busid 2-4".
std::string step_text(const devices::Step& step);

using StepDone = std::function<void(devices::StepOutcome)>;

// Carries out `step` on a host of `kind` and later calls `done` once, on io's
// thread and never from inside this call. The step's values are checked
// again before any of them reaches an argument vector; a step this host
// cannot carry out fails without running anything. A bind of a device
// shared already is skipped; a detach detaches the one port that imported
// the step's board, and none when no port or several could be it. The device
// operations find their device in what `source` lists (see find_device); a
// sniff's outcome carries the pcap file. `privilege` defaults to this process's own.
void run_step(boost::asio::io_context& io, const devices::Step& step, HostKind kind, SourceKind source,
              StepDone done);
void run_step(boost::asio::io_context& io, const devices::Step& step, HostKind kind, SourceKind source,
              Privilege privilege, StepDone done);

// What one run of `program` means for its step: done when it exited with
// status 0; the exit status when it exited at all; its standard output and
// error as step_output() makes them. A program that could not start, was
// stopped at a limit or ended by a signal fails the step, and the output
// says which.
devices::StepOutcome run_outcome(std::string_view program,
                                 const std::expected<platform::ProcessResult, std::string>& run,
                                 const platform::RunLimits& limits = {});

// `raw` as a step's output: the last 4 KiB of it, as UTF-8 with invalid
// sequences replaced, without terminal escape sequences.
std::string step_output(std::string_view raw);

}  // namespace tavrix::agent
