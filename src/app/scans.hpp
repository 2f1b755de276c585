#pragma once
// Requests that need the inventory wait here for the next scan of this
// machine. Every request waiting when a scan starts shares it, so one `lsusb`
// run serves them all, and they are completed in the order they arrived.

#include "app/state.hpp"
#include "devices/catalogue.hpp"
#include "devices/discovery.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavrix::app {

// The inventory a waiter is given: the document, and a revision that changes
// exactly when the document does, so answers built from it can be reused.
struct Inventory {
  const Json& document;
  std::uint64_t revision;
};

class ScanQueue {
 public:
  using Waiter = std::function<void(const Inventory& inventory)>;

  // `source` must report each scan later, never from inside its own call.
  ScanQueue(AppState& state, devices::ScanSource source);
  ScanQueue(const ScanQueue&) = delete;
  ScanQueue& operator=(const ScanQueue&) = delete;

  // Calls `waiter` once with the inventory of a scan that starts after this
  // call, built with the mount overrides as they stand when its turn comes,
  // so each waiter sees what the waiters before it changed.
  void wait_for_next(Waiter waiter);

  // Completes the waiters one per turn of the loop: `defer` runs its argument
  // later on the loop, after whatever else is ready then. A report or a page
  // request arriving while 50 snapshots go out is served between two of them
  // instead of after all. Without it a batch is completed in one go.
  using Defer = std::function<void(std::function<void()> next)>;
  void complete_one_per_turn(Defer defer);

 private:
  void start_scan();
  void complete(std::vector<Waiter> batch, const devices::LocalScan& scan);
  void drain();
  // The inventory for `live` devices, the current mount overrides and the
  // devices the online agents reported.
  Inventory inventory_for(const std::vector<devices::Device>& live);

  AppState& state_;
  devices::ScanSource source_;
  std::vector<Waiter> waiting_;  // arrived after the running scan started
  bool scanning_ = false;
  // Waiters whose scan is in, with its devices, in arrival order.
  struct Ready {
    Waiter waiter;
    std::shared_ptr<const std::vector<devices::Device>> live;
  };
  std::deque<Ready> ready_;
  bool draining_ = false;
  Defer defer_;
  // The last inventory built and what it was built from: scans mostly find
  // what the one before found, and overrides rarely change, so it is rebuilt
  // only when either did.
  std::optional<Json> built_;
  std::vector<devices::Device> built_live_;
  devices::MountOverrides built_mounts_;
  devices::ReportedDevices built_reported_;
  std::uint64_t built_agents_revision_ = 0;
  std::uint64_t revision_ = 0;
};

}  // namespace tavrix::app
