#pragma once
// Requests that need the inventory wait here for the next scan of this
// machine. Every request waiting when a scan starts shares it, so one `lsusb`
// run serves them all, and they are completed in the order they arrived.

#include "app/state.hpp"
#include "devices/catalogue.hpp"
#include "devices/discovery.hpp"

#include <functional>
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

 private:
  void start_scan();
  void complete(std::vector<Waiter> batch, const devices::LocalScan& scan);
  // The inventory for `live` devices, the current mount overrides and the
  // devices the online agents reported.
  Inventory inventory_for(const std::vector<devices::Device>& live);

  AppState& state_;
  devices::ScanSource source_;
  std::vector<Waiter> waiting_;  // arrived after the running scan started
  bool scanning_ = false;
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
