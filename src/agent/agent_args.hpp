#pragma once
// What `tavrix-usb agent` is started with.

#include <cstdint>
#include <string>

namespace tavrix::agent {

inline constexpr const char* kDefaultServer = "http://127.0.0.1:8896";

struct AgentArgs {
  std::string host_id;                 // the catalogue host whose devices are reported
  std::string server = kDefaultServer;  // the dashboard, an http:// or https:// address
  std::string pin;                      // the dashboard's TLS key ("sha256//..."), when pinned
  std::string source = "auto";          // auto, udev, lsusb or usbipd
  std::uint32_t interval = 5;           // seconds between reports, 1 to 60
  bool once = false;                    // one scan, one report, then end
  bool execute = false;                 // also carry out the steps of plans that name the host
  std::string tunnel = "relay";         // relay or tavrix-desktop: how this host's devices reach far targets
  std::string usbip_server;             // HOST:PORT of this host's USB/IP server; empty: found the usual way
};

}  // namespace tavrix::agent
