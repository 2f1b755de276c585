// Both ends of a USB/IP link as the tests need them, speaking the protocol
// on the wire, so that whatever sits between them (a relay) is tested by
// what arrives, not by how it is built:
//
//   usbip_wire serve --port N [--ready-file F] [--log F] BUSID=vvvv:pppp ...
//       exports loopback devices on 127.0.0.1:N (0: a free port, written to
//       F once listening); F of --log gets "import BUSID" per import
//   usbip_wire import --port P --busid B [--status-file F]
//       imports B as `usbip attach` does, prints "vvvv:pppp" and the pid of a
//       detached child that keeps checking OUT/IN pairs on the connection,
//       writing "ok N" or "broken N: why" to F
//   usbip_wire rtt --port P --busid B --pairs N --size S
//       imports B and times N OUT/IN pairs of S bytes for benchmarks
//
// Plain POSIX sockets and one thread per connection: it has to build fast.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr std::uint16_t kVersion = 0x0111;
constexpr std::uint16_t kReqDevlist = 0x8005;
constexpr std::uint16_t kRepDevlist = 0x0005;
constexpr std::uint16_t kReqImport = 0x8003;
constexpr std::uint16_t kRepImport = 0x0003;
constexpr std::uint32_t kCmdSubmit = 1;
constexpr std::uint32_t kCmdUnlink = 2;
constexpr std::uint32_t kRetSubmit = 3;
constexpr std::uint32_t kRetUnlink = 4;
constexpr std::uint32_t kDirOut = 0;
constexpr std::uint32_t kDirIn = 1;
// Non-isochronous URBs carry either value as their packet count.
constexpr std::uint32_t kNoPackets = 0xffffffff;

constexpr std::size_t kOpHeaderSize = 8;
constexpr std::size_t kBusIdSize = 32;
constexpr std::size_t kPathSize = 256;
constexpr std::size_t kDeviceSize = 312;
constexpr std::size_t kUrbHeaderSize = 48;
// Far above any bulk transfer a test makes: a longer length is garbage, and
// taking it at its word would have the server allocate gigabytes.
constexpr std::int32_t kMaxTransfer = 16 << 20;
// How long a peer may keep an answer back before the link counts as hung:
// longer than a relay takes to find a silent leg dead, as the kernel waits
// longer still, so that the tests see the relay end the link and not this.
constexpr int kAnswerTimeoutS = 45;

// ---- bytes on the wire: big-endian ----

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// A NUL-padded field of `size` bytes.
void put_fixed(std::string& out, std::string_view text, std::size_t size) {
  out.append(text.substr(0, size));
  out.append(size - std::min(size, text.size()), '\0');
}

std::uint16_t get16(const std::string& in, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]));
}

std::uint32_t get32(const std::string& in, std::size_t at) {
  return (static_cast<std::uint32_t>(get16(in, at)) << 16) | get16(in, at + 2);
}

// The text of a NUL-padded field.
std::string get_fixed(const std::string& in, std::size_t at, std::size_t size) {
  const std::string field = in.substr(at, size);
  return field.substr(0, field.find('\0'));
}

// ---- sockets ----

enum class Got { all, closed, timed_out, failed };

Got read_exact(int fd, std::string& into, std::size_t n) {
  into.resize(n);
  std::size_t have = 0;
  while (have < n) {
    const ssize_t got = ::recv(fd, into.data() + have, n - have, 0);
    if (got > 0) {
      have += static_cast<std::size_t>(got);
    } else if (got == 0) {
      return Got::closed;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Got::timed_out;
    } else {
      return errno == ECONNRESET ? Got::closed : Got::failed;
    }
  }
  return Got::all;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Small requests and answers go out at once instead of waiting on Nagle:
// the URB traffic is one small message each way at a time.
void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A hang guard: a peer that keeps an answer back ends the wait.
void answer_timeout(int fd) {
  timeval limit{};
  limit.tv_sec = kAnswerTimeoutS;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

// Written whole under another name, then renamed, so that a reader never
// sees half of it.
bool write_whole(const std::string& path, const std::string& content) {
  const std::string temp = path + ".tmp" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool whole = ::close(fd) == 0 && done == content.size();
  if (!whole || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void print_err(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(STDERR_FILENO, text.data(), text.size()) < 0) {
    // Nowhere left to say it.
  }
}

// ---- devices ----

struct Device {
  std::string busid;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint32_t busnum = 0;
  std::uint32_t devnum = 0;
};

std::optional<std::uint32_t> parse_number(std::string_view text, int base = 10) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> parse_id(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  const auto value = parse_number(text, 16);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// A Linux bus id, "BUS-PORT[.PORT...]": the bus number comes first and the
// last port stands in for the device number the kernel would assign.
bool parse_busid(const std::string& busid, Device& device) {
  if (busid.empty() || busid.size() >= kBusIdSize) return false;
  const auto dash = busid.find('-');
  if (dash == std::string::npos) return false;
  const auto bus = parse_number(std::string_view(busid).substr(0, dash));
  if (!bus) return false;
  std::uint32_t last = 0;
  std::string_view ports = std::string_view(busid).substr(dash + 1);
  for (;;) {
    const auto dot = ports.find('.');
    const auto port = parse_number(ports.substr(0, dot));
    if (!port) return false;
    last = *port;
    if (dot == std::string_view::npos) break;
    ports.remove_prefix(dot + 1);
  }
  device.busid = busid;
  device.busnum = *bus;
  device.devnum = last;
  return true;
}

// "BUSID=vvvv:pppp"
std::optional<Device> parse_device(const std::string& word) {
  const auto eq = word.find('=');
  if (eq == std::string::npos) return std::nullopt;
  const std::string ids = word.substr(eq + 1);
  Device device;
  if (!parse_busid(word.substr(0, eq), device) || ids.size() != 9 || ids[4] != ':') return std::nullopt;
  const auto vendor = parse_id(std::string_view(ids).substr(0, 4));
  const auto product = parse_id(std::string_view(ids).substr(5));
  if (!vendor || !product) return std::nullopt;
  device.vendor = *vendor;
  device.product = *product;
  return device;
}

// The usbip_usb_device record of a full-speed device with one interface.
std::string device_record(const Device& device) {
  std::string out;
  put_fixed(out, "/sys/devices/pci0000:00/0000:00:14.0/usb2/" + device.busid, kPathSize);
  put_fixed(out, device.busid, kBusIdSize);
  put32(out, device.busnum);
  put32(out, device.devnum);
  put32(out, 2);  // full speed
  put16(out, device.vendor);
  put16(out, device.product);
  put16(out, 0x0100);                 // bcdDevice
  out.append(3, '\0');                // device class, subclass, protocol
  out += '\1';                        // bConfigurationValue
  out += '\1';                        // bNumConfigurations
  out += '\1';                        // bNumInterfaces
  return out;
}

std::string op_header(std::uint16_t code, std::uint32_t status) {
  std::string out;
  put16(out, kVersion);
  put16(out, code);
  put32(out, status);
  return out;
}

std::string hex_ids(const Device& device) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", device.vendor, device.product);
  return text;
}

// ---- serve ----

struct Exports {
  std::vector<Device> devices;
  std::string log;
  std::mutex log_mutex;

  void note_import(const std::string& busid) {
    if (log.empty()) return;
    const std::lock_guard lock(log_mutex);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = "import " + busid + "\n";
    if (::write(fd, line.data(), line.size()) < 0) {
      // A log that cannot be written only loses the line.
    }
    ::close(fd);
  }
};

std::string urb_reply_header(std::uint32_t command, std::uint32_t seqnum) {
  std::string out;
  put32(out, command);
  put32(out, seqnum);
  put32(out, 0);  // devid, direction and ep are not sent back
  put32(out, 0);
  put32(out, 0);
  return out;
}

// URBs of an imported device: a loopback whose IN brings back the bytes of
// the connection's last OUT. Anything it cannot make sense of ends the loop.
void carry_urbs(int fd) {
  std::string last_out;
  std::string header;
  std::string data;
  while (read_exact(fd, header, kUrbHeaderSize) == Got::all) {
    const std::uint32_t command = get32(header, 0);
    const std::uint32_t seqnum = get32(header, 4);
    std::string reply;
    if (command == kCmdSubmit) {
      const std::uint32_t direction = get32(header, 12);
      const auto length = static_cast<std::int32_t>(get32(header, 24));
      const std::uint32_t packets = get32(header, 32);
      if ((direction != kDirOut && direction != kDirIn) || length < 0 || length > kMaxTransfer ||
          (packets != 0 && packets != kNoPackets)) {
        return;
      }
      std::string in_data;
      if (direction == kDirOut) {
        if (read_exact(fd, data, static_cast<std::size_t>(length)) != Got::all) return;
        last_out.swap(data);
      } else {
        in_data = last_out.substr(0, static_cast<std::size_t>(length));
      }
      reply = urb_reply_header(kRetSubmit, seqnum);
      put32(reply, 0);  // status
      put32(reply, static_cast<std::uint32_t>(direction == kDirOut ? length : static_cast<std::int32_t>(in_data.size())));
      put32(reply, 0);  // start_frame
      put32(reply, packets);
      put32(reply, 0);  // error_count
      reply.append(8, '\0');
      reply += in_data;
    } else if (command == kCmdUnlink) {
      // Every URB is answered before the next is read: none is left to unlink.
      reply = urb_reply_header(kRetUnlink, seqnum);
      put32(reply, 0);
      reply.append(24, '\0');
    } else {
      return;
    }
    if (!send_all(fd, reply)) return;
  }
}

void serve_connection(Exports& exports, int fd) {
  no_delay(fd);
  std::string head;
  if (read_exact(fd, head, kOpHeaderSize) != Got::all || get16(head, 0) != kVersion) return;
  const std::uint16_t code = get16(head, 2);
  if (code == kReqDevlist) {
    std::string reply = op_header(kRepDevlist, 0);
    put32(reply, static_cast<std::uint32_t>(exports.devices.size()));
    for (const Device& device : exports.devices) {
      reply += device_record(device);
      reply.append(4, '\0');  // its interface: class, subclass, protocol, padding
    }
    send_all(fd, reply);
    return;
  }
  if (code != kReqImport) return;
  std::string busid;
  if (read_exact(fd, busid, kBusIdSize) != Got::all) return;
  const std::string wanted = get_fixed(busid, 0, kBusIdSize);
  const auto found = std::find_if(exports.devices.begin(), exports.devices.end(),
                                  [&](const Device& d) { return d.busid == wanted; });
  if (found == exports.devices.end()) {
    send_all(fd, op_header(kRepImport, 1));
    return;
  }
  // Noted first, so that whoever holds the reply finds the line.
  exports.note_import(found->busid);
  if (!send_all(fd, op_header(kRepImport, 0) + device_record(*found))) return;
  carry_urbs(fd);
}

int serve(int port, const std::string& ready_file, Exports& exports) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  no_delay(listener);
  sockaddr_in addr = loopback(port);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    print_err("usbip_wire: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    return 1;
  }
  if (!ready_file.empty() && !write_whole(ready_file, std::to_string(ntohs(addr.sin_port)) + "\n")) {
    print_err("usbip_wire: cannot write " + ready_file);
    return 1;
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: give the open connections a moment to end.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    try {
      std::thread([&exports, fd] {
        serve_connection(exports, fd);
        ::close(fd);
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }
}

// ---- import ----

struct Link {
  int fd = -1;
  Device device;
  std::uint32_t seqnum = 0;
};

// Imports `busid` as `usbip attach` does before it hands the socket to the
// kernel; on failure says why in the real tool's words and gives nothing.
std::optional<Link> import_device(int port, const std::string& busid) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    print_err("usbip: error: tcp connect");
    return std::nullopt;
  }
  no_delay(fd);
  answer_timeout(fd);
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    print_err("usbip: error: tcp connect");
    ::close(fd);
    return std::nullopt;
  }
  std::string request = op_header(kReqImport, 0);
  put_fixed(request, busid, kBusIdSize);
  std::string head;
  if (!send_all(fd, request) || read_exact(fd, head, kOpHeaderSize) != Got::all) {
    print_err("usbip: error: no answer to the import request");
    ::close(fd);
    return std::nullopt;
  }
  if (get16(head, 0) != kVersion || get16(head, 2) != kRepImport) {
    print_err("usbip: error: the answer to the import request is no import reply");
    ::close(fd);
    return std::nullopt;
  }
  if (get32(head, 4) != 0) {
    print_err("usbip: error: Attach Request for " + busid + " failed - Device not found");
    ::close(fd);
    return std::nullopt;
  }
  std::string record;
  if (read_exact(fd, record, kDeviceSize) != Got::all) {
    print_err("usbip: error: the import reply ended early");
    ::close(fd);
    return std::nullopt;
  }
  Link link;
  link.fd = fd;
  link.device.busid = get_fixed(record, kPathSize, kBusIdSize);
  link.device.busnum = get32(record, kPathSize + kBusIdSize);
  link.device.devnum = get32(record, kPathSize + kBusIdSize + 4);
  link.device.vendor = get16(record, kPathSize + kBusIdSize + 12);
  link.device.product = get16(record, kPathSize + kBusIdSize + 14);
  if (link.device.busid != busid) {
    print_err("usbip: error: the import reply names bus id " + link.device.busid + ", not " + busid);
    ::close(fd);
    return std::nullopt;
  }
  return link;
}

std::string describe(Got got) {
  switch (got) {
    case Got::closed: return "connection closed";
    case Got::timed_out: return "no answer within " + std::to_string(kAnswerTimeoutS) + " s";
    case Got::failed: return std::string("receive failed: ") + std::strerror(errno);
    case Got::all: break;
  }
  return "";
}

// Submits one bulk URB on endpoint 1 and checks the answer's header; an IN's
// data lands in `in_data`. Empty when all is well, else what was wrong.
std::string submit(Link& link, std::uint32_t direction, const std::string& out_data, std::size_t in_length,
                   std::string& in_data) {
  const std::uint32_t seqnum = ++link.seqnum;
  const std::size_t length = direction == kDirOut ? out_data.size() : in_length;
  std::string request;
  put32(request, kCmdSubmit);
  put32(request, seqnum);
  put32(request, (link.device.busnum << 16) | (link.device.devnum & 0xffff));
  put32(request, direction);
  put32(request, 1);  // ep
  put32(request, 0);  // transfer_flags
  put32(request, static_cast<std::uint32_t>(length));
  put32(request, 0);  // start_frame
  put32(request, 0);  // number_of_packets
  put32(request, 0);  // interval
  request.append(8, '\0');  // setup
  if (direction == kDirOut) request += out_data;
  if (!send_all(link.fd, request)) {
    return errno == EAGAIN || errno == EWOULDBLOCK ? "request not taken within " + std::to_string(kAnswerTimeoutS) + " s"
                                                   : "connection closed";
  }
  std::string header;
  if (const Got got = read_exact(link.fd, header, kUrbHeaderSize); got != Got::all) return describe(got);
  if (get32(header, 0) != kRetSubmit) return "answer is command " + std::to_string(get32(header, 0)) + ", not RET_SUBMIT";
  if (get32(header, 4) != seqnum) {
    return "answer has seqnum " + std::to_string(get32(header, 4)) + ", not " + std::to_string(seqnum);
  }
  if (const auto status = static_cast<std::int32_t>(get32(header, 20)); status != 0) {
    return "answer has status " + std::to_string(status);
  }
  const auto actual = static_cast<std::int32_t>(get32(header, 24));
  if (actual < 0 || static_cast<std::size_t>(actual) > length ||
      (direction == kDirOut && static_cast<std::size_t>(actual) != length)) {
    return "answer has actual_length " + std::to_string(actual) + " for " + std::to_string(length) + " bytes";
  }
  if (direction == kDirIn) {
    if (const Got got = read_exact(link.fd, in_data, static_cast<std::size_t>(actual)); got != Got::all) {
      return describe(got);
    }
  }
  return "";
}

// An OUT of `data`, then an IN that must bring the same bytes back.
std::string loop_pair(Link& link, const std::string& data, std::chrono::nanoseconds* out_time = nullptr,
                      std::chrono::nanoseconds* in_time = nullptr) {
  std::string back;
  auto start = std::chrono::steady_clock::now();
  if (std::string why = submit(link, kDirOut, data, 0, back); !why.empty()) return "OUT " + why;
  auto middle = std::chrono::steady_clock::now();
  if (std::string why = submit(link, kDirIn, "", data.size(), back); !why.empty()) return "IN " + why;
  auto end = std::chrono::steady_clock::now();
  if (out_time) *out_time = middle - start;
  if (in_time) *in_time = end - middle;
  if (back.size() != data.size()) {
    return "IN brought " + std::to_string(back.size()) + " of " + std::to_string(data.size()) + " bytes";
  }
  if (back != data) return "IN brought other bytes than the OUT sent";
  return "";
}

std::string random_bytes(std::mt19937& random, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// The detached child: keeps the imported device busy as a driver would and
// reports how the link holds up.
[[noreturn]] void keep_checking(Link link, const std::string& status_file) {
  ::setsid();
  const int null_fd = ::open("/dev/null", O_RDWR);
  for (int std_fd = 0; std_fd <= 2; ++std_fd) ::dup2(null_fd, std_fd);
  // The socket to 3, and nothing else inherited kept open: a pipe of whoever
  // started `usbip` must see its end when the parent exits.
  if (link.fd != 3) {
    ::dup2(link.fd, 3);
    link.fd = 3;
  }
  if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0) {
    for (int fd = 4; fd < 1024; ++fd) ::close(fd);
  }
  std::signal(SIGTERM, SIG_DFL);  // ends it quietly; the kernel closes the socket
  std::signal(SIGPIPE, SIG_IGN);
  std::mt19937 random(std::random_device{}());
  std::uint64_t good = 0;
  const auto report = [&](const std::string& line) {
    if (!status_file.empty()) write_whole(status_file, line + "\n");
  };
  report("ok 0");
  for (;;) {
    const std::string why = loop_pair(link, random_bytes(random, 64));
    if (!why.empty()) {
      report("broken " + std::to_string(good) + ": " + why);
      ::close(link.fd);
      ::_exit(1);
    }
    report("ok " + std::to_string(++good));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int import_command(int port, const std::string& busid, const std::string& status_file) {
  auto link = import_device(port, busid);
  if (!link) return 1;
  std::printf("%s\n", hex_ids(link->device).c_str());
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0) {
    print_err(std::string("usbip_wire: fork: ") + std::strerror(errno));
    return 1;
  }
  if (child == 0) keep_checking(*link, status_file);
  std::printf("%d\n", static_cast<int>(child));
  std::fflush(stdout);
  return 0;
}

int rtt_command(int port, const std::string& busid, std::uint32_t pairs, std::uint32_t size) {
  auto link = import_device(port, busid);
  if (!link) return 1;
  std::mt19937 random(std::random_device{}());
  std::vector<std::chrono::nanoseconds> times;
  times.reserve(2 * static_cast<std::size_t>(pairs));
  // One random payload, told apart per pair by its first bytes: making
  // megabytes of random data for each pair would be what the run measures.
  std::string payload = random_bytes(random, size);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < pairs; ++i) {
    std::chrono::nanoseconds out_time{}, in_time{};
    std::memcpy(payload.data(), &i, std::min<std::size_t>(sizeof i, payload.size()));
    const std::string why = loop_pair(*link, payload, &out_time, &in_time);
    if (!why.empty()) {
      print_err("usbip_wire: pair " + std::to_string(i + 1) + ": " + why);
      ::close(link->fd);
      return 1;
    }
    times.push_back(out_time);
    times.push_back(in_time);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(link->fd);
  std::sort(times.begin(), times.end());
  // Nearest rank: the smallest time at least that share of the URBs took.
  const auto percentile_us = [&](std::size_t pct) {
    const std::size_t rank = (pct * times.size() + 99) / 100;
    return std::chrono::duration_cast<std::chrono::microseconds>(times[std::max<std::size_t>(rank, 1) - 1]).count();
  };
  const auto bytes_per_s =
      static_cast<long long>(static_cast<double>(pairs) * size / std::max(seconds, 1e-9));
  std::printf("p50_us=%lld p99_us=%lld bytes_per_s=%lld\n", static_cast<long long>(percentile_us(50)),
              static_cast<long long>(percentile_us(99)), bytes_per_s);
  return 0;
}

// ---- command line ----

constexpr const char* kUsage =
    "usage: usbip_wire serve --port N [--ready-file F] [--log F] BUSID=vvvv:pppp ...\n"
    "       usbip_wire import --port P --busid B [--status-file F]\n"
    "       usbip_wire rtt --port P --busid B --pairs N --size S";

int usage(const std::string& why) {
  print_err("usbip_wire: " + why);
  print_err(kUsage);
  return 2;
}

struct Options {
  std::optional<std::uint32_t> port, pairs, size;
  std::string ready_file, log, busid, status_file;
  std::vector<Device> devices;
};

int run(int argc, char** argv) {
  if (argc < 2) return usage("no command");
  const std::string command = argv[1];
  if (command != "serve" && command != "import" && command != "rtt") return usage("unknown command " + command);
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.starts_with("--")) {
      if (i + 1 >= argc) return usage(word + " needs a value");
      const std::string value = argv[++i];
      std::optional<std::uint32_t>* number = word == "--port"    ? &options.port
                                             : word == "--pairs" ? &options.pairs
                                             : word == "--size"  ? &options.size
                                                                 : nullptr;
      if (number) {
        *number = parse_number(value);
        if (!*number) return usage("not a number: " + word + " " + value);
      } else if (word == "--ready-file" && command == "serve") {
        options.ready_file = value;
      } else if (word == "--log" && command == "serve") {
        options.log = value;
      } else if (word == "--busid" && command != "serve") {
        options.busid = value;
      } else if (word == "--status-file" && command == "import") {
        options.status_file = value;
      } else {
        return usage("unknown option " + word);
      }
    } else if (command == "serve") {
      auto device = parse_device(word);
      if (!device) return usage("not BUSID=vvvv:pppp: " + word);
      options.devices.push_back(*device);
    } else {
      return usage("unexpected argument " + word);
    }
  }
  if (!options.port || *options.port > 65535) return usage("--port 0-65535 is needed");
  std::signal(SIGPIPE, SIG_IGN);
  if (command == "serve") {
    static Exports exports;  // outlives the detached connection threads
    exports.devices = options.devices;
    exports.log = options.log;
    return serve(static_cast<int>(*options.port), options.ready_file, exports);
  }
  if (options.busid.empty() || options.busid.size() >= kBusIdSize) return usage("--busid of 1-31 characters is needed");
  if (*options.port == 0) return usage("--port must not be 0");
  if (command == "import") return import_command(static_cast<int>(*options.port), options.busid, options.status_file);
  if (!options.pairs || *options.pairs == 0 || !options.size || *options.size == 0 ||
      *options.size > static_cast<std::uint32_t>(kMaxTransfer)) {
    return usage("--pairs above 0 and --size of 1-" + std::to_string(kMaxTransfer) + " are needed");
  }
  return rtt_command(static_cast<int>(*options.port), options.busid, *options.pairs, *options.size);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
