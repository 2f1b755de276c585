#pragma once
// usbmon's packets as libpcap gives them (link type USB Linux mmapped: a
// 64-byte header in the capturing machine's byte order, then the data), the
// ones of one device picked out, and the pcap file that Wireshark opens.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::devices {

inline constexpr int kUsbLinuxMmapped = 220;  // the pcap link type of usbmon captures
// The largest capture file kept.
inline constexpr std::size_t kCaptureLimit = 16 * 1024 * 1024;

// True when the usbmon packet `packet` (header first) was sent to or by the
// device with address `device` on bus `bus`; false for one too short to say.
bool usbmon_packet_of(std::string_view packet, unsigned bus, unsigned device);

struct PcapPacket {
  std::uint32_t seconds = 0;
  std::uint32_t microseconds = 0;
  std::uint32_t length = 0;  // on the wire; `data` may hold less (the snapshot length)
  std::string_view data;
};

// A pcap file (version 2.4, microseconds, this machine's byte order, link
// type USB Linux mmapped) built in memory, never larger than `limit`.
class PcapWriter {
 public:
  explicit PcapWriter(std::uint32_t snapshot_length, std::size_t limit = kCaptureLimit);

  // Appends `packet`; false, with nothing appended, when the file would then
  // pass the limit.
  bool add(const PcapPacket& packet);
  std::size_t packets() const { return packets_; }
  const std::string& file() const { return file_; }

 private:
  std::string file_;
  std::size_t limit_;
  std::size_t packets_ = 0;
};

// How many packets the pcap file `file` holds; nothing when it is not one
// written as PcapWriter writes them, whole.
std::optional<std::size_t> pcap_packet_count(std::string_view file);

}  // namespace tavrix::devices
