// The USB/IP stand-ins speak the protocol on the wire: usbip_wire's server
// exports loopback devices, its import keeps checking traffic through them,
// and the usbip stand-in attaches over them with --tcp-port. Tests of a
// relay stand on these, so they must catch a broken link, not hide one.
#include "support/http_client.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::test {
namespace {

const std::string kWire = TAVRIX_USBIP_WIRE;

// Polls `done` every 10 ms for up to `timeout_ms`; a guard against hangs,
// not a delay any case relies on.
bool eventually(const std::function<bool()>& done, int timeout_ms = 10000) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// True once the process has ended: gone, or a zombie nobody reaps (the
// import's child is nobody's child here).
bool ended(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
}

// N of a status file's "ok N"; -1 for anything else.
long good_pairs(const std::filesystem::path& status) {
  const std::string text = read_file(status);
  if (!text.starts_with("ok ")) return -1;
  return std::strtol(text.c_str() + 3, nullptr, 10);
}

// True once the import behind `status` has counted `pairs` good pairs;
// false as soon as it reports a broken link, or after ten seconds.
bool counts_to(const std::filesystem::path& status, long pairs) {
  return eventually([&] { return good_pairs(status) >= pairs || read_file(status).starts_with("broken"); }) &&
         good_pairs(status) >= pairs;
}

// `usbip_wire serve` on a free port for one test, ended and reaped at scope end.
class WireServer {
 public:
  explicit WireServer(const std::vector<std::string>& devices) {
    std::vector<std::string> words = {kWire, "serve", "--port", "0", "--ready-file", ready_.string(),
                                      "--log", log_.string()};
    words.insert(words.end(), devices.begin(), devices.end());
    pid_ = start_background(words, {}, (dir_.path() / "out").string(), (dir_.path() / "err").string());
    if (eventually([&] { return !read_file(ready_).empty(); })) port_ = std::stoi(read_file(ready_));
  }
  ~WireServer() { kill_now(); }
  WireServer(const WireServer&) = delete;
  WireServer& operator=(const WireServer&) = delete;

  int port() const { return port_; }
  std::string log() const { return read_file(log_); }
  void kill_now() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    wait_for_end(pid_, 10000);
    pid_ = -1;
  }

 private:
  TempDir dir_;
  std::filesystem::path ready_ = dir_.path() / "ready";
  std::filesystem::path log_ = dir_.path() / "log";
  int pid_ = -1;
  int port_ = 0;
};

// The checking children an import leaves, ended at scope end whatever the
// test's outcome.
struct Importers {
  std::vector<int> pids;
  ~Importers() {
    for (int pid : pids) ::kill(pid, SIGTERM);
  }
};

// Imports `busid` through `port` and returns the child's pid, or -1.
int import(int port, const std::string& busid, const std::filesystem::path& status, Importers& importers,
           std::string* ids = nullptr) {
  const RunResult r = run(kWire, {.args = {"import", "--port", std::to_string(port), "--busid", busid,
                                           "--status-file", status.string()}});
  std::istringstream lines(r.out);
  std::string first;
  int pid = -1;
  if (r.status != 0 || !std::getline(lines, first) || !(lines >> pid)) {
    ADD_FAILURE() << "import of " << busid << ": status " << r.status << ", out " << r.out << ", err " << r.err;
    return -1;
  }
  importers.pids.push_back(pid);
  if (ids) *ids = first;
  return pid;
}

// ---- raw bytes, for what usbip_wire itself never sends ----

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

std::uint32_t get32(const std::string& in, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

std::uint16_t get16(const std::string& in, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]));
}

std::string op_request(std::uint16_t version, std::uint16_t code) {
  std::string out;
  put32(out, (static_cast<std::uint32_t>(version) << 16) | code);
  put32(out, 0);
  return out;
}

std::string import_request(const std::string& busid) {
  std::string out = op_request(0x0111, 0x8003) + busid;
  out.append(32 - busid.size(), '\0');
  return out;
}

// A URB header of `command` (CMD_SUBMIT, or anything else as garbage) with
// the given direction, length and packet count.
std::string submit_header(std::uint32_t command, std::uint32_t direction, std::uint32_t length,
                          std::uint32_t packets = 0, std::uint32_t seqnum = 1) {
  std::string out;
  for (std::uint32_t v : {command, seqnum, (1u << 16) | 1u, direction, 1u, 0u, length, 0u, packets, 0u}) put32(out, v);
  out.append(8, '\0');
  return out;
}

// A CMD_UNLINK of the URB `victim`.
std::string unlink_header(std::uint32_t seqnum, std::uint32_t victim) {
  std::string out;
  for (std::uint32_t v : {2u, seqnum, (1u << 16) | 1u, 0u, 1u, victim}) put32(out, v);
  out.append(24, '\0');
  return out;
}

// Sends `raw` on a new connection and reads until the server closes it;
// nullopt when it keeps the connection open for five seconds. The sending
// side stays open: the server has to see the fault for itself.
std::optional<std::string> answer_then_close(int port, const std::string& raw) {
  const int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// One end of a connection that the test speaks for itself.
class RawPeer {
 public:
  explicit RawPeer(int port) : fd_(connect_to(port)) {}
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void send(const std::string& raw) { ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL); }
  // The next `n` bytes; fewer when the connection ends or five seconds pass.
  std::string read(std::size_t n) {
    std::string got;
    char buf[4096];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }

 private:
  int fd_;
};

// ---- cases ----

// Two devices imported at once each carry their own traffic, every pair
// checked end to end.
TEST(UsbipWire, ImportsCarryCheckedTrafficUntilStopped) {
  WireServer server({"1-1=1234:abcd", "2-4.1=0483:374b"});
  ASSERT_NE(server.port(), 0);
  TempDir dir;
  Importers importers;
  std::string ids_a, ids_b;
  const int a = import(server.port(), "1-1", dir.path() / "a", importers, &ids_a);
  const int b = import(server.port(), "2-4.1", dir.path() / "b", importers, &ids_b);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(ids_a, "1234:abcd");
  EXPECT_EQ(ids_b, "0483:374b");

  EXPECT_TRUE(counts_to(dir.path() / "a", 10)) << read_file(dir.path() / "a");
  EXPECT_TRUE(counts_to(dir.path() / "b", 10)) << read_file(dir.path() / "b");
  EXPECT_EQ(server.log(), "import 1-1\nimport 2-4.1\n");

  // SIGTERM ends it quietly: no "broken" for a link that was fine.
  ::kill(a, SIGTERM);
  EXPECT_TRUE(eventually([&] { return ended(a); }));
  EXPECT_TRUE(read_file(dir.path() / "a").starts_with("ok ")) << read_file(dir.path() / "a");
  const long b_before = good_pairs(dir.path() / "b");
  EXPECT_TRUE(counts_to(dir.path() / "b", b_before + 1)) << read_file(dir.path() / "b");
}

TEST(UsbipWire, ImportTurnsBrokenWhenTheServerDies) {
  WireServer server({"1-1=1234:abcd"});
  ASSERT_NE(server.port(), 0);
  TempDir dir;
  Importers importers;
  const auto status = dir.path() / "status";
  const int pid = import(server.port(), "1-1", status, importers);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(counts_to(status, 2)) << read_file(status);

  server.kill_now();
  EXPECT_TRUE(eventually([&] { return read_file(status).starts_with("broken "); })) << read_file(status);
  EXPECT_NE(read_file(status).find("connection closed"), std::string::npos) << read_file(status);
  EXPECT_TRUE(eventually([&] { return ended(pid); }));
}

// Failed attaches end as the real usbip's do, whether usbip_wire is run
// directly or through the usbip stand-in, and record no port.
TEST(UsbipWire, FailedImportsSayWhatUsbipSays) {
  WireServer server({"1-1=1234:abcd"});
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());
  const std::string nobody = std::to_string(free_port());
  const std::string not_found = "usbip: error: Attach Request for 9-9 failed - Device not found\n";
  const std::string no_connection = "usbip: error: tcp connect\n";
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"unknown bus id", kWire, {"import", "--port", port, "--busid", "9-9"}, not_found},
      {"nothing listening", kWire, {"import", "--port", nobody, "--busid", "1-1"}, no_connection},
      {"stand-in, unknown bus id", "usbip", {"--tcp-port", port, "attach", "-r", "127.0.0.1", "-b", "9-9"}, not_found},
      {"stand-in, nothing listening", "usbip", {"--tcp-port", nobody, "attach", "-r", "127.0.0.1", "-b", "1-1"},
       no_connection},
      {"stand-in, another host", "usbip", {"--tcp-port", port, "attach", "-r", "10.0.0.2", "-b", "1-1"},
       no_connection},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    const RunResult r = run(c.program, {.args = c.args,
                                        .env = {{"PATH", path_with(doubles_dir())},
                                                {"TAVRIX_FAKE_STATE_DIR", state.path().string()},
                                                {"TAVRIX_USBIP_WIRE", kWire}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(!std::filesystem::exists(state.path() / "usbip" / "ports") ||
                std::filesystem::is_empty(state.path() / "usbip" / "ports"));
  }
  EXPECT_EQ(server.log(), "");
}

TEST(UsbipWire, StandInAttachesOverTheWireAndDetachEndsTheImport) {
  WireServer server({"1-1=1234:abcd"});
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());
  TempDir state;
  // A port attached the old way, which must list as it always did.
  state.write("usbip/ports/0", "0483:374b 10.0.0.2 3-1\n");
  const RunOptions base{.env = {{"PATH", path_with(doubles_dir())},
                                {"TAVRIX_FAKE_STATE_DIR", state.path().string()},
                                {"TAVRIX_USBIP_WIRE", kWire}}};
  const auto usbip = [&](std::vector<std::string> args) {
    RunOptions options = base;
    options.args = std::move(args);
    return run("usbip", options);
  };

  const RunResult attach = usbip({"--tcp-port", port, "attach", "-r", "127.0.0.1", "-b", "1-1"});
  ASSERT_EQ(attach.status, 0) << attach.err;
  EXPECT_EQ(attach.out, "");
  std::istringstream record(read_file(state.path() / "usbip/ports/1"));
  std::string ids, host, bus, tcp;
  int pid = -1;
  record >> ids >> host >> bus >> tcp >> pid;
  Importers importers{{pid}};
  EXPECT_EQ(ids + " " + host + " " + bus + " " + tcp, "1234:abcd 127.0.0.1 1-1 " + port);
  ASSERT_GT(pid, 0);
  const auto status = state.path() / "usbip/wire" / ("1-1-" + port);
  EXPECT_TRUE(counts_to(status, 2)) << read_file(status);

  const RunResult listed = usbip({"port"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out,
            "Imported USB devices\n"
            "====================\n"
            "Port 00: <Port in Use> at Full Speed(12Mbps)\n"
            "       unknown vendor : unknown product (0483:374b)\n"
            "       3-1 -> usbip://10.0.0.2:3240/3-1\n"
            "           -> remote bus/dev 001/002\n"
            "Port 01: <Port in Use> at Full Speed(12Mbps)\n"
            "       unknown vendor : unknown product (1234:abcd)\n"
            "       4-1 -> usbip://127.0.0.1:" + port + "/1-1\n"
            "           -> remote bus/dev 001/002\n");

  const RunResult detach = usbip({"detach", "-p", "01"});
  EXPECT_EQ(detach.status, 0) << detach.err;
  EXPECT_TRUE(eventually([&] { return ended(pid); }));
  EXPECT_TRUE(read_file(status).starts_with("ok ")) << read_file(status);
  EXPECT_FALSE(std::filesystem::exists(state.path() / "usbip/ports/1"));
  EXPECT_TRUE(std::filesystem::exists(state.path() / "usbip/ports/0"));
}

// What a peer sends that makes no sense costs it its own connection only:
// the import next to it keeps its traffic, and the list still comes whole.
TEST(UsbipWire, ServerDropsOnlyTheConnectionThatSentGarbage) {
  WireServer server({"1-1=1234:abcd", "2-4.1=0483:374b"});
  ASSERT_NE(server.port(), 0);
  TempDir dir;
  Importers importers;
  const auto status = dir.path() / "status";
  ASSERT_GT(import(server.port(), "1-1", status, importers), 0);
  ASSERT_TRUE(counts_to(status, 1)) << read_file(status);

  constexpr std::size_t kImportReply = 8 + 312;
  struct Case {
    const char* name;
    std::string raw;
    std::size_t answer_size;  // what comes back before the close
  };
  const std::string imported = import_request("1-1");
  const std::vector<Case> cases = {
      {"another protocol version", op_request(0x0106, 0x8005), 0},
      {"unknown operation", op_request(0x0111, 0x8009), 0},
      {"unknown bus id", import_request("5-5"), 8},
      {"unknown URB command", imported + submit_header(7, 0, 0), kImportReply},
      {"direction neither OUT nor IN", imported + submit_header(1, 2, 4), kImportReply},
      {"negative length", imported + submit_header(1, 0, 0x80000000u), kImportReply},
      {"length of gigabytes", imported + submit_header(1, 0, 0x7fffffffu), kImportReply},
      {"isochronous packets", imported + submit_header(1, 1, 64, 3), kImportReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = answer_then_close(server.port(), c.raw);
    ASSERT_TRUE(answer.has_value()) << "the connection stayed open";
    EXPECT_EQ(answer->size(), c.answer_size);
  }

  const long before = good_pairs(status);
  EXPECT_TRUE(counts_to(status, before + 1)) << read_file(status);

  const auto list = answer_then_close(server.port(), op_request(0x0111, 0x8005));
  ASSERT_TRUE(list.has_value());
  constexpr std::size_t kRecord = 312 + 4;  // a device and its one interface
  ASSERT_EQ(list->size(), 12 + 2 * kRecord);
  EXPECT_EQ(get32(*list, 0), 0x01110005u);
  EXPECT_EQ(get32(*list, 4), 0u);
  EXPECT_EQ(get32(*list, 8), 2u);
  const std::size_t second = 12 + kRecord;
  EXPECT_EQ(std::string(list->c_str() + second), "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-4.1");
  EXPECT_EQ(std::string(list->c_str() + second + 256), "2-4.1");
  EXPECT_EQ(get32(*list, second + 288), 2u);  // busnum
  EXPECT_EQ(get32(*list, second + 292), 1u);  // devnum
  EXPECT_EQ(get32(*list, second + 296), 2u);  // full speed
  EXPECT_EQ(get16(*list, second + 300), 0x0483);
  EXPECT_EQ(get16(*list, second + 302), 0x374b);
  EXPECT_EQ((*list)[second + 311], 1);  // bNumInterfaces
}

// The loopback of each connection is its own, an IN brings back at most
// what the last OUT left, and an unlink is answered; the answers' headers
// carry the request's seqnum and leave devid, direction and ep at 0.
TEST(UsbipWire, EachImportIsALoopbackOfItsOwn) {
  WireServer server({"1-1=1234:abcd"});
  ASSERT_NE(server.port(), 0);
  RawPeer a(server.port()), b(server.port());
  for (RawPeer* peer : {&a, &b}) {
    peer->send(import_request("1-1"));
    const std::string reply = peer->read(8 + 312);
    ASSERT_EQ(reply.size(), 8 + 312u);
    ASSERT_EQ(get32(reply, 0), 0x01110003u);
    ASSERT_EQ(get32(reply, 4), 0u);
  }
  // The answer header of a URB: command, seqnum, devid, direction, ep, then
  // status and actual_length (or just status for an unlink).
  const auto expect_answer = [](const std::string& got, std::uint32_t command, std::uint32_t seqnum,
                                std::uint32_t actual) {
    ASSERT_EQ(got.size(), 48u);
    EXPECT_EQ(get32(got, 0), command);
    EXPECT_EQ(get32(got, 4), seqnum);
    EXPECT_EQ(get32(got, 8) | get32(got, 12) | get32(got, 16), 0u);
    EXPECT_EQ(get32(got, 20), 0u);
    if (command == 3) {
      EXPECT_EQ(get32(got, 24), actual);
    }
  };
  const std::string to_a(100, 'a'), to_b(30, 'b');
  a.send(submit_header(1, 0, 100, 0, 11) + to_a);
  expect_answer(a.read(48), 3, 11, 100);
  b.send(submit_header(1, 0, 30, 0xffffffffu, 21) + to_b);
  expect_answer(b.read(48), 3, 21, 30);

  a.send(submit_header(1, 1, 40, 0, 12));  // less than there is
  expect_answer(a.read(48), 3, 12, 40);
  EXPECT_EQ(a.read(40), to_a.substr(0, 40));
  b.send(submit_header(1, 1, 64, 0, 22));  // more than there is
  expect_answer(b.read(48), 3, 22, 30);
  EXPECT_EQ(b.read(30), to_b);

  a.send(unlink_header(13, 12));
  expect_answer(a.read(48), 4, 13, 0);
  // Still in step after the unlink.
  a.send(submit_header(1, 1, 100, 0, 14));
  expect_answer(a.read(48), 3, 14, 100);
  EXPECT_EQ(a.read(100), to_a);
}

TEST(UsbipWire, RttReportsLatencyAndThroughput) {
  WireServer server({"1-1=1234:abcd"});
  ASSERT_NE(server.port(), 0);
  const RunResult r = run(kWire, {.args = {"rtt", "--port", std::to_string(server.port()), "--busid", "1-1",
                                           "--pairs", "50", "--size", "4096"}});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("p50_us=(\\d+) p99_us=(\\d+) bytes_per_s=(\\d+)\n"))) << r.out;
  EXPECT_LE(std::stoll(m[1]), std::stoll(m[2]));
  EXPECT_GT(std::stoll(m[3]), 0);
}

}  // namespace
}  // namespace tavrix::test
