/*
 * Prints the device inventory as JSON indented by two spaces. It scans this machine's USB devices,
 * prints any scan warning and carries on, and adds the demo devices only when asked.
 */
#include "platform/console.hpp"
#include "cli/handlers.hpp"
#include "devices/catalogue.hpp"
#include "devices/discovery.hpp"
#include "platform/json_text.hpp"

namespace tavrix::cli {

Outcome run_list(const ListArgs& args) {
  const devices::LocalScan scan = devices::scan_local_devices();
  if (scan.warning) {
    platform::print_warn(*scan.warning);
  }
  const devices::Json document = devices::assemble_inventory(args.demo, scan.devices, {});
  platform::print_line(platform::json_text(document, 2));
  return {};
}

}  // namespace tavrix::cli
