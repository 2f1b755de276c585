#include "support/other_machine.hpp"

#include "support/tls_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tavrix::test {

namespace {

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A socket made inside network namespace `ns`: it stays there after the
// thread has gone back to its own namespace.
int socket_in(const std::string& ns) {
  const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int other = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (own >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::setns(own, CLONE_NEWNET) != 0) std::abort();  // the test must never stay in the other machine
  }
  if (own >= 0) ::close(own);
  if (other >= 0) ::close(other);
  return fd;
}

}  // namespace

OtherMachine::OtherMachine() {
  const unsigned pid = static_cast<unsigned>(::getpid());
  const std::string id = std::to_string(pid % 100000);
  ns_ = "tavrix-t" + id;
  host_link_ = "tvh" + id;
  const std::string ns_link = "tvn" + id;
  // Tests running side by side each get a /30 of their own.
  const std::string net = "10." + std::to_string(200 + pid % 8) + "." + std::to_string((pid / 8) % 256) + ".";
  const unsigned base = ((pid / 2048) % 64) * 4;
  host_address_ = net + std::to_string(base + 1);
  own_address_ = net + std::to_string(base + 2);
  ok_ = ::geteuid() == 0 && run("ip netns add " + ns_) &&
        run("ip link add " + host_link_ + " type veth peer name " + ns_link) &&
        run("ip link set " + ns_link + " netns " + ns_) && run("ip addr add " + host_address_ + "/30 dev " + host_link_) &&
        run("ip link set " + host_link_ + " up") &&
        run("ip netns exec " + ns_ + " ip addr add " + own_address_ + "/30 dev " + ns_link) &&
        run("ip netns exec " + ns_ + " ip link set " + ns_link + " up") &&
        run("ip netns exec " + ns_ + " ip link set lo up");
}

OtherMachine::~OtherMachine() {
  run("ip link del " + host_link_);
  run("ip netns del " + ns_);
}

int OtherMachine::connect(int port) const {
  if (!ok_) return -1;
  const int fd = socket_in(ns_);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host_address_.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HttpReply OtherMachine::request(int port, const std::string& method, const std::string& target,
                                const std::string& body, const std::vector<std::string>& extra_headers) const {
  const int fd = connect(port);
  if (fd < 0) return HttpReply{};
  if (tls) return tls_exchange(fd, request_text(host_address_, method, target, body, extra_headers)).reply;
  send_text(fd, request_text(host_address_, method, target, body, extra_headers));
  HttpReply reply = read_reply(fd);
  ::close(fd);
  return reply;
}

}  // namespace tavrix::test
