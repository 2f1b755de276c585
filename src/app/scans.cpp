#include "app/scans.hpp"

#include "cli/console.hpp"

#include <fmt/format.h>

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
  // Each waiter sees the overrides as the waiters before it left them. One
  // that fails costs only its own answer, never the rest of the batch.
  for (Waiter& waiter : batch) {
    try {
      waiter(inventory_for(scan.devices));
    } catch (const std::exception& e) {
      cli::print_warn(fmt::format("internal error: {}", e.what()));
    } catch (...) {
      cli::print_warn("internal error: unknown exception");
    }
  }
}

Inventory ScanQueue::inventory_for(const std::vector<devices::Device>& live) {
  devices::MountOverrides mounts = state_.mounts.get();
  if (!built_ || live != built_live_ || mounts != built_mounts_) {
    built_ = devices::assemble_inventory(state_.demo, live, mounts);
    built_live_ = live;
    built_mounts_ = std::move(mounts);
    ++revision_;
  }
  return Inventory{*built_, revision_};
}

}  // namespace tavrix::app
