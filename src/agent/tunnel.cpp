#include "agent/tunnel.hpp"

#include "platform/console.hpp"
#include "platform/text.hpp"
#include "platform/websocket_leg.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace tavrix::agent {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kInFlight = 1024 * 1024;
constexpr auto kConnectWithin = 5s;

std::string server_text(const UsbipServer& server) {
  return server.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", server.host, server.port)
                                                    : fmt::format("{}:{}", server.host, server.port);
}

// The WSL2 default gateway (Windows itself), from the kernel's routing table.
std::optional<std::string> default_gateway() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the column names
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string interface, destination, gateway;
    if (!(fields >> interface >> destination >> gateway) || destination != "00000000") continue;
    unsigned long value = 0;
    if (std::from_chars(gateway.data(), gateway.data() + gateway.size(), value, 16).ec != std::errc()) continue;
    // Written in the machine's byte order: the first byte is the lowest.
    return fmt::format("{}.{}.{}.{}", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF, (value >> 24) & 0xFF);
  }
  return std::nullopt;
}

// Connects to `server` and calls `done` with the socket or why not, within kConnectWithin.
void connect_to(asio::io_context& io, const UsbipServer& server,
                std::function<void(std::expected<tcp::socket, std::string>)> done) {
  boost::system::error_code bad;
  const auto address = asio::ip::make_address(server.host, bad);
  if (bad) {
    return asio::post(io, [done = std::move(done), host = server.host] {
      done(std::unexpected(fmt::format("{} is not an IP address", host)));
    });
  }
  auto socket = std::make_shared<tcp::socket>(io);
  auto timer = std::make_shared<asio::steady_timer>(io, kConnectWithin);
  timer->async_wait([socket](boost::system::error_code ec) {
    if (!ec) socket->close();
  });
  socket->async_connect(tcp::endpoint(address, server.port),
                        [socket, timer, done = std::move(done)](boost::system::error_code ec) {
                          const bool timed_out = timer->expiry() <= asio::steady_timer::clock_type::now();
                          timer->cancel();
                          if (ec) {
                            return done(std::unexpected(timed_out ? std::string("no answer within 5 s")
                                                                  : ec.message()));
                          }
                          done(std::move(*socket));
                        });
}

}  // namespace

std::expected<UsbipServer, std::string> parse_usbip_server(std::string_view text) {
  const auto fail = [&] {
    return std::unexpected(fmt::format("\"{}\" is not HOST:PORT (an IP address and a port from 1 to 65535)",
                                       platform::escape_controls(text)));
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail();
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return fail();
  boost::system::error_code bad;
  asio::ip::make_address(std::string(host), bad);
  if (bad) return fail();
  return UsbipServer{std::string(host), static_cast<std::uint16_t>(port)};
}

LegLink websocket_link(asio::io_context& io, std::string host_id, ServerUrl server, std::string token) {
  return [&io, host_id = std::move(host_id), server = std::move(server), token = std::move(token)](
             const std::string& relay_id, std::shared_ptr<platform::ByteLeg> local,
             std::function<void(const std::string&)> over) {
    platform::LegAddress address{.host = server.host,
                                 .port = server.port,
                                 .tls = server.tls,
                                 .pin = server.pin,
                                 .target = fmt::format("/agents/relay?host_id={}&relay_id={}", host_id, relay_id),
                                 .authorization = "Bearer " + token};
    platform::open_websocket_leg(
        io, std::move(address),
        [local, relay_id, over](std::expected<std::shared_ptr<platform::ByteLeg>, std::string> leg) {
          if (!leg) {
            local->close();
            return over("no leg to the dashboard: " + leg.error());
          }
          platform::Splice::join(local, *leg, kInFlight, over);
        });
  };
}

struct Tunnels::Impl : std::enable_shared_from_this<Tunnels::Impl> {
  Impl(asio::io_context& io_context, LegLink leg_link, HostKind host_kind, std::optional<UsbipServer> given)
      : io(io_context), link(std::move(leg_link)), kind(host_kind), server(std::move(given)) {}

  asio::io_context& io;
  LegLink link;
  HostKind kind;
  std::optional<UsbipServer> server;
  std::map<std::string, std::uint16_t> ports;  // relay id -> this target's local port for it

  // The server and a connection to it. Without one given, usbipd-win seen
  // from WSL2 may listen on Windows rather than here: its gateway is tried next.
  void reach(std::function<void(UsbipServer, std::expected<tcp::socket, std::string>)> done) {
    if (server) {
      return connect_to(io, *server, [done, at = *server](auto socket) { done(at, std::move(socket)); });
    }
    const UsbipServer local;
    connect_to(io, local, [self = shared_from_this(), done, local](std::expected<tcp::socket, std::string> socket) {
      const auto gateway = self->kind == HostKind::windows_host ? default_gateway() : std::nullopt;
      if (socket || !gateway) return done(local, std::move(socket));
      const UsbipServer windows{*gateway, 3240};
      connect_to(self->io, windows, [done, windows](auto other) { done(windows, std::move(other)); });
    });
  }
};

Tunnels::Tunnels(asio::io_context& io, LegLink link, HostKind kind, std::optional<UsbipServer> server)
    : impl_(std::make_shared<Impl>(io, std::move(link), kind, std::move(server))) {}

Tunnels::~Tunnels() = default;

void Tunnels::check_server(StepDone done) {
  impl_->reach([done = std::move(done)](UsbipServer at, std::expected<tcp::socket, std::string> socket) {
    if (!socket) {
      return done({.done = false,
                   .exit_status = std::nullopt,
                   .output = fmt::format("no USB/IP server answers at {} ({}): is usbipd running there?",
                                         server_text(at), socket.error()),
                   .capture = {}});
    }
    boost::system::error_code ignored;
    socket->close(ignored);
    done({.done = true,
          .exit_status = std::nullopt,
          .output = fmt::format("the USB/IP server at {} answers; its device goes through the dashboard's relay",
                                server_text(at)),
          .capture = {}});
  });
}

void Tunnels::serve(const std::string& relay_id) {
  impl_->reach([impl = impl_, relay_id](UsbipServer at, std::expected<tcp::socket, std::string> socket) {
    if (!socket) {
      return platform::print_warn(fmt::format("relay {}: no USB/IP server answers at {} ({})",
                                              platform::escape_controls(relay_id), server_text(at), socket.error()));
    }
    auto local = platform::tcp_leg(impl->io, socket->release());
    impl->link(relay_id, local, [relay_id](const std::string& why) {
      platform::print_ok(fmt::format("relay {} ended: {}", platform::escape_controls(relay_id),
                                     platform::escape_controls(why)));
    });
  });
}

void Tunnels::attach(devices::Step step, SourceKind source, Privilege privilege, StepDone done) {
  auto acceptor = std::make_shared<tcp::acceptor>(impl_->io);
  boost::system::error_code ec;
  acceptor->open(tcp::v4(), ec);
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor->listen(1, ec);
  if (ec) {
    return asio::post(impl_->io, [done = std::move(done), why = ec.message()] {
      done({.done = false, .exit_status = std::nullopt, .output = "no loopback port for the relay: " + why, .capture = {}});
    });
  }
  const std::uint16_t port = acceptor->local_endpoint().port();
  const std::string relay_id = step.relay_id;
  impl_->ports[relay_id] = port;
  // usbip connects once; the port then closes, so nothing else comes through it.
  acceptor->async_accept([impl = impl_, acceptor, relay_id](boost::system::error_code accept_ec, tcp::socket socket) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    if (accept_ec) return;
    auto local = platform::tcp_leg(impl->io, socket.release());
    impl->link(relay_id, local, [impl, relay_id](const std::string& why) {
      impl->ports.erase(relay_id);
      platform::print_ok(fmt::format("relay {} ended: {}", platform::escape_controls(relay_id),
                                     platform::escape_controls(why)));
    });
  });
  step.relay_port = port;
  run_step(impl_->io, step, HostKind::linux_host, source, privilege,
           [impl = impl_, acceptor, relay_id, port, done = std::move(done)](devices::StepOutcome outcome) {
             boost::system::error_code ignored;
             acceptor->close(ignored);
             if (!outcome.done) {
               impl->ports.erase(relay_id);
             } else {
               if (!outcome.output.empty() && outcome.output.back() != '\n') outcome.output += '\n';
               outcome.output += fmt::format("attached through the dashboard's relay {} (port {} on this machine)",
                                             relay_id, port);
             }
             done(std::move(outcome));
           });
}

std::optional<std::uint16_t> Tunnels::port_of(const std::string& relay_id) const {
  if (auto it = impl_->ports.find(relay_id); it != impl_->ports.end()) return it->second;
  return std::nullopt;
}

}  // namespace tavrix::agent
