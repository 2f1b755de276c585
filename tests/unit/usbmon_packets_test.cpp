// The packets of one device picked out of a usbmon capture and written as a
// pcap file, checked with libpcap's own reader against a small capture of a
// target's vhci bus 3 (fixtures/make_usbmon_capture.py wrote it).
#include "devices/usbmon_packets.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tavrix::devices {
namespace {

namespace fs = std::filesystem;

const fs::path kCapture = fs::path(TAVRIX_UNIT_FIXTURES) / "usbmon-bus3.pcap";

struct PcapClose {
  void operator()(pcap_t* p) const { pcap_close(p); }
};
using Pcap = std::unique_ptr<pcap_t, PcapClose>;

struct Read {
  int link_type = -1;
  int snapshot_length = 0;
  std::vector<std::string> packets;          // header and data
  std::vector<std::uint32_t> microseconds;   // of each packet's time
  std::vector<std::uint32_t> lengths;        // on the wire
};

// What libpcap reads from the file `path`.
Read read_capture(const fs::path& path) {
  char error[PCAP_ERRBUF_SIZE] = "";
  Pcap pcap(pcap_open_offline(path.c_str(), error));
  EXPECT_TRUE(pcap) << error;
  Read read;
  if (!pcap) return read;
  read.link_type = pcap_datalink(pcap.get());
  read.snapshot_length = pcap_snapshot(pcap.get());
  pcap_pkthdr* header;
  const u_char* data;
  while (pcap_next_ex(pcap.get(), &header, &data) == 1) {
    read.packets.emplace_back(reinterpret_cast<const char*>(data), header->caplen);
    read.microseconds.push_back(static_cast<std::uint32_t>(header->ts.tv_usec));
    read.lengths.push_back(header->len);
  }
  return read;
}

// The URB id that starts usbmon's header, and its 'S'ubmit or 'C'omplete.
std::string urb(const std::string& packet) {
  std::uint64_t id = 0;
  std::memcpy(&id, packet.data(), sizeof id);
  return std::to_string(id) + packet[8];
}

std::string file_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(UsbmonPackets, OnlyTheDevicesPacketsAreWrittenAndLibpcapReadsThemBack) {
  const Read recorded = read_capture(kCapture);
  ASSERT_EQ(recorded.link_type, kUsbLinuxMmapped);
  ASSERT_EQ(recorded.packets.size(), 6u);
  const struct {
    unsigned bus;
    unsigned device;
    std::vector<std::string> kept;  // URB ids and kinds, in capture order
  } cases[] = {
      // Its control transfer's submit and completion and a bulk write; not
      // the same address on bus 1, nor its neighbours on bus 3.
      {3, 2, {"4097S", "4097C", "4101S"}},
      {3, 4, {"4098S"}},
      {1, 2, {"4100S"}},
      {3, 9, {}},
  };
  const fs::path written = fs::temp_directory_path() / ("tavrix-usbmon-" + std::to_string(::getpid()) + ".pcap");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bus << "/" << c.device);
    PcapWriter writer(static_cast<std::uint32_t>(recorded.snapshot_length));
    for (std::size_t i = 0; i < recorded.packets.size(); ++i) {
      if (!usbmon_packet_of(recorded.packets[i], c.bus, c.device)) continue;
      ASSERT_TRUE(writer.add({.seconds = 1765590000, .microseconds = recorded.microseconds[i],
                              .length = recorded.lengths[i], .data = recorded.packets[i]}));
    }
    std::ofstream(written, std::ios::binary) << writer.file();
    const Read back = read_capture(written);
    EXPECT_EQ(back.link_type, kUsbLinuxMmapped);
    EXPECT_EQ(back.snapshot_length, recorded.snapshot_length);
    std::vector<std::string> kept;
    for (const std::string& packet : back.packets) kept.push_back(urb(packet));
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(writer.packets(), c.kept.size());
    EXPECT_EQ(pcap_packet_count(writer.file()), c.kept.size());
  }
  fs::remove(written);
}

TEST(UsbmonPackets, TheFileNeverPassesItsLimit) {
  const Read recorded = read_capture(kCapture);
  ASSERT_EQ(recorded.packets.size(), 6u);
  // Room for the file's header and the first two packets (64 bytes each, no data).
  const std::size_t limit = 24 + 2 * (16 + 64);
  PcapWriter writer(262144, limit);
  std::vector<bool> added;
  for (const std::string& packet : recorded.packets) added.push_back(writer.add({.length = 0, .data = packet}));
  EXPECT_EQ(added, (std::vector<bool>{true, false, false, false, false, false}));  // the second carries data
  EXPECT_LE(writer.file().size(), limit);
  EXPECT_EQ(writer.packets(), 1u);
  // A packet too short to name a device is nobody's.
  EXPECT_FALSE(usbmon_packet_of(recorded.packets[0].substr(0, 13), 3, 2));
  EXPECT_TRUE(usbmon_packet_of(recorded.packets[0].substr(0, 14), 3, 2));
}

TEST(UsbmonPackets, PacketsAreCountedOnlyInAWholeFile) {
  const std::string file = file_of(kCapture);
  const struct {
    const char* what;
    std::string bytes;
    std::optional<std::size_t> count;
  } cases[] = {
      {"the recorded capture", file, 6},
      {"a header alone", file.substr(0, 24), 0},
      {"cut inside a packet", file.substr(0, file.size() - 1), std::nullopt},
      {"cut inside a record header", file.substr(0, 24 + 8), std::nullopt},
      {"not a pcap file", std::string(24, '\0'), std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pcap_packet_count(c.bytes), c.count);
  }
}

}  // namespace
}  // namespace tavrix::devices
