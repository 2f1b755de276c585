#include "platform/byte_leg.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tavrix::platform {

namespace {

namespace asio = boost::asio;

class TcpLeg final : public ByteLeg, public std::enable_shared_from_this<TcpLeg> {
 public:
  TcpLeg(asio::io_context& io, int fd) : socket_(io) {
    boost::system::error_code ec;
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    const bool v6 = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                    address.ss_family == AF_INET6;
    socket_.assign(v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    set_no_delay(fd);
  }

  void read_some(std::span<char> into, ReadDone done) override {
    socket_.async_read_some(asio::buffer(into.data(), into.size()),
                            [self = shared_from_this(), done = std::move(done)](boost::system::error_code ec,
                                                                                 std::size_t n) {
                              if (ec) return done(std::unexpected(ec == asio::error::eof ? "the other end closed it" : ec.message()));
                              done(n);
                            });
  }

  void write(std::span<const char> bytes, WriteDone done) override {
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      [self = shared_from_this(), done = std::move(done)](boost::system::error_code ec, std::size_t) {
                        if (ec) return done(std::unexpected(ec.message()));
                        done({});
                      });
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace

std::shared_ptr<ByteLeg> tcp_leg(asio::io_context& io, int fd) { return std::make_shared<TcpLeg>(io, fd); }

void set_no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

}  // namespace tavrix::platform
