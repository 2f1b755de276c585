// A stand-in for libpcap with just the functions an agent's capture calls,
// loaded in its place through LD_LIBRARY_PATH: "usbmon3" gives a few packets
// of devices on bus 3 and 1 once, then nothing more; any other interface
// does not exist. Built without pcap_set_immediate_mode as well, for a
// library too old to capture with.
#include <pcap/pcap.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

struct pcap {
  int fds[2] = {-1, -1};
  bool delivered = false;
  char error[PCAP_ERRBUF_SIZE] = "";
  char source[64] = "";
};

namespace {

// The packets usbmon3 hands over: bus and device address of each.
constexpr struct {
  std::uint16_t bus;
  std::uint8_t device;
} kPackets[] = {{3, 2}, {3, 5}, {3, 2}, {1, 2}, {3, 2}, {3, 5}};

constexpr std::size_t kHeader = 64;  // link type USB Linux mmapped
constexpr std::size_t kData = 8;

}  // namespace

extern "C" {

pcap_t* pcap_create(const char* source, char* errbuf) {
  if (source == nullptr) {
    std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "no interface named");
    return nullptr;
  }
  auto* p = new pcap;
  std::snprintf(p->source, sizeof p->source, "%s", source);
  return p;
}

int pcap_set_snaplen(pcap_t*, int) { return 0; }

#ifndef TAVRIX_STANDIN_WITHOUT_IMMEDIATE_MODE
int pcap_set_immediate_mode(pcap_t*, int) { return 0; }
#endif

int pcap_activate(pcap_t* p) {
  if (std::strcmp(p->source, "usbmon3") != 0) {
    std::snprintf(p->error, sizeof p->error, "%s: No such device exists (stand-in libpcap)", p->source);
    return PCAP_ERROR_NO_SUCH_DEVICE;
  }
  if (::pipe2(p->fds, O_CLOEXEC | O_NONBLOCK) != 0) return PCAP_ERROR;
  // Readable at once: the packets are there to take.
  return ::write(p->fds[1], "x", 1) == 1 ? 0 : PCAP_ERROR;
}

char* pcap_geterr(pcap_t* p) { return p->error; }

const char* pcap_statustostr(int) { return "stand-in status"; }

int pcap_datalink(pcap_t*) { return DLT_USB_LINUX_MMAPPED; }

int pcap_set_datalink(pcap_t*, int) { return 0; }

int pcap_setnonblock(pcap_t*, int, char*) { return 0; }

int pcap_get_selectable_fd(pcap_t* p) { return p->fds[0]; }

int pcap_dispatch(pcap_t* p, int, pcap_handler callback, u_char* user) {
  if (p->delivered) return 0;
  p->delivered = true;
  char drained;
  if (::read(p->fds[0], &drained, 1) != 1) return -1;
  int count = 0;
  for (const auto& packet : kPackets) {
    unsigned char bytes[kHeader + kData] = {};
    bytes[11] = packet.device;
    std::memcpy(bytes + 12, &packet.bus, sizeof packet.bus);
    for (std::size_t i = 0; i < kData; ++i) bytes[kHeader + i] = static_cast<unsigned char>(count * 16 + i);
    pcap_pkthdr header{};
    header.ts.tv_sec = 1700000000 + count;
    header.caplen = header.len = sizeof bytes;
    callback(user, &header, bytes);
    ++count;
  }
  return count;
}

void pcap_breakloop(pcap_t*) {}

void pcap_close(pcap_t* p) {
  for (int fd : p->fds) {
    if (fd >= 0) ::close(fd);
  }
  delete p;
}

}  // extern "C"
