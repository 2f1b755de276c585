#pragma once
// `tavrix-usb app`: the dashboard server from start-up lines to shutdown.

#include "app/app_args.hpp"
#include "app/mesh/jobs.hpp"
#include "platform/byte_leg.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tavrix::app {

// Joins this container's end of a relay (the connection usbip made to its
// relay's port) to the relay, in the same process.
using RelayLink = std::function<void(const std::string& relay_id, std::shared_ptr<platform::ByteLeg> local)>;

// Makes what runs this container's own steps on the server's loop; the
// command line hands it in, so the server never reaches into the agent.
using LocalRunner = std::function<StepExecutor(boost::asio::io_context& io, RelayLink relays)>;

// Prints the start-up lines, binds {bind}:{port}, opens the workspace tab
// unless no_tab, then serves. Fails with "bind {bind}:{port}: {reason}";
// POST /shutdown ends the process with status 0. With args.execute,
// `local_runner` carries out the steps that name this container.
std::expected<void, std::string> run_dashboard(const AppArgs& args, const LocalRunner& local_runner = {});

}  // namespace tavrix::app
