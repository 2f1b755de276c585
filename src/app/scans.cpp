#include "app/scans.hpp"

#include "platform/console.hpp"

#include <fmt/format.h>

#include <algorithm>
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
      platform::print_warn(*scan.warning);
    }
    // Whoever arrived while this scan ran gets the next one, started before
    // this batch is answered so that it runs meanwhile.
    if (!waiting_.empty()) {
      start_scan();
    }
    complete(std::move(*batch), scan);
  });
}

void ScanQueue::complete_one_per_turn(Defer defer) { defer_ = std::move(defer); }

void ScanQueue::complete(std::vector<Waiter> batch, const devices::LocalScan& scan) {
  auto live = std::make_shared<const std::vector<devices::Device>>(scan.devices);
  for (Waiter& waiter : batch) {
    ready_.push_back(Ready{std::move(waiter), live});
  }
  // A batch that comes in while an earlier one is still going out waits
  // behind it, so waiters complete in the order they arrived.
  if (!draining_) {
    drain();
  }
}

void ScanQueue::drain() {
  draining_ = true;
  while (!ready_.empty()) {
    Ready ready = std::move(ready_.front());
    ready_.pop_front();
    // Each waiter sees the overrides as the waiters before it left them. One
    // that fails costs only its own answer, never the rest of the batch.
    try {
      ready.waiter(inventory_for(*ready.live));
    } catch (const std::exception& e) {
      platform::print_warn(fmt::format("internal error: {}", e.what()));
    } catch (...) {
      platform::print_warn("internal error: unknown exception");
    }
    if (defer_ && !ready_.empty()) {
      return defer_([this] { drain(); });
    }
  }
  draining_ = false;
}

Inventory ScanQueue::inventory_for(const std::vector<devices::Device>& live) {
  devices::MountOverrides mounts = state_.mounts.get();
  // The agents' devices are copied only when a report changed what they show.
  auto [agents_revision, reported] = state_.agents.with([&](const AgentBook& book) {
    std::optional<devices::ReportedDevices> changed;
    if (book.revision != built_agents_revision_) {
      changed = reported_devices(book);
    }
    return std::pair(book.revision, std::move(changed));
  });
  const bool reported_changed = reported.has_value();
  if (reported) {
    built_reported_ = std::move(*reported);
    built_agents_revision_ = agents_revision;
  }
  // Carried mounts stand beside the recorded ones: each device has one or the other.
  state_.carried.with([&](const CarriedMounts& carried) {
    for (const auto& [id, entry] : carried) {
      const auto& devices = built_reported_.devices;
      auto found = std::find_if(devices.begin(), devices.end(), [&](const devices::Device& d) { return d.id == id; });
      mounts[id] = carried_mount_state(entry, found == devices.end() ? nullptr : &*found);
    }
  });
  state_.relayed.with([&](const std::map<std::string, std::string>& relayed) {
    for (const auto& [id, target] : relayed) mounts[id] = target;
  });
  if (!built_ || live != built_live_ || mounts != built_mounts_ || reported_changed) {
    built_ = devices::assemble_inventory(state_.demo, live, mounts, built_reported_);
    built_live_ = live;
    built_mounts_ = std::move(mounts);
    ++revision_;
  }
  return Inventory{*built_, revision_};
}

}  // namespace tavrix::app
