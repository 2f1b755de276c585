#pragma once
// `doctor`: what the agents of this machine need, checked one thing at a
// time. Every check only looks: tools are found on PATH, usbipd.exe is asked
// its version, modprobe only ever runs with --dry-run, the dashboard is asked
// GET questions, and nothing is written.

#include "cli/agent_env_file.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::cli {

enum class Level { ok, warn, error };

// One check's finding: the host it concerns first (or the folder, for
// settings of no host), then what was found and, for a fault, what to do.
struct Finding {
  Level level = Level::ok;
  std::string subject;
  std::string text;

  bool operator==(const Finding&) const = default;
};
using Findings = std::vector<Finding>;

// What an agent on a host works with.
enum class HostRole {
  windows_source,  // usbipd-win's usbipd.exe, run from the machine's WSL2
  linux_target,    // usbip attach through vhci-hcd
  linux_source,    // usbip bind to usbip-host, exported by a USB/IP server
};

// The role of catalogue host `host_id`; nothing for a name outside the mesh.
std::optional<HostRole> role_of(std::string_view host_id);

// usbipd.exe on PATH, and a version that says which devices WSL attached.
Findings check_usbipd_exe(const std::string& host);
// usbip and the vhci-hcd module (needed), usbreset, lsusb and usbmon (for
// the device operations).
Findings check_linux_target(const std::string& host);
// usbip, the usbip-host module and a USB/IP server answering where the agent
// looks for it (TAVRIX_USB_USBIP_SERVER, else 127.0.0.1:3240).
Findings check_linux_source(const std::string& host);
// The dashboard of `env` answering (showing the pinned key over TLS), and
// taking env's token for `host`.
Findings check_dashboard(const std::string& host, const AgentEnv& env);
// Every check of host `host_id`: its tools by role, then its agent settings
// and the dashboard they name. A name outside the mesh is one ERROR.
Findings check_host(const std::string& host_id);
// The checks of every host with agent settings here; an ERROR saying what to
// do when there are none.
Findings check_configured_hosts();

// One line per finding, in order: OK on standard output, WARN and ERROR on
// standard error.
void print_findings(const Findings& findings);

}  // namespace tavrix::cli
