#include "app/mesh/captures.hpp"

#include "platform/clock.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tavrix::app {

CaptureStore::CaptureStore(std::size_t max_count, std::size_t max_bytes)
    : max_count_(max_count), max_bytes_(max_bytes), id_prefix_(fmt::format("c{}-", platform::now_ms())) {}

std::string CaptureStore::store(std::string device_id, std::string pcap, std::uint64_t now_ms) {
  std::string id = fmt::format("{}{}", id_prefix_, next_++);
  const std::size_t size = pcap.size();
  if (size > max_bytes_ || max_count_ == 0) return id;
  while (!kept_.empty() && (kept_.size() >= max_count_ || bytes_ + size > max_bytes_)) {
    bytes_ -= kept_.front().pcap->size();
    kept_.pop_front();
  }
  kept_.push_back(Capture{id, std::move(device_id), now_ms, std::make_shared<const std::string>(std::move(pcap))});
  bytes_ += size;
  return id;
}

std::optional<Capture> CaptureStore::find(std::string_view id) const {
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const Capture& c) { return c.id == id; });
  if (it == kept_.end()) return std::nullopt;
  return *it;
}

bool looks_like_pcap(std::string_view bytes) {
  constexpr std::size_t kFileHeader = 24;
  constexpr std::array<std::array<unsigned char, 4>, 4> kMagics{{
      {0xD4, 0xC3, 0xB2, 0xA1},  // microseconds, little-endian
      {0xA1, 0xB2, 0xC3, 0xD4},  // microseconds, big-endian
      {0x4D, 0x3C, 0xB2, 0xA1},  // nanoseconds, little-endian
      {0xA1, 0xB2, 0x3C, 0x4D},  // nanoseconds, big-endian
  }};
  if (bytes.size() < kFileHeader) return false;
  return std::any_of(kMagics.begin(), kMagics.end(),
                     [&](const auto& magic) { return std::memcmp(bytes.data(), magic.data(), magic.size()) == 0; });
}

std::string capture_path(std::string_view id) { return fmt::format("/captures/{}.pcap", id); }

std::optional<std::string_view> capture_id_of(std::string_view path) {
  constexpr std::string_view kPrefix = "/captures/";
  constexpr std::string_view kSuffix = ".pcap";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix) || path.size() <= kPrefix.size() + kSuffix.size()) {
    return std::nullopt;
  }
  return path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
}

std::string capture_file_name(const Capture& capture) {
  std::string device = capture.device_id;
  for (char& c : device) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == ':' || c == '@' || c == '-';
    if (!kept) c = '_';
  }
  return fmt::format("{}-{}.pcap", device, capture.ts);
}

}  // namespace tavrix::app
