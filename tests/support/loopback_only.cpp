#include "support/loopback_only.hpp"

#include "platform/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tavrix::test {

namespace {

bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

LoopbackOnly::LoopbackOnly() {
  ns_ = "tavrix-lo" + std::to_string(::getpid());
  const auto nsenter = platform::find_program("nsenter");
  if (nsenter) nsenter_ = nsenter->string();
  ok_ = ::geteuid() == 0 && nsenter && run_quietly("ip netns add " + ns_) &&
        run_quietly("ip -n " + ns_ + " link set lo up");
}

LoopbackOnly::~LoopbackOnly() { run_quietly("ip netns del " + ns_); }

RunResult LoopbackOnly::run_tavrix(const RunOptions& options) const {
  RunOptions inside = options;
  inside.args.insert(inside.args.begin(), {"--net=/var/run/netns/" + ns_, binary_path()});
  return run(nsenter_, inside);
}

int LoopbackOnly::listen(int port) const {
  if (!ok_) return -1;
  const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int other = ::open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
  int fd = -1;
  if (own >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::setns(own, CLONE_NEWNET) != 0) std::abort();  // the test must never stay inside
  }
  if (own >= 0) ::close(own);
  if (other >= 0) ::close(other);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace tavrix::test
