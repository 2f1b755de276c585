#pragma once
// What `tavrix-usb app` is started with.

#include <cstdint>
#include <string>
#include <vector>

namespace tavrix::app {

struct AppArgs {
  std::uint16_t port = 8896;
  std::string tab_name = "USB Devices";
  bool no_tab = false;  // open no workspace tab and remove none at shutdown
  bool demo = false;    // seed the demo device set; every agent counts as online
  bool dev = false;     // serve the agent evaluation routes
  bool execute = false; // carry out the steps of plans that name this container
  std::string bind = "0.0.0.0";  // the address to listen on
  std::vector<std::string> allow_hosts;  // further host names requests may be addressed to
  std::string tls_cert;  // a certificate of the user's own (PEM), with tls_key; empty: the dashboard's own
  std::string tls_key;
};

}  // namespace tavrix::app
