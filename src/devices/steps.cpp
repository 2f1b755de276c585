#include "devices/steps.hpp"

#include "devices/catalogue.hpp"
#include "devices/reported_text.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace tavrix::devices {

namespace {

using Failure = std::unexpected<std::string>;

constexpr std::array<std::pair<StepOp, std::string_view>, 12> kOpNames{{
    {StepOp::usbipd_bind, "usbipd_bind"},
    {StepOp::usbipd_attach_wsl, "usbipd_attach_wsl"},
    {StepOp::usbipd_unbind, "usbipd_unbind"},
    {StepOp::tunnel_expose, "tunnel_expose"},
    {StepOp::usbip_attach, "usbip_attach"},
    {StepOp::usbip_detach, "usbip_detach"},
    {StepOp::native_rebind, "native_rebind"},
    {StepOp::usb_reset, "usb_reset"},
    {StepOp::usb_test, "usb_test"},
    {StepOp::class_override, "class_override"},
    {StepOp::usbmon_load, "usbmon_load"},
    {StepOp::usb_sniff, "usb_sniff"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kClassDrivers{{
    {"hid", "usbhid"},
    {"storage", "usb-storage"},
    {"serial", "cdc_acm"},
}};

// The class override's plan writes the driver, then rebinds: one step for
// the agent, so the " ; " inside it does not split it.
constexpr std::string_view kOverrideWrite = "echo <driver> > driver_override";
constexpr int kDefaultSniffSeconds = 10;

bool is_catalogue_host(std::string_view id) {
  const auto hosts = host_catalogue(false);
  return std::any_of(hosts.begin(), hosts.end(), [&](const Host& h) { return h.id == id; });
}

// "2E8A:0003" (either case) as two numbers.
std::optional<std::pair<std::uint16_t, std::uint16_t>> read_vid_pid(std::string_view text) {
  if (text.size() != 9 || text[4] != ':') return std::nullopt;
  const auto vid = parse_hex4(text.substr(0, 4));
  const auto pid = parse_hex4(text.substr(5));
  if (!vid || !pid) return std::nullopt;
  return std::pair{*vid, *pid};
}

// `text` without `prefix` and `suffix`, when it has both.
std::optional<std::string_view> between(std::string_view text, std::string_view prefix, std::string_view suffix) {
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix)) {
    return std::nullopt;
  }
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// The typed form of one part's command (its host already taken off).
std::expected<Step, std::string> read_command(std::string_view command) {
  Step step;
  step.command = std::string(command);
  std::optional<std::string_view> ids;  // the VID:PID an op names, read below
  if (auto bus = between(command, "usbipd bind --busid ", "")) {
    step.op = StepOp::usbipd_bind;
    step.bus_id = std::string(*bus);
  } else if (auto wsl_bus = between(command, "usbipd attach --wsl --busid ", "")) {
    step.op = StepOp::usbipd_attach_wsl;
    step.bus_id = std::string(*wsl_bus);
  } else if (auto unbind_bus = between(command, "usbipd unbind --busid ", "")) {
    step.op = StepOp::usbipd_unbind;
    step.bus_id = std::string(*unbind_bus);
  } else if (auto exposed = between(command, "tavrix-desktop tunnel --reverse --expose ", ":3240")) {
    step.op = StepOp::tunnel_expose;
    step.exposed = std::string(*exposed);
  } else if (auto attach = between(command, "usbip attach -r ", "")) {
    const std::size_t b = attach->find(" -b ");
    if (b == std::string_view::npos) return Failure("usbip attach needs -r REMOTE -b BUSID");
    step.op = StepOp::usbip_attach;
    step.remote = std::string(attach->substr(0, b));
    step.bus_id = std::string(attach->substr(b + 4));
  } else if (auto detach = between(command, "usbip detach (device ", ")")) {
    step.op = StepOp::usbip_detach;
    ids = *detach;
  } else if (auto rebind = between(command, "(native) re-bind ", " to the host driver")) {
    step.op = StepOp::native_rebind;
    ids = *rebind;
  } else if (auto reset = between(command, "usb reset ioctl on ", " (detach+reattach)")) {
    step.op = StepOp::usb_reset;
    ids = *reset;
  } else if (auto test = between(command, "lsusb -v -d ", " + enumerate/echo health check")) {
    step.op = StepOp::usb_test;
    ids = *test;
  } else if (auto rebind_class = between(command, std::string(kOverrideWrite) + " ; rebind ", "")) {
    step.op = StepOp::class_override;
    step.driver = "usbhid";
    ids = *rebind_class;
  } else if (command == "modprobe usbmon") {
    step.op = StepOp::usbmon_load;
  } else if (auto sniff = between(command, "capture usbmonX for ", " \u2192 pcap")) {
    step.op = StepOp::usb_sniff;
    step.seconds = kDefaultSniffSeconds;
    ids = *sniff;
  } else {
    return Failure("no agent carries out this command");
  }
  if (ids) {
    const auto numbers = read_vid_pid(*ids);
    if (!numbers) return Failure(fmt::format("\"{}\" is not VID:PID", *ids));
    std::tie(step.vid, step.pid) = *numbers;
  }
  return step;
}

bool names_device(StepOp op) {
  return op == StepOp::usbip_detach || op == StepOp::native_rebind || op == StepOp::usb_reset ||
         op == StepOp::usb_test || op == StepOp::class_override || op == StepOp::usb_sniff;
}

bool is_device_operation(StepOp op) {
  return op == StepOp::usb_reset || op == StepOp::usb_test || op == StepOp::class_override || op == StepOp::usb_sniff;
}

bool uses_bus_id(StepOp op) {
  return op == StepOp::usbipd_bind || op == StepOp::usbipd_attach_wsl || op == StepOp::usbipd_unbind ||
         op == StepOp::usbip_attach;
}

}  // namespace

std::string_view step_op_name(StepOp op) {
  for (const auto& [value, name] : kOpNames) {
    if (value == op) return name;
  }
  return "";
}

std::optional<std::string> class_driver(std::string_view class_name) {
  for (const auto& [name, driver] : kClassDrivers) {
    if (name == class_name) return std::string(driver);
  }
  return std::nullopt;
}

std::vector<std::string> plan_hosts(std::string_view plan) {
  std::vector<std::string> hosts;
  for (std::size_t open = plan.find('['); open != std::string_view::npos; open = plan.find('[', open + 1)) {
    const bool starts_part = open == 0 || plan.substr(0, open).ends_with(" ; ") || plan.substr(0, open).ends_with(" && ");
    const std::size_t close = plan.find("] ", open);
    if (!starts_part || close == std::string_view::npos) continue;
    std::string host(plan.substr(open + 1, close - open - 1));
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  }
  return hosts;
}

std::expected<void, std::string> check_step_values(const Step& step) {
  if (!is_catalogue_host(step.host)) {
    return Failure(fmt::format("host \"{}\" is not a host of the mesh", step.host));
  }
  // A detach names the import's bus id and remote when the dashboard knows them.
  const bool detach = step.op == StepOp::usbip_detach;
  if ((uses_bus_id(step.op) || (detach && !step.bus_id.empty())) && !is_bus_port_path(step.bus_id)) {
    return Failure(fmt::format("bus id \"{}\" is not a USB bus-port path", step.bus_id));
  }
  if ((step.op == StepOp::usbip_attach || (detach && !step.remote.empty())) && step.remote != "127.0.0.1" &&
      !is_catalogue_host(step.remote)) {
    return Failure(fmt::format("remote \"{}\" is neither a host of the mesh nor 127.0.0.1", step.remote));
  }
  if (step.op == StepOp::tunnel_expose && !is_catalogue_host(step.exposed)) {
    return Failure(fmt::format("exposed host \"{}\" is not a host of the mesh", step.exposed));
  }
  if (is_device_operation(step.op) &&
      (step.serial.size() > 255 || !platform::is_valid_utf8(step.serial) ||
       std::any_of(step.serial.begin(), step.serial.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))) {
    return Failure("serial is longer than 255 bytes, not UTF-8 or holds control characters");
  }
  if (step.op == StepOp::class_override &&
      std::none_of(kClassDrivers.begin(), kClassDrivers.end(), [&](const auto& entry) { return entry.second == step.driver; })) {
    return Failure(fmt::format("driver \"{}\" is none of usbhid, usb-storage, cdc_acm", step.driver));
  }
  if (step.op == StepOp::usb_sniff && (step.seconds < 1 || step.seconds > 60)) {
    return Failure(fmt::format("a capture of {} seconds is outside 1 to 60", step.seconds));
  }
  return {};
}

std::expected<std::vector<Step>, std::string> plan_steps(std::string_view plan) {
  std::vector<Step> steps;
  std::string host;
  StepJoin join = StepJoin::first;
  std::string_view rest = plan;
  while (true) {
    const std::size_t seq = rest.find(" ; ");
    const std::size_t both = rest.find(" && ");
    std::size_t end = std::min(seq, both);
    if (end == seq && end != std::string_view::npos && rest.substr(0, end).ends_with(kOverrideWrite)) {
      end = std::min(rest.find(" ; ", seq + 3), rest.find(" && ", seq + 3));
    }
    const bool sequential = end != std::string_view::npos && rest.substr(end).starts_with(" ; ");
    std::string_view part = rest.substr(0, end);
    const std::string_view whole = part;
    if (part.starts_with('[')) {
      const std::size_t close = part.find("] ");
      if (close == std::string_view::npos) {
        return Failure(fmt::format("plan step \"{}\": its host has no closing \"] \"", whole));
      }
      host = std::string(part.substr(1, close - 1));
      part.remove_prefix(close + 2);
    } else if (steps.empty()) {
      return Failure(fmt::format("plan step \"{}\": the first step names no host", whole));
    }
    auto step = read_command(part);
    if (!step) return Failure(fmt::format("plan step \"{}\": {}", whole, step.error()));
    step->host = host;
    step->join = join;
    if (auto checked = check_step_values(*step); !checked) {
      return Failure(fmt::format("plan step \"{}\": {}", whole, checked.error()));
    }
    steps.push_back(std::move(*step));
    if (end == std::string_view::npos) break;
    join = sequential ? StepJoin::regardless : StepJoin::if_done;
    rest.remove_prefix(end + (sequential ? 3 : 4));
  }
  return steps;
}

Json step_to_json(const Step& step, std::string_view id) {
  const auto text_or_null = [](const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); };
  const bool ids = names_device(step.op);
  Json json{{"bus_id", text_or_null(step.bus_id)},
              {"command", step.command},
              {"driver", text_or_null(step.driver)},
              {"exposed", text_or_null(step.exposed)},
              {"host_id", step.host},
              {"id", id},
              {"op", step_op_name(step.op)},
              {"pid", ids ? Json(step.pid) : Json(nullptr)},
              {"remote", text_or_null(step.remote)},
              {"seconds", step.op == StepOp::usb_sniff ? Json(step.seconds) : Json(nullptr)},
              {"serial", text_or_null(step.serial)},
              {"vid", ids ? Json(step.vid) : Json(nullptr)}};
  if (!step.relay_id.empty()) json["relay_id"] = step.relay_id;
  return json;
}

bool is_relay_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 &&
         id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string_view::npos;
}

std::string_view outcome_status(const StepOutcome& outcome) {
  if (!outcome.done) return "failed";
  return outcome.skipped ? "skipped" : "done";
}

Json outcome_to_json(const std::string& host_id, std::string_view step_id, const StepOutcome& outcome) {
  return Json{{"exit_status", outcome.exit_status ? Json(*outcome.exit_status) : Json(nullptr)},
              {"host_id", host_id},
              {"output", outcome.output},
              {"status", outcome_status(outcome)},
              {"step_id", step_id}};
}

std::expected<HandedStep, std::string> read_handed_step(const Json& body) {
  if (!body.is_object()) return Failure("step: not a JSON object");
  HandedStep handed;
  const auto text = [&](const char* key) { return text_member(body, key).value_or(""); };
  handed.id = text("id");
  if (handed.id.empty() || handed.id.size() > 64) return Failure("step: id missing or longer than 64 characters");
  const std::string op = text("op");
  const auto known = std::find_if(kOpNames.begin(), kOpNames.end(), [&](const auto& entry) { return entry.second == op; });
  if (known == kOpNames.end()) return Failure(fmt::format("step {}: unknown op \"{}\"", handed.id, op));
  Step& step = handed.step;
  step.op = known->first;
  step.host = text("host_id");
  step.command = text("command");
  step.bus_id = text("bus_id");
  step.remote = text("remote");
  step.exposed = text("exposed");
  step.serial = text("serial");
  step.driver = text("driver");
  step.relay_id = text("relay_id");
  if (!step.relay_id.empty() && (!is_relay_id(step.relay_id) || (step.op != StepOp::usbip_attach &&
                                                                  step.op != StepOp::usbip_detach))) {
    return Failure(fmt::format("step {}: relay_id is not a relay's id for an attach or a detach", handed.id));
  }
  if (step.op == StepOp::usb_sniff) {
    const auto seconds = body.find("seconds");
    if (seconds == body.end() || !seconds->is_number_integer()) {
      return Failure(fmt::format("step {}: seconds is not a whole number", handed.id));
    }
    step.seconds = static_cast<int>(std::clamp<std::int64_t>(seconds->get<std::int64_t>(), -1, 1000));
  }
  if (names_device(step.op)) {
    for (auto [key, field] : {std::pair{"vid", &step.vid}, std::pair{"pid", &step.pid}}) {
      const auto value = body.find(key);
      if (value == body.end() || !value->is_number_unsigned() || value->get<std::uint64_t>() > 0xFFFF) {
        return Failure(fmt::format("step {}: {} is not a 16-bit number", handed.id, key));
      }
      *field = value->get<std::uint16_t>();
    }
  }
  if (auto checked = check_step_values(step); !checked) {
    return Failure(fmt::format("step {}: {}", handed.id, checked.error()));
  }
  return handed;
}

}  // namespace tavrix::devices
