#include "agent/runner.hpp"

#include "agent/device_finder.hpp"
#include "agent/usbmon_capture.hpp"
#include "devices/records.hpp"
#include "devices/udev_scan.hpp"
#include "devices/usbmon_packets.hpp"
#include "devices/usbip_port.hpp"
#include "devices/usbipd_state.hpp"
#include "platform/child.hpp"
#include "platform/console.hpp"
#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrix::agent {

namespace {

namespace asio = boost::asio;
using devices::Step;
using devices::StepOp;
using devices::StepOutcome;
using RunResult = std::expected<platform::ProcessResult, std::string>;

constexpr std::size_t kOutputLimit = 4096;
// Enough of a flood's tail that stripping escapes and bad bytes still leaves
// a full 4 KiB to keep.
constexpr std::size_t kOutputRead = 16 * kOutputLimit;

constexpr const char* kWindowsTool = "usbipd.exe";
constexpr const char* kLinuxTool = "usbip";
constexpr const char* kDesktopAgent = "tavrix-desktop";
// The driver an exported device is bound to on Linux.
constexpr std::string_view kExportDriver = "usbip-host";

// Where the kernel takes a driver for an interface, lets it go, and binds it again.
constexpr const char* kUsbDevices = "/sys/bus/usb/devices/";
constexpr const char* kUsbDrivers = "/sys/bus/usb/drivers/";
constexpr const char* kDriversProbe = "/sys/bus/usb/drivers_probe";

// usbipd-win's own words when bind or unbind is not run as administrator.
constexpr std::string_view kAccessDenied =
    "usbipd: error: Access denied; this operation requires administrator privileges.";

// The way out of kAccessDenied: bound once by hand, the device stays shared.
std::string needs_administrator(std::string_view bus_id) {
  return fmt::format("usbipd-win needs an administrator for bind and unbind: run \"usbipd bind --busid {}\" once "
                     "in an administrator terminal and the mesh keeps the device shared",
                     bus_id);
}

// Whether one of `text`'s lines is `line`, apart from spaces and a CR around it.
bool has_line(std::string_view text, std::string_view line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (platform::trim_space(text.substr(0, end)) == line) return true;
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return false;
}

// Why sudo -n refused `program`, and where the way out is written.
std::string sudo_refused(std::string_view program) {
  return fmt::format("sudo -n refused to run {} for this user: allow it without a password with the sudoers rule in "
                     "the README (Agents, \"usbip needs root\")",
                     program);
}

struct Invocation {
  std::string program;
  std::vector<std::string> args;
  std::string input = {};  // standard input; empty: none
};

// One word written to one sysfs file.
struct SysfsWrite {
  std::string file;
  std::string word;
};

std::string where(const devices::UsbSite& site) { return fmt::format("{:03}/{:03}", site.bus, site.device); }

// A name read from sysfs that goes into a path: never one that leaves its folder.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; });
}

// Writes `word` and a newline to the sysfs file `file`, as `echo word > file`
// does; never creates the file. Appending changes nothing for a sysfs
// attribute, which takes each write whole.
std::expected<void, std::string> write_sysfs(const std::string& file, const std::string& word) {
  const std::string line = word + "\n";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("write {} to {}: {}", word, file, platform::os_error_text(errno)));
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(fmt::format("write {} to {}: {}", word, file, platform::os_error_text(error)));
  if (static_cast<std::size_t>(n) != line.size()) {
    return std::unexpected(fmt::format("write {} to {}: only {} of {} bytes taken", word, file, n, line.size()));
  }
  return {};
}

StepOutcome done_without_running(std::string output) {
  return {.done = true, .exit_status = std::nullopt, .output = std::move(output), .capture = {}};
}

// Nothing ran, as what the step is for holds already.
StepOutcome skipped(std::string output) {
  return {.done = true, .exit_status = std::nullopt, .output = std::move(output), .capture = {}, .skipped = true};
}

StepOutcome failed_without_running(std::string output) {
  return {.done = false, .exit_status = std::nullopt, .output = std::move(output), .capture = {}};
}

std::string vid_pid(const Step& step) {
  return fmt::format("{}:{}", devices::hex4_upper(step.vid), devices::hex4_upper(step.pid));
}

// The first line of `text` that is not blank.
std::string_view first_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) return line;
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return {};
}

// One step under way: what runs next, and the outcome at the end.
class StepRun : public std::enable_shared_from_this<StepRun> {
 public:
  StepRun(asio::io_context& io, Step step, HostKind kind, SourceKind source, Privilege privilege, StepDone done)
      : io_(io), step_(std::move(step)), kind_(kind), source_(source), privilege_(privilege), done_(std::move(done)) {}

  void start() {
    if (auto checked = devices::check_step_values(step_); !checked) {
      return finish_soon(failed_without_running("not carried out: " + checked.error()));
    }
    const bool windows = kind_ == HostKind::windows_host;
    const std::string& bus = step_.bus_id;
    switch (step_.op) {
      case StepOp::usbipd_bind:
        return windows ? bind_unless_shared_on_windows() : bind_unless_shared_on_linux();
      case StepOp::usbipd_attach_wsl:
        if (!windows) return finish_soon(only_on(HostKind::windows_host));
        return run_last({kWindowsTool, {"attach", "--wsl", "--busid", bus}});
      case StepOp::usbipd_unbind:
        return run_last(windows ? Invocation{kWindowsTool, {"unbind", "--busid", bus}}
                                : usbip({"unbind", "-b", bus}));
      case StepOp::tunnel_expose:
        return run_last({kDesktopAgent, {"tunnel", "--reverse", "--expose", step_.exposed + ":3240"}});
      case StepOp::usbip_attach:
        if (windows) return finish_soon(only_on(HostKind::linux_host));
        // Through a relay, usbip connects to the relay's own local port.
        if (step_.relay_port != 0) {
          return run_last(usbip({"--tcp-port", std::to_string(step_.relay_port), "attach", "-r", step_.remote, "-b", bus}));
        }
        return run_last(usbip({"attach", "-r", step_.remote, "-b", bus}));
      case StepOp::usbip_detach:
        if (windows) return finish_soon(only_on(HostKind::linux_host));
        return detach_the_import();
      case StepOp::native_rebind:
        return finish_soon(done_without_running(
            fmt::format("nothing to run: {} stays with this host's own driver", vid_pid(step_))));
      case StepOp::usb_reset:
      case StepOp::usb_test:
      case StepOp::class_override:
      case StepOp::usbmon_load:
      case StepOp::usb_sniff:
        if (windows) return finish_soon(only_on(HostKind::linux_host));
        return run_device_operation();
    }
    finish_soon(failed_without_running("not carried out: an operation this agent does not know"));
  }

 private:
  StepOutcome only_on(HostKind needed) const {
    return failed_without_running(
        needed == HostKind::linux_host
            ? fmt::format("cannot run here: {} runs on a Linux host with usbip, and this host's steps run "
                          "through usbipd.exe of Windows",
                          step_text(step_))
            : fmt::format("cannot run here: {} runs on a Windows host with usbipd.exe, and this host's steps "
                          "run through usbip of Linux",
                          step_text(step_)));
  }

  Invocation usbip(std::vector<std::string> args) const { return as_root(kLinuxTool, std::move(args)); }

  // `program` as root: through sudo -n unless this process is root.
  Invocation as_root(std::string program, std::vector<std::string> args, std::string input = "") const {
    if (privilege_ == Privilege::root) return {std::move(program), std::move(args), std::move(input)};
    args.insert(args.begin(), {"-n", std::move(program)});
    return {"sudo", std::move(args), std::move(input)};
  }

  void run_device_operation() {
    if (step_.op == StepOp::usbmon_load) return load_usbmon();
    find_device(io_, source_, step_.vid, step_.pid, step_.serial,
                [self = shared_from_this()](std::expected<devices::UsbSite, std::string> site) {
                  if (!site) return self->finish(failed_without_running(site.error()));
                  self->on_found(std::move(*site));
                });
  }

  void on_found(devices::UsbSite site) {
    const std::string found = fmt::format("{} at {}{}\n", vid_pid(step_), where(site),
                                          site.sys_name.empty() ? "" : " (" + site.sys_name + ")");
    switch (step_.op) {
      case StepOp::usb_reset:
        return run_last(as_root("usbreset", {where(site)}), found);
      case StepOp::usb_test:
        return test(site, found);
      case StepOp::class_override:
        return override_class(site, found);
      case StepOp::usb_sniff:
        return sniff(site, found);
      default:
        return finish(failed_without_running("not carried out: an operation this agent does not know"));
    }
  }

  // Done when lsusb describes the device found, at its own address.
  void test(const devices::UsbSite& site, const std::string& found) {
    const std::string ids = fmt::format("{}:{}", devices::hex4_lower(step_.vid), devices::hex4_lower(step_.pid));
    run({"lsusb", {"-v", "-d", ids}, ""}, [self = shared_from_this(), site, found, ids](const RunResult& result) {
      StepOutcome outcome = self->outcome_of({"lsusb", {}, ""}, result);
      outcome.output = step_output(found + outcome.output);
      const std::string line = fmt::format("Bus {:03} Device {:03}: ID {}", site.bus, site.device, ids);
      const std::string out = result ? platform::decode_utf8_lossy(result->out) : "";
      const bool listed = out.starts_with(line) || out.find("\n" + line) != std::string::npos;
      if (outcome.done && !listed) {
        outcome.done = false;
        outcome.output = step_output(outcome.output + (outcome.output.ends_with('\n') ? "" : "\n") +
                                     fmt::format("lsusb -v -d {} does not describe the device at {}", ids, where(site)));
      }
      self->finish(std::move(outcome));
    });
  }

  // Every interface: the driver named in its driver_override, let go by the
  // driver it has, and probed again, so the kernel binds the one named.
  void override_class(const devices::UsbSite& site, const std::string& found) {
    if (site.interfaces.empty()) {
      return finish(failed_without_running(
          found +
          fmt::format("sysfs shows no interfaces of the device at {}, so no driver can be bound to them", where(site))));
    }
    std::vector<SysfsWrite> writes;
    for (const devices::UsbInterface& interface : site.interfaces) {
      if (!is_plain_name(interface.name) || (interface.driver && !is_plain_name(*interface.driver))) {
        return finish(failed_without_running(found + fmt::format("sysfs names an interface \"{}\" that cannot be written to",
                                                                 platform::escape_controls(interface.name))));
      }
      writes.push_back({kUsbDevices + interface.name + "/driver_override", step_.driver});
      if (interface.driver) writes.push_back({kUsbDrivers + *interface.driver + "/unbind", interface.name});
      writes.push_back({kDriversProbe, interface.name});
    }
    write_next(std::move(writes), 0, found);
  }

  void write_next(std::vector<SysfsWrite> writes, std::size_t next, std::string output,
                  std::optional<int> exit_status = std::nullopt) {
    if (next == writes.size()) {
      return finish({.done = true, .exit_status = exit_status, .output = step_output(output), .capture = {}});
    }
    const SysfsWrite& write = writes[next];
    output += fmt::format("{} > {}\n", write.word, write.file);
    if (privilege_ == Privilege::root) {
      if (auto written = write_sysfs(write.file, write.word); !written) {
        return finish(failed_without_running(step_output(output + written.error())));
      }
      return write_next(std::move(writes), next + 1, std::move(output));
    }
    // tee repeats the word on its standard output, which is left out.
    Invocation tee = as_root("tee", {write.file}, write.word + "\n");
    run(tee, [self = shared_from_this(), writes = std::move(writes), next, output, tee](RunResult& result) mutable {
      if (result && result->success()) {
        return self->write_next(std::move(writes), next + 1, std::move(output), result->exit_code);
      }
      if (result) result->out.clear();
      StepOutcome outcome = self->outcome_of(tee, result);
      outcome.output = step_output(output + outcome.output);
      self->finish(std::move(outcome));
    });
  }

  // usbmon is a module of its own, loaded once.
  void load_usbmon() {
    std::error_code ignored;
    if (std::filesystem::exists("/sys/module/usbmon", ignored) || std::filesystem::exists("/dev/usbmon0", ignored)) {
      return finish_soon(done_without_running("nothing to run: usbmon is loaded already"));
    }
    run_last(as_root("modprobe", {"usbmon"}));
  }

  void sniff(const devices::UsbSite& site, const std::string& found) {
    // Without the library there is no capture, whatever usbmon offers.
    if (auto loaded = load_libpcap(); !loaded) {
      return finish_soon(
          failed_without_running(found + fmt::format("cannot capture on {}: {}", step_.host, loaded.error())));
    }
    start_usbmon_capture(
        io_, site.bus, site.device, std::chrono::seconds(step_.seconds),
        [self = shared_from_this(), site, found](std::expected<Capture, std::string> capture) {
          if (!capture) {
            return self->finish(failed_without_running(
                found + fmt::format("usbmon is not available on {}: {}", self->step_.host, capture.error())));
          }
          StepOutcome outcome = done_without_running(
              found + fmt::format("captured {} packets of the device at {} on usbmon{} {}", capture->packets,
                                  where(site), site.bus,
                                  capture->full ? "until the file reached 16 MiB"
                                                : fmt::format("for {} s", self->step_.seconds)));
          outcome.capture = std::move(capture->file);
          self->finish(std::move(outcome));
        });
  }

  // usbipd-win shares a device once for good; binding it again is not needed.
  void bind_unless_shared_on_windows() {
    run({kWindowsTool, {"state"}}, [self = shared_from_this()](const RunResult& state) {
      if (state && state->success() &&
          devices::usbipd_shares(platform::decode_utf8_lossy(state->out), self->step_.bus_id)) {
        return self->finish(skipped(
            fmt::format("nothing to run: {} is shared already (usbipd.exe state shows it with a PersistedGuid)",
                        self->step_.bus_id)));
      }
      self->run_last({kWindowsTool, {"bind", "--busid", self->step_.bus_id}});
    });
  }

  void bind_unless_shared_on_linux() {
    if (devices::usb_device_driver(step_.bus_id) == kExportDriver) {
      return finish_soon(
          skipped(fmt::format("nothing to run: {} is shared already (bound to usbip-host)", step_.bus_id)));
    }
    run_last(usbip({"bind", "-b", step_.bus_id}));
  }

  // The plan names the device, not the port it came in on: `usbip port`
  // says which. Boards of one kind differ only in where they came from, so a
  // port is this board's when its bus id and remote are the step's too, as
  // far as the step names them; when more than one port could be it, none
  // is detached rather than perhaps the wrong one.
  void detach_the_import() {
    const Invocation listing = usbip({"port"});
    run(listing, [self = shared_from_this(), listing](const RunResult& listed) {
      if (!listed || !listed->success()) return self->finish(self->outcome_of(listing, listed));
      const Step& step = self->step_;
      std::vector<devices::ImportedPort> ports;
      for (devices::ImportedPort& port : devices::parse_usbip_port(platform::decode_utf8_lossy(listed->out))) {
        // An import through a relay is known by the relay's own port: another
        // import of the same board, made by hand, is left alone.
        const bool relayed = step.relay_port != 0;
        if (port.vid == step.vid && port.pid == step.pid &&
            (step.bus_id.empty() || port.remote_bus_id == step.bus_id) &&
            (relayed ? port.remote_host == "127.0.0.1" && port.remote_port == step.relay_port
                     : step.remote.empty() || port.remote_host == step.remote)) {
          ports.push_back(std::move(port));
        }
      }
      const std::string board = self->imported_board();
      if (ports.empty()) {
        return self->finish(done_without_running(
            fmt::format("nothing to run: no port of usbip port imported {}, so there is nothing to detach", board)));
      }
      if (ports.size() > 1) {
        std::string numbers;
        for (std::size_t i = 0; i < ports.size(); ++i) {
          numbers += i == 0 ? "" : i + 1 == ports.size() ? " and " : ", ";
          numbers += std::to_string(ports[i].port);
        }
        return self->finish(failed_without_running(fmt::format("ports {} {} imported {}; nothing is detached", numbers,
                                                               ports.size() == 2 ? "both" : "all", board)));
      }
      const unsigned port = ports.front().port;
      self->run_last(self->usbip({"detach", "-p", std::to_string(port)}),
                     fmt::format("port {} imported {}\n", port, board));
    });
  }

  // The board a detach is for: "2E8A:0003", "2E8A:0003 from 2-4" or
  // "2E8A:0003 from 2-4 of laptop", as far as the step names it.
  std::string imported_board() const {
    std::string board = vid_pid(step_);
    if (!step_.bus_id.empty()) board += " from " + step_.bus_id;
    if (!step_.remote.empty()) board += (step_.bus_id.empty() ? " from " : " of ") + step_.remote;
    return board;
  }

  void run(const Invocation& invocation, std::function<void(RunResult&)> then) {
    platform::start_child(io_, invocation.program, invocation.args,
                          [then = std::move(then)](RunResult result) { then(result); }, platform::Stderr::capture,
                          {}, invocation.input);
  }

  // The step's own program: its outcome is the step's.
  void run_last(Invocation invocation, std::string before = "") {
    run(invocation, [self = shared_from_this(), invocation, before](const RunResult& result) {
      StepOutcome outcome = self->outcome_of(invocation, result);
      if (!before.empty()) outcome.output = step_output(before + outcome.output);
      self->finish(std::move(outcome));
    });
  }

  StepOutcome outcome_of(const Invocation& invocation, const RunResult& result) const {
    StepOutcome outcome = run_outcome(invocation.program, result);
    // sudo complains in lines of its own; usbip's start with "usbip:".
    if (invocation.program == "sudo" && invocation.args.size() > 1 && result && result->exit_code == 1 &&
        first_line(platform::decode_utf8_lossy(result->err)).starts_with("sudo:")) {
      outcome.output = step_output(outcome.output + (outcome.output.ends_with('\n') ? "" : "\n") +
                                   sudo_refused(invocation.args[1]));
    }
    const bool shares = invocation.program == kWindowsTool && !invocation.args.empty() &&
                        (invocation.args[0] == "bind" || invocation.args[0] == "unbind");
    if (shares && !outcome.done && has_line(outcome.output, kAccessDenied)) {
      outcome.output = step_output(outcome.output + (outcome.output.ends_with('\n') ? "" : "\n") +
                                   needs_administrator(step_.bus_id));
    }
    return outcome;
  }

  void finish_soon(StepOutcome outcome) {
    asio::post(io_, [self = shared_from_this(), outcome = std::move(outcome)]() mutable {
      self->finish(std::move(outcome));
    });
  }

  void finish(StepOutcome outcome) {
    if (done_) std::exchange(done_, nullptr)(std::move(outcome));
  }

  asio::io_context& io_;
  Step step_;
  HostKind kind_;
  SourceKind source_;
  Privilege privilege_;
  StepDone done_;
};

}  // namespace

Privilege this_process_privilege() { return ::geteuid() == 0 ? Privilege::root : Privilege::sudo; }

std::string step_text(const Step& step) {
  switch (step.op) {
    case StepOp::usbipd_bind: return "usbipd bind --busid " + step.bus_id;
    case StepOp::usbipd_attach_wsl: return "usbipd attach --wsl --busid " + step.bus_id;
    case StepOp::usbipd_unbind: return "usbipd unbind --busid " + step.bus_id;
    case StepOp::tunnel_expose: return fmt::format("tavrix-desktop tunnel --reverse --expose {}:3240", step.exposed);
    case StepOp::usbip_attach: return fmt::format("usbip attach -r {} -b {}", step.remote, step.bus_id);
    case StepOp::usbip_detach: return fmt::format("usbip detach (device {})", vid_pid(step));
    case StepOp::native_rebind: return fmt::format("(native) re-bind {} to the host driver", vid_pid(step));
    case StepOp::usb_reset: return fmt::format("usb reset ioctl on {} (detach+reattach)", vid_pid(step));
    case StepOp::usb_test: return fmt::format("lsusb -v -d {} + enumerate/echo health check", vid_pid(step));
    case StepOp::class_override: return fmt::format("echo {} > driver_override ; rebind {}", step.driver, vid_pid(step));
    case StepOp::usbmon_load: return "modprobe usbmon";
    case StepOp::usb_sniff: return fmt::format("capture usbmonX for {} \u2192 pcap", vid_pid(step));
  }
  return "";
}

void run_step(asio::io_context& io, const Step& step, HostKind kind, SourceKind source, StepDone done) {
  run_step(io, step, kind, source, this_process_privilege(), std::move(done));
}

void run_step(asio::io_context& io, const Step& step, HostKind kind, SourceKind source, Privilege privilege,
              StepDone done) {
  std::make_shared<StepRun>(io, step, kind, source, privilege, std::move(done))->start();
}

StepOutcome run_outcome(std::string_view program, const RunResult& run, const platform::RunLimits& limits) {
  if (!run) return failed_without_running(fmt::format("run {}: {}", program, run.error()));
  if (run->stopped != platform::Stopped::no) {
    return failed_without_running(fmt::format("{} {}; it was stopped", program, platform::stop_reason(*run, limits)));
  }
  std::string raw = run->out;
  if (!raw.empty() && !raw.ends_with('\n') && !run->err.empty()) raw += '\n';
  raw += run->err;
  if (run->exit_code < 0) {
    if (!raw.empty() && !raw.ends_with('\n')) raw += '\n';
    return failed_without_running(step_output(raw + fmt::format("{} was ended by a signal", program)));
  }
  return {.done = run->exit_code == 0, .exit_status = run->exit_code, .output = step_output(raw), .capture = {}};
}

std::string step_output(std::string_view raw) {
  if (raw.size() > kOutputRead) raw.remove_prefix(raw.size() - kOutputRead);
  std::string text = platform::strip_ansi(platform::decode_utf8_lossy(raw));
  if (text.size() <= kOutputLimit) return text;
  std::size_t start = text.size() - kOutputLimit;
  // Never half a character: skip the continuation bytes of one cut through.
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return text.substr(start);
}

}  // namespace tavrix::agent
