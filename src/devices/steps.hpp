#pragma once
// A plan's text as typed steps: which host runs each, what it does and with
// which values, and how it follows the step before (" && " or " ; "). Both
// ends use this one reader, so a value is checked where it arrives and again
// where it is used.

#include "devices/records.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::devices {

enum class StepOp {
  usbipd_bind,        // usbipd bind --busid B
  usbipd_attach_wsl,  // usbipd attach --wsl --busid B
  usbipd_unbind,      // usbipd unbind --busid B
  tunnel_expose,      // tavrix-desktop tunnel --reverse --expose S:3240
  usbip_attach,       // usbip attach -r R -b B
  usbip_detach,       // usbip detach (device V:P)
  native_rebind,      // (native) re-bind V:P to the host driver
  usb_reset,          // usb reset ioctl on V:P: usbreset BBB/DDD where the device sits
  usb_test,           // lsusb -v -d V:P: the device enumerates and describes itself
  class_override,     // every interface of V:P rebound to `driver` through driver_override
  usbmon_load,        // modprobe usbmon, when usbmon is missing
  usb_sniff,          // V:P's traffic on its bus's usbmon for `seconds`, uploaded as pcap
};

// How a step follows the one before it.
enum class StepJoin {
  first,         // the plan's first step
  if_done,       // after " && ": only when the step before is done
  regardless,    // after " ; ": whatever became of the step before
};

struct Step {
  std::string host;     // the host whose agent runs it
  std::string command;  // the part of the plan, without its bracket
  StepOp op = StepOp::native_rebind;
  StepJoin join = StepJoin::first;
  std::string bus_id;   // bind, attach --wsl, unbind, usbip attach; detach: its bus id on the source, or empty
  std::string remote;   // usbip attach: a catalogue host id or 127.0.0.1; detach: the same, or empty
  std::string exposed;  // tunnel: the catalogue host whose port 3240 is exposed
  std::uint16_t vid = 0;  // detach, re-bind and the device operations
  std::uint16_t pid = 0;
  std::string serial;   // device operations: tells boards of one VID:PID apart (empty: none known)
  std::string driver;   // class override: usbhid, usb-storage or cdc_acm
  int seconds = 0;      // sniff: how long to capture, 1 to 60
  // Not of the plan's text: the relay an attach goes through, or whose port a
  // detach takes; empty for every other step.
  std::string relay_id;
  // The agent's own, never on the wire: the local port its end of the relay
  // listens on (an attach goes through it, a detach takes the port imported through it).
  std::uint16_t relay_port = 0;

  bool operator==(const Step&) const = default;
};

// "usbipd_bind", "usbip_detach", ...: the op's name on the wire.
std::string_view step_op_name(StepOp op);

// The steps of `plan`, or why an agent cannot carry it out: "plan step
// \"{part}\": {reason}". The plan splits at " ; " and " && "; a part that
// starts with "[host] " runs there, one without runs where the part before it ran.
std::expected<std::vector<Step>, std::string> plan_steps(std::string_view plan);

// The driver a class override binds for one of the page's classes ("hid",
// "storage", "serial"), or nothing for any other word.
std::optional<std::string> class_driver(std::string_view class_name);

// The hosts a plan names in its brackets, each once, in order of first
// mention; read without judging the rest of the text.
std::vector<std::string> plan_hosts(std::string_view plan);

// What is wrong with one of the step's values (a bus id that is not a
// bus-port path, a host that is not in the catalogue), or nothing.
std::expected<void, std::string> check_step_values(const Step& step);

// What became of one step where it ran.
struct StepOutcome {
  bool done = false;                   // "done", else "failed"
  std::optional<int> exit_status;      // of the last program run; nothing when none ran or a signal ended it
  std::string output;                  // stdout and stderr: the last 4 KiB, lossy UTF-8, escapes stripped
  std::string capture;                 // a sniff's pcap file, to upload; never part of the outcome's JSON
  bool skipped = false;                // with done: nothing ran, as what the step is for holds already
};

// "failed" for an outcome not done, "skipped" for a done one that was
// skipped, else "done": the outcome's status on the wire.
std::string_view outcome_status(const StepOutcome& outcome);

// The body of POST /agents/outcome: host_id, step_id, status ("done",
// "skipped" or "failed", see outcome_status), exit_status (integer or null)
// and output.
Json outcome_to_json(const std::string& host_id, std::string_view step_id, const StepOutcome& outcome);

// The step as a dashboard hands it to an agent: id, host_id, op, command and
// the op's values (bus_id, driver, exposed, pid, remote, seconds, serial, vid;
// null where unused or, for a detach's bus_id and remote, not known), and
// relay_id when the step has one.
Json step_to_json(const Step& step, std::string_view id);

// The step a dashboard handed over, every value checked again; the id beside it.
struct HandedStep {
  std::string id;
  Step step;
};
std::expected<HandedStep, std::string> read_handed_step(const Json& body);

// Whether `id` is written as a relay's id: 1 to 64 base64url characters.
bool is_relay_id(std::string_view id);

}  // namespace tavrix::devices
