#include "app/handlers/handlers.hpp"
#include "app/mesh/jobs.hpp"
#include "app/mesh/standing_routes.hpp"
#include "devices/plans.hpp"
#include "devices/routing.hpp"
#include "devices/steps.hpp"
#include "platform/clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace tavrix::app {

namespace {

using devices::text_member;

std::string text_or_empty(const Json& object, const char* key) { return text_member(object, key).value_or(""); }

Json blocked(const std::string& reason) { return Json{{"blocked", true}, {"error", reason}}; }

// The log entry every accepted action appends; `mechanism` only for mounts.
Json log_entry(const std::string& op, const std::string& device_id, const Json& device, const std::string& target,
               const std::string& command, const char* status) {
  auto name = device.find("name");
  return Json{{"command", command},
              {"device", name != device.end() ? *name : Json(nullptr)},
              {"device_id", device_id},
              {"op", op},
              {"status", status},
              {"target", target},
              {"ts", platform::now_ms()}};
}

// The device view the action is about, or the 404 answer.
std::expected<Json, Response> find_subject(const ActionRequest& action, const Json& inventory) {
  auto device = devices::find_device(inventory, action.device_id);
  if (!device) {
    return std::unexpected(error_response(404, fmt::format("unknown device: {}", action.device_id)));
  }
  return std::move(*device);
}

// Which action's plan is carried out: moving a device needs its bus id (and
// a mount one that can be exported); the device operations find the device
// by VID:PID where it is mounted.
enum class Carried { mount, unmount, device_operation };

// The steps of an action that agents carry out; nothing when no host of its
// plan carries out work (or the device is a demo one), so the action is only
// recorded, as it always was; or the 409 of a plan that cannot be carried out.
std::expected<std::optional<std::vector<devices::Step>>, Response> carried_steps(const JobDesk* jobs,
                                                                               const std::string& device_id,
                                                                               const Json& device,
                                                                               const std::string& command,
                                                                               Carried action) {
  if (jobs == nullptr || device.value("demo", false)) return std::nullopt;
  const auto hosts = devices::plan_hosts(command);
  if (std::none_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return jobs->host_executes(h); })) {
    return std::nullopt;
  }
  if (action != Carried::device_operation && !text_member(device, "bus_id")) {
    return std::unexpected(error_response(
        409, fmt::format("{} has no known bus id, so no agent can act on it: start the agent of {} with --source udev "
                         "(lsusb does not tell bus ids)",
                         device_id, text_or_empty(device, "source_id"))));
  }
  if (action == Carried::mount && text_member(device, "class") == "Hub") {
    return std::unexpected(error_response(
        409, fmt::format("{} is a USB hub, and a hub cannot be exported (the kernel's usbip-host never binds one)",
                         device_id)));
  }
  auto steps = devices::plan_steps(command);
  if (!steps) return std::unexpected(error_response(409, fmt::format("cannot carry out {}: {}", command, steps.error())));
  return std::move(*steps);
}

// What a plan's text cannot say: the serial that tells boards of one VID:PID
// apart, the chosen class's driver and the capture's length; each value
// checked as the agent will check it.
std::expected<void, std::string> fill_operation_values(std::vector<devices::Step>& steps, const Json& device,
                                                       const ActionRequest& action) {
  for (devices::Step& step : steps) {
    using devices::StepOp;
    if (step.op == StepOp::usb_reset || step.op == StepOp::usb_test || step.op == StepOp::class_override ||
        step.op == StepOp::usb_sniff) {
      step.serial = text_or_empty(device, "serial");
    }
    if (step.op == StepOp::class_override) step.driver = devices::class_driver(action.device_class).value_or("usbhid");
    if (step.op == StepOp::usb_sniff && action.seconds) step.seconds = *action.seconds;
    if (auto checked = devices::check_step_values(step); !checked) return checked;
  }
  return {};
}

// One device, one carried-out action at a time: the 409 for a device whose
// action is still under way, or nothing.
std::optional<Response> busy_answer(const JobDesk* jobs, const std::string& device_id) {
  if (jobs == nullptr) return std::nullopt;
  const auto busy = jobs->busy(device_id);
  if (!busy) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - busy->since);
  return error_response(409, fmt::format("{} has a {} running since {} s; wait for its outcome", device_id, busy->op,
                                         seconds.count()));
}

// A carried-out action as the job desk and the log know it.
struct CarriedEntry {
  std::uint64_t job = 0;       // the number its entry was pushed as
  std::uint64_t entry_id = 0;  // the id its entry and answer carry
};

// Logs a carried-out action with its steps and an id, and hands the steps to the job desk.
CarriedEntry carry_out(AppState& state, JobDesk& jobs, Json entry, std::vector<devices::Step> steps,
                       JobSubject subject) {
  const std::uint64_t entry_id = jobs.next_entry_id();
  entry["entry_id"] = entry_id;
  const std::uint64_t number = log_action_numbered(state, JobDesk::running_entry(std::move(entry), steps));
  jobs.start(std::move(subject), std::move(steps), number);
  return {number, entry_id};
}

}  // namespace

std::expected<ActionRequest, Response> read_action(const Request& request, bool needs_target, std::string_view op) {
  auto body = read_json_body(request);
  if (!body) {
    return std::unexpected(error_response(400, body.error()));
  }
  ActionRequest action;
  auto device_id = text_member(*body, "device_id");
  if (!device_id) {
    return std::unexpected(error_response(400, "device_id required"));
  }
  action.device_id = std::move(*device_id);
  if (needs_target) {
    auto target_id = text_member(*body, "target_id");
    if (!target_id) {
      return std::unexpected(error_response(400, "target_id required"));
    }
    action.target_id = std::move(*target_id);
  }
  // The page sends the class its select shows; scripts may leave it out.
  if (op == "class_override" && body->is_object()) {
    if (auto given = body->find("class"); given != body->end()) {
      if (!given->is_string() || !devices::class_driver(given->get_ref<const std::string&>())) {
        return std::unexpected(error_response(400, "class must be one of hid, storage, serial"));
      }
      action.device_class = given->get<std::string>();
    }
  }
  if (op == "sniff" && body->is_object()) {
    if (auto given = body->find("seconds"); given != body->end()) {
      if (!given->is_number_integer() || given->get<std::int64_t>() < 1 || given->get<std::int64_t>() > 60) {
        return std::unexpected(error_response(400, "seconds must be a whole number from 1 to 60"));
      }
      action.seconds = given->get<int>();
    }
  }
  return action;
}

Response handle_mount(const ActionRequest& action, AppState& state, const Json& inventory, JobDesk* jobs,
                      StandingRoutes* routes) {
  auto subject = find_subject(action, inventory);
  if (!subject) {
    return subject.error();
  }
  const std::string& device_id = action.device_id;
  const std::string& target_id = action.target_id;
  const Json& device = *subject;
  if (auto busy = busy_answer(jobs, device_id)) return std::move(*busy);

  const Json* target = nullptr;
  if (auto targets = device.find("targets"); targets != device.end() && targets->is_array()) {
    for (const Json& t : *targets) {
      if (text_member(t, "host_id") == target_id) {
        target = &t;
        break;
      }
    }
  }
  if (target == nullptr) {
    return error_response(400, fmt::format("{} cannot be mounted on {} (not in routing matrix)", device_id, target_id));
  }
  if (const std::string reason = text_or_empty(*target, "blocked_reason"); !reason.empty()) {
    return json_response(409, blocked(reason));
  }
  const std::string mechanism = text_member(*target, "mechanism").value_or("native");
  // A native mount leaves the device where it is: carried out onto another
  // host, it would be logged done with nothing moved.
  const std::string source = text_or_empty(device, "source_id");
  if (jobs != nullptr && !device.value("demo", false) && mechanism == devices::mechanism::native &&
      target_id != source && jobs->host_executes(target_id)) {
    return error_response(409, fmt::format("{} is plugged into {}; a native mount keeps a device on its own machine, "
                                           "and {} has no USB/IP client that agents drive",
                                           device_id, source, target_id));
  }
  const std::string command = devices::plan_command("mount", device, target_id, mechanism);
  auto carried = carried_steps(jobs, device_id, device, command, Carried::mount);
  if (!carried) {
    return carried.error();
  }

  Json entry = log_entry("mount", device_id, device, target_id, command, "applied");
  entry["mechanism"] = mechanism;
  Json answer{{"command", command},
              {"device_id", device_id},
              {"mechanism", mechanism},
              {"mounted_on", target_id},
              {"ok", true}};
  if (*carried) {
    // The log says which mounts no one asked for just now.
    if (action.by_route) entry["by"] = "route";
    const CarriedEntry started =
        carry_out(state, *jobs, std::move(entry), std::move(**carried),
                  JobSubject{.device_id = device_id, .op = "mount", .source_host = source, .pinned = target_id,
                             .carried_to = target_id, .kind = JobKind::moves_device, .keep_share = false});
    if (routes) routes->mount_started(device, target_id, mechanism, started.job);
    answer["entry_id"] = started.entry_id;
  } else {
    state.mounts.with([&](devices::MountOverrides& mounts) { mounts[device_id] = target_id; });
    state.carried.with([&](CarriedMounts& c) { c.erase(device_id); });
    log_action(state, std::move(entry));
    if (routes) routes->device_moved(device);
  }
  return json_response(200, answer);
}

Response handle_unmount(const ActionRequest& action, AppState& state, const Json& inventory, JobDesk* jobs,
                        StandingRoutes* routes) {
  auto subject = find_subject(action, inventory);
  if (!subject) {
    return subject.error();
  }
  const std::string& device_id = action.device_id;
  const Json& device = *subject;
  if (auto busy = busy_answer(jobs, device_id)) return std::move(*busy);
  const std::string mounted = text_or_empty(device, "mounted_on");
  if (mounted.empty()) {
    return error_response(409, "device is not mounted");
  }
  const std::string command = devices::plan_command("unmount", device, mounted, "");
  auto carried = carried_steps(jobs, device_id, device, command, Carried::unmount);
  if (!carried) {
    return carried.error();
  }
  Json entry = log_entry("unmount", device_id, device, mounted, command, "applied");
  // Asked before the route ends: a share the user made before the mount stays.
  const bool keep_share = routes != nullptr && routes->shared_before(device);
  // An unmount ends the device's route whatever becomes of it.
  if (routes) routes->device_moved(device);
  Json answer{{"command", command}, {"device_id", device_id}, {"ok", true}};
  if (*carried) {
    std::vector<devices::Step> steps = std::move(**carried);
    // The detach takes the port that imported this board (its bus id on the
    // source), never another board of the same VID:PID.
    for (devices::Step& step : steps) {
      if (step.op == devices::StepOp::usbip_detach) step.bus_id = text_or_empty(device, "bus_id");
    }
    const CarriedEntry started =
        carry_out(state, *jobs, std::move(entry), std::move(steps),
                  JobSubject{.device_id = device_id, .op = "unmount", .source_host = text_or_empty(device, "source_id"),
                             .pinned = std::nullopt, .carried_to = std::nullopt, .kind = JobKind::moves_device,
                             .keep_share = keep_share});
    answer["entry_id"] = started.entry_id;
  } else {
    state.mounts.with([&](devices::MountOverrides& mounts) { mounts[device_id] = std::nullopt; });
    state.carried.with([&](CarriedMounts& c) { c.erase(device_id); });
    log_action(state, std::move(entry));
  }
  return json_response(200, answer);
}

Response handle_device_op(const ActionRequest& action, AppState& state, const Json& inventory, const char* op,
                          JobDesk* jobs) {
  auto subject = find_subject(action, inventory);
  if (!subject) {
    return subject.error();
  }
  const std::string& device_id = action.device_id;
  const Json& device = *subject;
  if (auto busy = busy_answer(jobs, device_id)) return std::move(*busy);
  Json caps = Json::object();
  if (auto it = device.find("capabilities"); it != device.end()) {
    caps = *it;
  }
  auto allowed = caps.is_object() ? caps.find(op) : caps.end();
  if (!caps.is_object() || allowed == caps.end() || *allowed != true) {
    return json_response(409, blocked(text_member(caps, "reason").value_or(
                                  "not available for this device in its current state")));
  }
  const std::string mounted = text_or_empty(device, "mounted_on");
  const std::string command = devices::plan_command(op, device, mounted, "");
  auto carried = carried_steps(jobs, device_id, device, command, Carried::device_operation);
  if (!carried) {
    return carried.error();
  }
  Json entry = log_entry(op, device_id, device, mounted, command, "queued");
  Json answer{{"command", command}, {"device_id", device_id}, {"ok", true}, {"op", op}, {"status", "queued"}};
  if (*carried) {
    std::vector<devices::Step> steps = std::move(**carried);
    if (auto filled = fill_operation_values(steps, device, action); !filled) {
      return error_response(409, fmt::format("cannot carry out {}: {}", command, filled.error()));
    }
    const CarriedEntry started =
        carry_out(state, *jobs, std::move(entry), std::move(steps),
                  JobSubject{.device_id = device_id, .op = op, .source_host = text_or_empty(device, "source_id"),
                             .pinned = std::nullopt, .carried_to = std::nullopt, .kind = JobKind::device_operation});
    answer["entry_id"] = started.entry_id;
  } else {
    log_action(state, std::move(entry));
  }
  return json_response(200, answer);
}

}  // namespace tavrix::app
