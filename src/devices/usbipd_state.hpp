#pragma once
// The devices of a Windows machine as usbipd-win's `usbipd.exe state` prints
// them: {"Devices":[{"BusId","Description","InstanceId","IsWslAttached",...}]}
// (before usbipd-win 4, "ClientWslInstance" in place of "IsWslAttached").

#include "devices/records.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::devices {

struct UsbipdDevices {
  std::vector<Device> devices;
  // One text per entry that was left out because it did not parse.
  std::vector<std::string> skipped;
};

// The WSL2 host of the same machine as `host_id` (laptop-wsl2 for laptop,
// azure-wsl2 for azure-vm); nothing for hosts without one.
std::optional<std::string> wsl_host_of(const std::string& host_id);

// Every plugged-in device of the state document as a device of `host_id`, in
// document order, mounted on the machine's WSL2 host when attached to WSL.
// Devices whose BusId is null are remembered, not plugged in, and left out
// silently. Fails when the text is not JSON or has no Devices array. Texts of
// the document in `skipped` and in the failure have their control characters escaped.
std::expected<UsbipdDevices, std::string> parse_usbipd_state(std::string_view text, const std::string& host_id);

// True when the state document shows the device at `bus_id` shared: bound,
// with a PersistedGuid. False for a text that is not a state document.
bool usbipd_shares(std::string_view text, std::string_view bus_id);

}  // namespace tavrix::devices
