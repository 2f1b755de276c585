#include "devices/device_ids.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace tavrix::devices {

namespace {

// The numbers of a bus-port path: "1-2.10" gives 1, 2, 10. Anything else
// that is not a digit only separates numbers.
std::vector<std::uint64_t> path_numbers(std::string_view path) {
  std::vector<std::uint64_t> numbers;
  bool in_number = false;
  for (const char c : path) {
    if (c >= '0' && c <= '9') {
      if (!in_number) numbers.push_back(0);
      in_number = true;
      numbers.back() = std::min<std::uint64_t>(numbers.back() * 10 + static_cast<std::uint64_t>(c - '0'), 1u << 30);
    } else {
      in_number = false;
    }
  }
  return numbers;
}

}  // namespace

bool bus_id_before(std::string_view a, std::string_view b) {
  const auto na = path_numbers(a);
  const auto nb = path_numbers(b);
  if (na != nb) return na < nb;
  return a < b;
}

void distinguish_ids(std::vector<Device>& devices) {
  std::map<std::string, std::vector<std::size_t>> by_id;
  for (std::size_t i = 0; i < devices.size(); ++i) by_id[devices[i].id].push_back(i);

  std::set<std::string> used;
  for (const Device& d : devices) used.insert(d.id);

  for (auto& [id, members] : by_id) {
    if (members.size() < 2) continue;
    // Devices with a bus id first, in bus order; the rest as they came.
    std::stable_sort(members.begin(), members.end(), [&](std::size_t x, std::size_t y) {
      const auto& bx = devices[x].bus_id;
      const auto& by = devices[y].bus_id;
      if (bx && by) return bus_id_before(*bx, *by);
      return bx.has_value() && !by.has_value();
    });
    for (std::size_t place = 1; place < members.size(); ++place) {
      Device& d = devices[members[place]];
      std::string candidate;
      if (d.bus_id) {
        candidate = id + "@" + *d.bus_id;
      } else if (d.serial && !d.serial->empty()) {
        candidate = id + "@" + *d.serial;
      }
      // Two without either, or two with one serial: their place tells them apart.
      for (std::size_t n = place + 1; candidate.empty() || used.contains(candidate); ++n) {
        candidate = id + "@" + std::to_string(n);
      }
      used.insert(candidate);
      d.id = std::move(candidate);
    }
  }
}

}  // namespace tavrix::devices
