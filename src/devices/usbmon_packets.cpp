#include "devices/usbmon_packets.hpp"

#include <cstring>

namespace tavrix::devices {

namespace {

constexpr std::uint32_t kPcapMagic = 0xa1b2c3d4;  // microsecond timestamps
constexpr std::size_t kFileHeader = 24;
constexpr std::size_t kRecordHeader = 16;
// Where usbmon's header holds the device's address and bus number.
constexpr std::size_t kDeviceOffset = 11;
constexpr std::size_t kBusOffset = 12;

template <class T>
void append(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

template <class T>
T read_at(std::string_view bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

bool usbmon_packet_of(std::string_view packet, unsigned bus, unsigned device) {
  if (packet.size() < kBusOffset + sizeof(std::uint16_t)) return false;
  return read_at<std::uint8_t>(packet, kDeviceOffset) == device && read_at<std::uint16_t>(packet, kBusOffset) == bus;
}

PcapWriter::PcapWriter(std::uint32_t snapshot_length, std::size_t limit) : limit_(limit) {
  append<std::uint32_t>(file_, kPcapMagic);
  append<std::uint16_t>(file_, 2);
  append<std::uint16_t>(file_, 4);
  append<std::int32_t>(file_, 0);   // times in UTC
  append<std::uint32_t>(file_, 0);  // accuracy of the times: as everyone writes it
  append<std::uint32_t>(file_, snapshot_length);
  append<std::uint32_t>(file_, kUsbLinuxMmapped);
}

bool PcapWriter::add(const PcapPacket& packet) {
  if (file_.size() + kRecordHeader + packet.data.size() > limit_) return false;
  append<std::uint32_t>(file_, packet.seconds);
  append<std::uint32_t>(file_, packet.microseconds);
  append<std::uint32_t>(file_, static_cast<std::uint32_t>(packet.data.size()));
  append<std::uint32_t>(file_, packet.length);
  file_.append(packet.data);
  ++packets_;
  return true;
}

std::optional<std::size_t> pcap_packet_count(std::string_view file) {
  if (file.size() < kFileHeader || read_at<std::uint32_t>(file, 0) != kPcapMagic) return std::nullopt;
  std::size_t count = 0;
  std::size_t at = kFileHeader;
  while (at < file.size()) {
    if (file.size() - at < kRecordHeader) return std::nullopt;
    const std::size_t kept = read_at<std::uint32_t>(file, at + 8);
    at += kRecordHeader;
    if (file.size() - at < kept) return std::nullopt;
    at += kept;
    ++count;
  }
  return count;
}

}  // namespace tavrix::devices
