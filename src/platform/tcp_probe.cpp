#include "platform/tcp_probe.hpp"

#include "platform/text.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tavrix::platform {

namespace {

// Closes the descriptor however the probe ends.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<void, std::string> probe_tcp(const std::string& ip, std::uint16_t port,
                                           std::chrono::milliseconds within) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); ::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
             ::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(fmt::format("not an IP address: {}", escape_controls(ip)));
  }

  Socket socket{::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return std::unexpected(os_error_text(errno));
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return {};
  if (errno != EINPROGRESS) return std::unexpected(os_error_text(errno));

  pollfd waiting{.fd = socket.fd, .events = POLLOUT, .revents = 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(within.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(os_error_text(errno));
  if (ready == 0) return std::unexpected(fmt::format("no answer within {}", duration_text(within)));
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return std::unexpected(os_error_text(errno));
  if (error != 0) return std::unexpected(os_error_text(error));
  return {};
}

}  // namespace tavrix::platform
