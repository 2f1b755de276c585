#pragma once
// The pcap files that sniffing steps brought back, kept in memory for the
// page to offer as downloads: the newest few within a byte bound, so an
// agent can never make the dashboard hold more than that.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::app {

inline constexpr std::size_t kCapturesKept = 10;
inline constexpr std::size_t kCaptureBytesKept = 64 * 1024 * 1024;
// The largest capture an agent may upload: what one sniff writes at most.
inline constexpr std::size_t kCaptureLargest = 16 * 1024 * 1024;

struct Capture {
  std::string id;         // "c{ms}-{n}"
  std::string device_id;  // whose traffic it holds
  std::uint64_t ts = 0;   // ms since the epoch when stored
  std::shared_ptr<const std::string> pcap;
};

class CaptureStore {
 public:
  // Ids begin with the time the store was made, so they differ from those of
  // an earlier run of the dashboard, whose links a page may still show.
  CaptureStore(std::size_t max_count = kCapturesKept, std::size_t max_bytes = kCaptureBytesKept);

  // Keeps `pcap` as the newest capture, dropping the oldest ones until the
  // count and byte bounds hold again; its id. A capture larger than the
  // byte bound on its own is not kept, but still gets an id that finds nothing.
  std::string store(std::string device_id, std::string pcap, std::uint64_t now_ms);

  // The capture of `id` while it is kept.
  std::optional<Capture> find(std::string_view id) const;

  std::size_t size() const { return kept_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t max_count_;
  std::size_t max_bytes_;
  std::string id_prefix_;
  std::uint64_t next_ = 1;
  std::deque<Capture> kept_;  // oldest first
  std::size_t bytes_ = 0;
};

// True when `bytes` starts with a pcap file header (either byte order,
// microsecond or nanosecond timestamps) and is at least that long.
bool looks_like_pcap(std::string_view bytes);

// The link a capture is served under: "/captures/{id}.pcap".
std::string capture_path(std::string_view id);

// The id in a capture's path, or nothing when `path` is not one.
std::optional<std::string_view> capture_id_of(std::string_view path);

// The file name a download suggests: "{device}-{ts}.pcap", every byte of the
// device id outside [A-Za-z0-9._:@-] replaced by '_' (fit for a quoted header value).
std::string capture_file_name(const Capture& capture);

}  // namespace tavrix::app
