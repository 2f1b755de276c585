#include "cli/console.hpp"
#include "cli/handlers.hpp"
#include "devices/catalogue.hpp"
#include "devices/discovery.hpp"

namespace tavrix::cli {

Outcome run_list(const ListArgs& args) {
  const devices::LocalScan scan = devices::scan_local_devices();
  if (scan.warning) {
    print_warn(*scan.warning);
  }
  const devices::Json document = devices::assemble_inventory(args.demo, scan.devices, {});
  // Every text in the document is valid UTF-8 already; replace keeps a stray
  // invalid byte from ever turning into an exception.
  print_line(document.dump(2, ' ', false, devices::Json::error_handler_t::replace));
  return {};
}

}  // namespace tavrix::cli
