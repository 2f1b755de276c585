// JSON bodies through the six device actions against the demo inventory.
// Every answer must follow the routing and capability rules, and an action
// that is refused must change nothing.
//
// Input: records separated by NUL bytes; a record's first byte picks the
// action, the rest is its body. Records apply one after another, so mounts
// made early decide what later ones may do (up to eight records).

#include "app/handlers/handlers.hpp"
#include "app/state.hpp"
#include "devices/catalogue.hpp"
#include "devices/routing.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace {

using namespace tavrix;
using Json = nlohmann::json;

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
  std::abort();
}

void expect(bool ok, const char* what, const Json& answer) {
  if (!ok) fail(what, answer.dump());
}

struct Action {
  const char* path;
  const char* op;  // the operation name; mount and unmount for those two
};

constexpr Action kActions[] = {{"/mount", "mount"}, {"/unmount", "unmount"},         {"/reset", "reset"},
                               {"/test", "test"},   {"/class-override", "class_override"}, {"/sniff", "sniff"}};

const devices::Host* host_named(const std::vector<devices::Host>& hosts, const std::string& id) {
  auto it = std::find_if(hosts.begin(), hosts.end(), [&](const devices::Host& h) { return h.id == id; });
  return it == hosts.end() ? nullptr : &*it;
}

// The demo inventory with `mounts` applied. Only the demo devices can be
// mounted, so few override sets ever occur; building each once keeps the
// fuzzer fast.
const Json& inventory_with(const devices::MountOverrides& mounts) {
  static std::map<devices::MountOverrides, Json> built;
  if (built.size() > 256) built.clear();
  auto it = built.find(mounts);
  if (it == built.end()) it = built.emplace(mounts, devices::assemble_inventory(true, {}, mounts)).first;
  return it->second;
}

std::uint64_t log_pushed(app::AppState& state) {
  return state.actions.with([](const app::Ring<Json>& log) { return log.pushed(); });
}

void apply(app::AppState& state, const Action& action, std::string body) {
  static const std::vector<devices::Host> hosts = devices::host_catalogue(true);
  const Json& inventory = inventory_with(state.mounts.get());
  const devices::MountOverrides mounts_before = state.mounts.get();
  const std::uint64_t pushed_before = log_pushed(state);
  const std::uint64_t ts_before = state.state_ts.get();

  const bool mount = std::string_view(action.op) == "mount";
  const bool unmount = std::string_view(action.op) == "unmount";
  app::Request request;
  request.method = "POST";
  request.target = action.path;
  request.body = std::move(body);
  auto read = app::read_action(request, mount);
  app::Response response;
  if (!read) {
    response = std::move(read.error());
  } else if (mount) {
    response = app::handle_mount(*read, state, inventory);
  } else if (unmount) {
    response = app::handle_unmount(*read, state, inventory);
  } else {
    response = app::handle_device_op(*read, state, inventory, action.op);
  }
  if (!Json::accept(response.body)) fail("answer is not JSON", response.body);
  const Json answer = Json::parse(response.body);
  const unsigned status = response.status;

  if (status != 200) {
    if (state.mounts.get() != mounts_before || log_pushed(state) != pushed_before || state.state_ts.get() != ts_before) {
      fail("a refused action changed the state", answer.dump());
    }
  } else if (log_pushed(state) != pushed_before + 1) {
    fail("an applied action was not logged once", answer.dump());
  }
  if (!read) {
    expect(status == 400, "unreadable body not 400", answer);
    return;
  }
  const auto device = devices::find_device(inventory, read->device_id);
  if (!device) {
    expect(status == 404 && answer["error"] == "unknown device: " + read->device_id, "unknown device", answer);
    return;
  }
  const devices::Host* mounted_host =
      (*device)["mounted_on"].is_string() ? host_named(hosts, (*device)["mounted_on"]) : nullptr;
  const std::string source = (*device)["source_id"];

  if (mount) {
    const Json* target = nullptr;
    for (const Json& t : (*device)["targets"]) {
      if (t["host_id"] == read->target_id) {
        target = &t;
        break;
      }
    }
    if (target == nullptr) {
      expect(status == 400, "a target outside the matrix was not refused", answer);
      return;
    }
    if (!(*target)["blocked_reason"].get<std::string>().empty()) {
      expect(status == 409 && answer["blocked"] == true, "a blocked target was not refused", answer);
      return;
    }
    expect(status == 200, "a usable target was refused", answer);
    const devices::Host* host = host_named(hosts, read->target_id);
    const devices::Host* home = host_named(hosts, source);
    expect(host != nullptr && home != nullptr, "mounted on or from a host outside the catalogue", answer);
    // Only its own host, or a host that can consume remote devices, takes a device.
    expect(read->target_id == source || host->can_consume, "mount breaks the routing rules", answer);
    // Its own host uses it natively; a WSL2 beside the source attaches it
    // locally; other Linux hosts go through the reverse tunnel; a Windows
    // host that consumes uses it natively.
    const bool beside = host->kind == "wsl2" && devices::machine_group_of(*host) == devices::machine_group_of(*home);
    const char* mechanism = read->target_id == source ? "native"
                            : beside                  ? "usbipd-attach-wsl"
                            : host->linux             ? "reverse-tunnel"
                                                      : "native";
    expect(answer["mechanism"] == mechanism && answer["mechanism"] == (*target)["mechanism"] &&
               answer["mounted_on"] == read->target_id,
           "mount answer", answer);
    auto after = devices::find_device(inventory_with(state.mounts.get()), read->device_id);
    expect(after && (*after)["mounted_on"] == read->target_id, "mount not applied", answer);
    return;
  }
  if (unmount) {
    expect((status == 200) == (mounted_host != nullptr || (*device)["mounted_on"].is_string()),
           "unmount allowed exactly when the device is mounted", answer);
    if (status == 200) {
      auto after = devices::find_device(inventory_with(state.mounts.get()), read->device_id);
      expect(after && (*after)["mounted_on"].is_null(), "unmount not applied", answer);
    } else {
      expect(status == 409, "unmount refused with the wrong status", answer);
    }
    return;
  }
  // The device operations need the device on a Linux host.
  const bool on_linux = mounted_host != nullptr && mounted_host->linux;
  expect((*device)["capabilities"][action.op] == on_linux, "capability disagrees with where the device is", answer);
  expect((status == 200) == on_linux, "operation allowed exactly on a Linux host", answer);
  if (status == 200) {
    expect(answer["op"] == action.op && answer["status"] == "queued", "operation answer", answer);
  } else {
    expect(status == 409 && answer["blocked"] == true, "operation refused with the wrong answer", answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  app::AppState state(true, false);
  int records = 0;
  while (!input.empty() && records++ < 8) {
    const std::size_t end = input.find('\0');
    const std::string_view record = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
    if (record.empty()) continue;
    const Action& action = kActions[static_cast<unsigned char>(record.front()) % std::size(kActions)];
    apply(state, action, std::string(record.substr(1)));
  }
  return 0;
}
