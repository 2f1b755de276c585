#include "app/scans.hpp"

#include "cli/console.hpp"

#include <memory>

namespace tavrix::app {

ScanQueue::ScanQueue(AppState& state, devices::ScanSource source) : state_(state), source_(std::move(source)) {}

void ScanQueue::wait_for_next(Waiter waiter) {
  waiting_.push_back(std::move(waiter));
  if (!scanning_) {
    start_scan();
  }
}

void ScanQueue::start_scan() {
  scanning_ = true;
  auto batch = std::make_shared<std::vector<Waiter>>(std::move(waiting_));
  waiting_.clear();
  source_([this, batch](devices::LocalScan scan) {
    scanning_ = false;
    if (scan.warning) {
      cli::print_warn(*scan.warning);
    }
    // Whoever arrived while this scan ran gets the next one, started before
    // this batch is answered so that it runs meanwhile.
    if (!waiting_.empty()) {
      start_scan();
    }
    complete(std::move(*batch), scan);
  });
}

void ScanQueue::complete(std::vector<Waiter> batch, const devices::LocalScan& scan) {
  // Waiters of one batch mostly see the same mount overrides: the document is
  // built again only when one of them changed them.
  std::optional<Json> inventory;
  devices::MountOverrides built_with;
  for (Waiter& waiter : batch) {
    devices::MountOverrides mounts = state_.mounts.get();
    if (!inventory || mounts != built_with) {
      inventory = devices::assemble_inventory(state_.demo, scan.devices, mounts);
      built_with = std::move(mounts);
    }
    waiter(*inventory);
  }
}

}  // namespace tavrix::app
