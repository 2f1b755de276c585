#include "app/http/http_server.hpp"

#include "platform/text.hpp"
#include "platform/websocket_leg_impl.hpp"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <cerrno>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tavrix::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Socket = asio::generic::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

namespace {

// How long a closing connection's remaining input is read and dropped.
constexpr std::chrono::seconds kLingerTime{2};
// How many connections one wake-up of the listening socket takes at most,
// so a burst of clients cannot keep the loop from everything else.
constexpr int kAcceptBatch = 16;
// How many connections one peer address may hold at once. A page keeps a few
// open and a script one, but every client on this machine (pages through the
// workspace proxy, agents through their ssh tunnels, benchmarks with 50
// clients) shares 127.0.0.1, so the cap leaves room for hundreds. A flood
// from one address reaches it within a second, and then holds this many
// descriptors and buffers (a few MiB at most) instead of every one it can
// open, while the loop goes on serving every other address. Keep-alive
// connections that clients leave open between requests count too, so at the
// cap the longest idle of them is closed for a new connection; only an
// address whose connections are all busy has the new one reset.
constexpr std::size_t kConnectionsPerAddress = 512;
// Freed connection buffers lie scattered through the heap, where the
// allocator keeps them from the system. After this many closes it is asked to
// give back every page they left free, once the burst has had this long to
// end: a flood's memory goes back within seconds, and ordinary traffic never
// pays for the walk through the heap.
constexpr std::size_t kClosesBeforeTrim = 64;
constexpr std::chrono::seconds kTrimDelay{1};
// The most read buffer an idle keep-alive connection keeps between requests.
constexpr std::size_t kIdleBufferBytes = 4096;

// An error text in the style the rest of the program uses for OS failures.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return platform::os_error_text(ec.value());
  }
  return ec.message();
}

// Many idle clients each hold a descriptor; the default soft limit of 1024
// would be reached long before memory is a concern.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool iequals(beast::string_view a, beast::string_view b) { return beast::iequals(a, b); }

// Asio leaves its sockets inheritable; lsusb and tavrix-cli, started while the
// server runs, must not keep the port or a client's connection open.
void close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

std::string_view as_view(beast::string_view value) { return std::string_view(value.data(), value.size()); }

// The status line and header block of an answer of `length` body bytes: the
// answer's own headers in order, then Connection where the version needs it
// to say what `keep_alive` means, then Content-Length.
void write_head(std::string& out, unsigned version, const Response& response, bool keep_alive, std::size_t length) {
  out.clear();
  auto it = std::back_inserter(out);
  const beast::string_view reason = http::obsolete_reason(static_cast<http::status>(response.status));
  fmt::format_to(it, "HTTP/{}.{} {} {}\r\n", version / 10, version % 10, response.status,
                 std::string_view(reason.data(), reason.size()));
  for (const Header& header : response.headers) {
    fmt::format_to(it, "{}: {}\r\n", header.name, header.value);
  }
  if (!response.attachment_name.empty()) {
    fmt::format_to(it, "Content-Disposition: attachment; filename=\"{}\"\r\n", response.attachment_name);
  }
  if (!response.set_cookie.empty()) {
    fmt::format_to(it, "Set-Cookie: {}\r\n", response.set_cookie);
  }
  if (version >= 11 && !keep_alive) {
    out += "Connection: close\r\n";
  } else if (version < 11 && keep_alive) {
    out += "Connection: keep-alive\r\n";
  }
  // An answer without content says no length at all.
  if (response.status == 204 || response.status == 304) {
    out += "\r\n";
  } else {
    fmt::format_to(it, "Content-Length: {}\r\n\r\n", length);
  }
}

// The bytes that large bodies being read hold between them, shared by the
// server and its connections, which may outlive it while the loop winds down.
struct BodyBudget {
  std::size_t reading = 0;
};

// The share of the budget one body being read holds, given back once: when
// the body is in, or its connection ends.
class BodyShare {
 public:
  BodyShare() = default;
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  ~BodyShare() { release(); }

  // Takes `bytes` of `budget` when they fit in what is left of kLargeBodiesReading.
  bool take(const std::shared_ptr<BodyBudget>& budget, std::size_t bytes) {
    release();
    if (bytes > kLargeBodiesReading - budget->reading) return false;
    budget->reading += bytes;
    budget_ = budget;
    bytes_ = bytes;
    return true;
  }

  void release() {
    if (!budget_) return;
    budget_->reading -= bytes_;
    budget_.reset();
    bytes_ = 0;
  }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_ = 0;
};

// The answer to a large body that does not fit in what is left of the budget.
constexpr Header kBusyReadingHeaders[] = {{"Content-Type", "application/json"},
                                          {"Cache-Control", "no-cache"},
                                          {"Content-Security-Policy", "frame-ancestors *"},
                                          {"Retry-After", "5"}};

Response busy_reading() {
  Response response = error_response(503, "the dashboard is reading other uploads; try again in 5 s");
  response.headers = kBusyReadingHeaders;
  return response;
}

struct Shared {
  AccessPolicy access;
  HttpServer::Handler handler;
  std::function<void()> on_exit_sent;
  std::chrono::milliseconds answer_timeout;
  HttpServer::HeadCheck head_check;
  std::span<const LargeBodyRoute> large_bodies;
  HttpServer::LargeBodyCheck large_body_check;
  HttpServer::UpgradeCheck upgrade_check;
  std::shared_ptr<BodyBudget> body_budget = std::make_shared<BodyBudget>();
  // What closing connections still receive is read into here and dropped.
  // Nobody looks at these bytes, so every connection on the loop shares them.
  std::array<char, 4096> discarded{};
};

// True when the peer of connected socket `fd` is this machine: 127.0.0.0/8,
// ::1, either of them mapped into IPv6, or a Unix socket.
bool peer_is_loopback(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  if (peer.ss_family == AF_UNIX) return true;
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// The IP address of the peer of connected socket `fd` as text ("10.1.2.3",
// "::1"); an IPv4 address mapped into IPv6 as the IPv4 one; empty for a Unix socket.
std::string peer_text(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
  } else if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      ::inet_ntop(AF_INET, v6->sin6_addr.s6_addr + 12, text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    }
  }
  return text;
}

// The key a peer's connections are counted under: its IPv4 address, or for
// IPv6 the last 32 bits (an IPv4 address mapped into IPv6 is then itself).
std::uint32_t peer_key(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET6) {
    std::uint32_t last = 0;
    std::memcpy(&last, reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr.s6_addr + 12, sizeof last);
    return last;
  }
  return reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr;
}

// What a route's head check sees of a request.
EarlyRequest early_request(const http::request_parser<http::string_body>::value_type& req, bool from_loopback,
                           bool tls) {
  auto text = [](beast::string_view value) { return std::string_view(value.data(), value.size()); };
  EarlyRequest head{.method = text(req.method_string()),
                    .target = text(req.target()),
                    .authorization = {},
                    .cookies = {},
                    .from_loopback = from_loopback,
                    .tls = tls};
  for (auto [it, end] = req.equal_range(http::field::authorization); it != end; ++it) {
    head.authorization.push_back(text(it->value()));
  }
  for (auto [it, end] = req.equal_range(http::field::cookie); it != end; ++it) {
    head.cookies.push_back(text(it->value()));
  }
  return head;
}

// The headers that decide whether a request is let in.
RequestHead request_head(const http::request_parser<http::string_body>::value_type& req) {
  auto text = [](beast::string_view value) { return std::string_view(value.data(), value.size()); };
  RequestHead head;
  // A DELETE changes state as a POST does: the same origin rules hold for it.
  head.post = req.method() == http::verb::post || req.method() == http::verb::delete_;
  for (auto [it, end] = req.equal_range(http::field::host); it != end; ++it) {
    head.hosts.push_back(text(it->value()));
  }
  for (auto [it, end] = req.equal_range(http::field::origin); it != end; ++it) {
    head.origins.push_back(text(it->value()));
  }
  for (auto [it, end] = req.equal_range("Sec-Fetch-Site"); it != end; ++it) {
    head.sec_fetch_sites.push_back(text(it->value()));
  }
  return head;
}

// Why a request's framing cannot be trusted, or nothing. A body is framed by
// Content-Length or by the chunked coding alone: a coding the server does not
// undo, or chunked not last, would leave the body's end to guesswork, and a
// proxy in front that guesses differently lets a second request ride inside
// the first one's body.
std::optional<std::string> framing_fault(const http::request_parser<http::string_body>::value_type& req) {
  auto [it, end] = req.equal_range(http::field::transfer_encoding);
  if (it == end) {
    return std::nullopt;
  }
  if (req.version() < 11) {
    return "read request: Transfer-Encoding is not allowed in an HTTP/1.0 request";
  }
  std::string codings;
  std::size_t chunked = 0, others = 0;
  for (; it != end; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    codings += codings.empty() ? "" : ", ";
    codings += value;
    for (std::string_view rest = value; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;
      (iequals(beast::string_view(coding.data(), coding.size()), "chunked") ? chunked : others) += 1;
    }
  }
  if (chunked == 1 && others == 0) {
    return std::nullopt;
  }
  return fmt::format("read request: unsupported Transfer-Encoding \"{}\"; only chunked is accepted", codings);
}

// A connection that can be closed to make room for another of its address:
// one between requests.
class Idle {
 public:
  virtual void close_for_room() = 0;

 protected:
  ~Idle() = default;
};

// The connections of one peer address.
struct PeerConnections {
  std::size_t open = 0;
  std::list<Idle*> idle;  // those between requests, longest idle first
};

// The connections each peer address holds, shared by the server and its
// connections, which may outlive it while the loop winds down.
struct Peers {
  std::unordered_map<std::uint32_t, PeerConnections> addresses;  // IPv4 address, network order
  std::function<void()> on_close;                                // set while the server lives
  std::size_t closes_since_trim = 0;
  bool trim_pending = false;

  // True when `address` may open one more connection: it is under the cap,
  // or its longest idle connection was just closed to make room.
  bool room_for(std::uint32_t address) {
    auto it = addresses.find(address);
    if (it == addresses.end() || it->second.open < kConnectionsPerAddress) return true;
    if (it->second.idle.empty()) return false;
    // Closing it gives its place back (and may erase `it`).
    it->second.idle.front()->close_for_room();
    return true;
  }
};

// A connection's place among those of its peer address, given back once, when
// the connection closes or goes away.
class PeerSlot {
 public:
  PeerSlot() = default;
  PeerSlot(std::shared_ptr<Peers> peers, std::uint32_t address) : peers_(std::move(peers)), address_(address) {
    ++peers_->addresses[address_].open;
  }
  PeerSlot(PeerSlot&& other) noexcept : peers_(std::move(other.peers_)), address_(other.address_) {}
  PeerSlot& operator=(PeerSlot&&) = delete;
  ~PeerSlot() { release(); }

  // The connection waits for its next request and may be closed for room.
  void idle(Idle* connection) {
    if (!peers_ || idle_at_) return;
    auto& idle = peers_->addresses[address_].idle;
    idle_at_ = idle.insert(idle.end(), connection);
  }

  // A byte of the next request came in (or the connection ends).
  void busy() {
    if (!peers_ || !idle_at_) return;
    if (auto it = peers_->addresses.find(address_); it != peers_->addresses.end()) it->second.idle.erase(*idle_at_);
    idle_at_.reset();
  }

  void release() {
    if (!peers_) return;
    busy();
    auto it = peers_->addresses.find(address_);
    if (it != peers_->addresses.end() && --it->second.open == 0) peers_->addresses.erase(it);
    if (peers_->on_close) peers_->on_close();
    peers_.reset();
  }

 private:
  std::shared_ptr<Peers> peers_;
  std::uint32_t address_ = 0;
  std::optional<std::list<Idle*>::iterator> idle_at_;  // its place among the address's idle connections
};

using TlsStream = asio::ssl::stream<Socket>;

// One connection, plain (Stream is the socket) or TLS (a stream over it):
// the same reads, checks and answers either way.
template <class Stream>
class Session final : public std::enable_shared_from_this<Session<Stream>>, public Reply::Target, public Idle {
  static constexpr bool kTls = !std::is_same_v<Stream, Socket>;

 public:
  Session(Stream stream, Shared& shared, PeerSlot slot)
      : stream_(std::move(stream)),
        timer_(stream_.get_executor()),
        slot_(std::move(slot)),
        shared_(shared),
        from_loopback_(peer_is_loopback(socket().native_handle())),
        peer_(peer_text(socket().native_handle())) {}

  void start() {
    watch_deadline();
    if constexpr (kTls) {
      // The handshake has the time a request head has.
      set_deadline(kIdleTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (self->closed_) return;
        if (ec) return self->close();
        self->read_header();
      });
    } else {
      read_header();
    }
  }

  void answer(Response response) override {
    if (!awaiting_answer_) {
      return;  // a handler answered twice; the connection has its answer
    }
    awaiting_answer_ = false;
    send(std::move(response), keep_alive_);
  }

  void close_for_room() override { close(); }

 private:
  // One timer per connection watches a deadline that each read and write
  // pushes out; it is re-armed only when it fires early, which is far cheaper
  // than starting and cancelling a timer for every operation.
  void set_deadline(Clock::duration within) {
    deadline_ = Clock::now() + within;
    if (deadline_ < timer_.expiry()) {
      watch_deadline();  // sooner than the timer is set for: re-arm it now
    }
  }

  void watch_deadline() {
    // While a handler works on the answer there is no deadline; the timer
    // then only looks in now and again.
    timer_.expires_at(std::min(deadline_, Clock::now() + kIdleTimeout));
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_) return;
      if (Clock::now() >= self->deadline_) return self->on_deadline();
      self->watch_deadline();
    });
  }

  void on_deadline() {
    if (!awaiting_answer_) {
      return close();
    }
    keep_alive_ = false;
    answer(error_response(
        500, fmt::format("internal error: no answer within {}", platform::duration_text(shared_.answer_timeout))));
  }

  // One deadline covers the wait for a request and the reading of its head,
  // so a head sent a byte at a time cannot hold the connection for long.
  void read_header() {
    set_deadline(kIdleTimeout);
    read_head();
  }

  // Between requests, until a byte of the next one arrives, the connection is
  // idle: closing it then loses nothing, so an address at its cap may have it
  // closed to make room (see Peers::room_for).
  void await_next_request() {
    if (buffer_.size() > 0) {
      return read_header();  // the next request came with the last one
    }
    set_deadline(kIdleTimeout);
    keep_small_buffer();
    slot_.idle(this);
    stream_.async_read_some(buffer_.prepare(beast::read_size(buffer_, kIdleBufferBytes)),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              self->slot_.busy();
                              if (ec) return self->close();  // the client went away
                              self->buffer_.commit(n);
                              self->read_head();
                            });
  }

  // An idle connection keeps no more than a head's worth of buffer: a
  // report's body taken in before must not stay with it for good.
  void keep_small_buffer() {
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferBytes) {
      buffer_.shrink_to_fit();
    }
  }

  void read_head() {
    keep_small_buffer();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The body's limit depends on its route, known once the head is in
    // (see limit_body); until then the head alone is read. (Beast takes "no
    // limit" as a limit below every length, so the largest number stands in.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    large_route_ = nullptr;
    body_until_.reset();
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (closed_) {
      return;
    }
    if (ec) {
      // A client that went away gets nothing; one that sent something
      // unreadable is told so before the connection closes.
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::operation_aborted) {
        return close();
      }
      // Half a head and then the end: the client sends nothing more, so the
      // answer need not wait for the rest before the connection closes.
      peer_finished_ = ec == http::error::partial_message;
      // A declared length over the limit is caught with the header already.
      const char* what = ec == http::error::body_limit ? "read body: " : "read request: ";
      return send(error_response(400, what + ec.message()), false);
    }
    const auto& req = parser_->get();
    version_ = req.version();
    head_request_ = req.method() == http::verb::head;  // a refusal of a HEAD has no body either
    if (auto refusal = limit_body(req)) {
      return send(std::move(*refusal), false);
    }
    // Refused before it is routed or its body read, and the connection
    // closed: nothing after a refused head can be trusted to start a request.
    if (auto fault = framing_fault(req)) {
      return send(error_response(400, *fault), false);
    }
    if (version_ >= 11 && req.count(http::field::host) == 0) {
      return send(error_response(400, "missing Host header"), false);
    }
    if (auto refusal = check_access(shared_.access, request_head(req))) {
      return send(std::move(*refusal), false);
    }
    sender_.reset();
    if (shared_.head_check) {
      auto verdict = shared_.head_check(early_request(req, from_loopback_, kTls));
      if (!verdict) {
        return send(std::move(verdict.error()), false);
      }
      sender_ = std::move(*verdict);
    }
    if (shared_.upgrade_check && beast::websocket::is_upgrade(req)) {
      return upgrade();
    }
    if (large_route_) {
      if (auto refusal = admit_large_body(req)) {
        return send(std::move(*refusal), false);
      }
    }
    if (parser_->is_done()) {
      return dispatch();
    }
    auto expect = req.find(http::field::expect);
    if (expect != req.end() && iequals(expect->value(), "100-continue")) {
      head_ = fmt::format("HTTP/{}.{} 100 Continue\r\n\r\n", version_ / 10, version_ % 10);
      return asio::async_write(stream_, asio::buffer(head_),
                               [self = this->shared_from_this()](beast::error_code write_ec, std::size_t) {
                                 if (write_ec) return self->close();
                                 self->read_body();
                               });
    }
    read_body();
  }

  // The connection becomes a WebSocket leg: the session lets go of it, and
  // the taker gets it once the handshake is through.
  void upgrade() {
    auto taker = shared_.upgrade_check(early_request(parser_->get(), from_loopback_, kTls), sender_);
    if (!taker) {
      return send(std::move(taker.error()), false);
    }
    // A client sends no frame before it has the handshake's answer.
    if (buffer_.size() > 0 || !parser_->is_done()) {
      return send(error_response(400, "read request: bytes after a WebSocket upgrade request"), false);
    }
    closed_ = true;
    timer_.cancel();
    slot_.release();
    using Leg = platform::WebSocketLeg<beast::websocket::stream<Stream>>;
    auto leg = std::make_shared<Leg>(std::move(stream_));
    leg->stream().set_option(beast::websocket::stream_base::timeout{
        kIdleTimeout, beast::websocket::stream_base::none(), false});
    leg->stream().async_accept(parser_->get(), [self = this->shared_from_this(), leg,
                                                taker = std::move(*taker)](beast::error_code ec) {
      if (ec) return leg->close();
      leg->begin();
      taker(leg);
    });
  }

  // Sets the body limit of the request's route; the answer to a declared
  // length over it, which is refused before anything else is looked at.
  std::optional<Response> limit_body(const http::request_parser<http::string_body>::value_type& req) {
    large_route_ = large_body_route(shared_.large_bodies, as_view(req.method_string()), as_view(req.target()));
    const std::size_t limit = large_route_ ? large_route_->limit : kBodyLimit;
    parser_->body_limit(limit);
    if (auto length = parser_->content_length(); length && *length > limit) {
      return oversized();
    }
    return std::nullopt;
  }

  // The route's own look at a large body's head, then the body's share of
  // what large bodies may hold while they are read. Nothing of the body is
  // taken in before both said yes.
  std::optional<Response> admit_large_body(const http::request_parser<http::string_body>::value_type& req) {
    if (shared_.large_body_check) {
      auto terms = shared_.large_body_check(early_request(req, from_loopback_, kTls), sender_);
      if (!terms) {
        return std::move(terms.error());
      }
      body_until_ = terms->until;
    }
    if (parser_->is_done()) {
      return std::nullopt;
    }
    // Chunked: its length shows only at its end, so it is held to its limit.
    const auto length = parser_->content_length();
    const std::size_t bytes = length ? static_cast<std::size_t>(*length) : large_route_->limit;
    if (!body_share_.take(shared_.body_budget, bytes)) {
      return busy_reading();
    }
    if (!length) {
      // Room for all of it at once: grown by doubling instead, the body
      // could take twice its share while the copy is made.
      parser_->get().body().reserve(bytes);
    }
    return std::nullopt;
  }

  Response oversized() const {
    if (large_route_) {
      return error_response(413, fmt::format("read body: larger than {} bytes", large_route_->limit));
    }
    return error_response(400, "read body: " + beast::error_code(http::error::body_limit).message());
  }

  // A body that came in with its head (an agent's report does) is parsed
  // now: handing it to the read below would cost a turn of the loop, behind
  // every other client, before the request even reaches its handler.
  bool take_buffered_body(beast::error_code& ec) {
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec || used == 0) {
        break;
      }
    }
    return parser_->is_done();
  }

  void read_body() {
    beast::error_code ec;
    if (take_buffered_body(ec) || ec) {
      return on_body(ec);
    }
    // The buffer grows from 512 bytes, a read and a turn of the loop each
    // time; room for a body of known length takes it in as it arrives. A
    // large body (a capture) gets room for kBodyLimit of it at a time: it is
    // copied out as it arrives, and 16 MiB of fresh buffer would only cost
    // page faults and an unmap that hold up everyone else.
    if (auto remaining = parser_->content_length_remaining()) {
      buffer_.reserve(buffer_.size() + std::min(static_cast<std::size_t>(*remaining), kBodyLimit));
    }
    read_body_part();
  }

  // A body has no fixed time to arrive in: each part that comes gives the
  // rest another kIdleTimeout, so a slow but steady upload finishes and a
  // stalled one is cut. Only the route's own bound (a capture's step ends)
  // holds for the whole body.
  void read_body_part() {
    Clock::duration wait = kIdleTimeout;
    if (body_until_) {
      wait = std::min(wait, *body_until_ - Clock::now());
    }
    set_deadline(wait);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_body_part(ec); });
  }

  void on_body_part(beast::error_code ec) {
    if (closed_) {
      return;
    }
    if (ec || parser_->is_done()) {
      return on_body(ec);
    }
    read_body_part();
  }

  void on_body(beast::error_code ec) {
    if (closed_) {
      return;
    }
    // Read, or never to be: its share of the budget goes to the next upload.
    body_share_.release();
    if (ec) {
      if (ec == http::error::body_limit) {
        return send(oversized(), false);
      }
      if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension) {
        return send(error_response(400, "read body: " + ec.message()), false);
      }
      return close();  // the client is gone or stalled mid-body
    }
    dispatch();
  }

  void dispatch() {
    auto& req = parser_->get();
    Request request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    request.body = std::move(req.body());
    request.sender = std::move(sender_);
    sender_.reset();
    request.peer = peer_;
    request.from_loopback = from_loopback_;
    request.tls = kTls;
    for (auto [it, end] = req.equal_range(http::field::cookie); it != end; ++it) {
      request.cookies.emplace_back(it->value());
    }
    // A field sent over several lines means what its values joined by commas do.
    auto joined = [&req](http::field field) {
      std::string all;
      for (auto [it, end] = req.equal_range(field); it != end; ++it) {
        if (!all.empty()) all += ", ";
        all += as_view(it->value());
      }
      return all;
    };
    request.accept_encoding = joined(http::field::accept_encoding);
    request.if_none_match = joined(http::field::if_none_match);
    keep_alive_ = req.keep_alive();
    // The handler may wait for a scan; the client waits with it, but not for
    // ever: an answer that never comes is a fault, not a reason to hold the
    // connection.
    set_deadline(shared_.answer_timeout);
    awaiting_answer_ = true;
    try {
      shared_.handler(std::move(request), Reply(this->shared_from_this()));
    } catch (const std::exception& e) {
      answer(error_response(500, fmt::format("internal error: {}", e.what())));
    } catch (...) {
      answer(error_response(500, "internal error: unknown exception"));
    }
  }

  void send(Response response, bool keep_alive) {
    response_ = std::move(response);
    keep_alive = keep_alive && !response_.exit_after_send;
    const std::string_view body = response_.bytes();
    write_head(head_, version_, response_, keep_alive, body.size());
    set_deadline(kIdleTimeout);
    if constexpr (!kTls) {
      // A body kept in a file goes from the file to the socket in the
      // kernel, never through this process; TLS has to encrypt it here.
      const auto& file = response_.file_body;
      if (file && !head_request_ && file->length == body.size() && !body.empty()) {
        head_sent_ = 0;
        file_sent_ = 0;
        return send_from_file(keep_alive);
      }
    }
    // A HEAD answer announces the length without sending the bytes.
    send_rest(keep_alive, head_, body.substr(0, head_request_ ? 0 : body.size()));
  }

  // Writes what is left of the head and the body, then goes on with on_sent.
  void send_rest(bool keep_alive, std::string_view head, std::string_view body) {
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head.data(), head.size()),
                                                    asio::buffer(body.data(), body.size())};
    asio::async_write(stream_, buffers,
                      [self = this->shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                        self->on_sent(ec, keep_alive);
                      });
  }

  // The head with MSG_MORE, so that the kernel holds it back for the body's
  // first bytes and both leave in one burst, then the body by sendfile.
  // Whatever the socket cannot take yet waits until it is writable again:
  // a slow reader costs a wait on the loop, never a blocked thread.
  void send_from_file(bool keep_alive) {
    const FileRegion& file = *response_.file_body;
    const int fd = socket().native_handle();
    for (;;) {
      ssize_t n = 0;
      if (head_sent_ < head_.size()) {
        n = ::send(fd, head_.data() + head_sent_, head_.size() - head_sent_, MSG_MORE | MSG_NOSIGNAL);
        if (n > 0) {
          head_sent_ += static_cast<std::size_t>(n);
          continue;
        }
      } else if (file_sent_ < file.length) {
        off_t offset = static_cast<off_t>(file.offset + file_sent_);
        n = ::sendfile(fd, file.fd, &offset, file.length - file_sent_);
        if (n > 0) {
          file_sent_ += static_cast<std::size_t>(n);
          continue;
        }
        if (n == 0) errno = EIO;  // the file ended early: it was not the body it said
      } else {
        return on_sent({}, keep_alive);
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        return socket().async_wait(Socket::wait_write,
                                   [self = this->shared_from_this(), keep_alive](beast::error_code ec) {
                                     if (self->closed_) return;
                                     if (ec) return self->on_sent(ec, keep_alive);
                                     self->send_from_file(keep_alive);
                                   });
      }
      // A socket that takes no file (some kinds do not): the rest goes from memory.
      if (head_sent_ == head_.size() && (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)) {
        return send_rest(keep_alive, {}, response_.bytes().substr(file_sent_));
      }
      return on_sent(beast::error_code(error, beast::system_category()), keep_alive);
    }
  }

  void on_sent(beast::error_code ec, bool keep_alive) {
    const bool exit_after = response_.exit_after_send;
    response_ = Response{};
    if (exit_after) {
      return shared_.on_exit_sent();
    }
    if (ec) {
      return close();
    }
    if (!keep_alive) {
      return peer_finished_ ? close() : linger_close();
    }
    head_request_ = false;
    await_next_request();
  }

  // Closing while the client is still sending (a refused or oversized body)
  // would reset the connection and could destroy the answer before the client
  // reads it. So the sending side is shut first and what still arrives is
  // discarded until the client closes or a short grace period ends.
  void linger_close() {
    beast::error_code ignored;
    socket().shutdown(Socket::shutdown_send, ignored);
    set_deadline(kLingerTime);
    discard_rest();
  }

  void discard_rest() {
    socket().async_read_some(asio::buffer(shared_.discarded),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->discard_rest();
                            });
  }

  void close() {
    if (closed_) {
      return;
    }
    closed_ = true;
    beast::error_code ignored;
    socket().shutdown(Socket::shutdown_both, ignored);
    socket().close(ignored);
    timer_.cancel();
    body_share_.release();
    // The address may open another at once, even while an answer this
    // connection no longer waits for is still being worked on.
    slot_.release();
  }

  // The TCP (or Unix) socket under the stream.
  Socket& socket() { return beast::get_lowest_layer(stream_); }

  Stream stream_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::now() + kIdleTimeout;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<std::string> sender_;  // what the head check found, until the request is dispatched
  const LargeBodyRoute* large_route_ = nullptr;  // of the request being read, when its body may be large
  std::optional<Clock::time_point> body_until_;  // when its large body must be in, when its route says
  BodyShare body_share_;                         // what its large body holds of the budget while it is read
  std::string head_;    // the status line and headers being written
  Response response_;   // the answer being written, kept alive until it is
  std::size_t head_sent_ = 0;  // of an answer sent from a file: how much of its head is out
  std::size_t file_sent_ = 0;  // and of its body
  PeerSlot slot_;
  bool head_request_ = false;
  bool keep_alive_ = false;
  bool awaiting_answer_ = false;
  bool closed_ = false;
  bool peer_finished_ = false;  // the client ended its side: nothing more will come
  unsigned version_ = 11;  // of the request being answered; 1.1 until one is read
  Shared& shared_;
  const bool from_loopback_;
  const std::string peer_;
};

// A new connection on a port that speaks both protocols: its first byte
// tells which (a TLS handshake record starts with 0x16), looked at without
// taking it, and the connection goes on as the matching session.
class Detector final : public std::enable_shared_from_this<Detector> {
 public:
  Detector(Socket socket, Shared& shared, PeerSlot slot, asio::ssl::context& tls)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(shared), slot_(std::move(slot)), tls_(tls) {}

  void start() {
    // A client that connects and says nothing is closed as an idle one is.
    timer_.expires_after(kIdleTimeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      beast::error_code ignored;
      self->socket_.close(ignored);
    });
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](beast::error_code ec) { self->on_ready(ec); });
  }

 private:
  void on_ready(beast::error_code ec) {
    timer_.cancel();
    if (ec || !socket_.is_open()) return;
    unsigned char first = 0;
    ssize_t n;
    do {
      n = ::recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return start();  // woken for nothing: wait again
    }
    if (n <= 0) return;  // the client went away before a byte
    if (first == 0x16) {
      std::make_shared<Session<TlsStream>>(TlsStream(std::move(socket_), tls_), shared_, std::move(slot_))->start();
    } else {
      std::make_shared<Session<Socket>>(std::move(socket_), shared_, std::move(slot_))->start();
    }
  }

  Socket socket_;
  asio::steady_timer timer_;
  Shared& shared_;
  PeerSlot slot_;
  asio::ssl::context& tls_;
};

}  // namespace

const LargeBodyRoute* large_body_route(std::span<const LargeBodyRoute> routes, std::string_view method,
                                       std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  for (const LargeBodyRoute& route : routes) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

struct HttpServer::Impl {
  Impl(asio::io_context& io_context, Shared shared_state)
      : io(io_context),
        acceptor(io_context),
        retry_timer(io_context),
        trim_timer(io_context),
        shared(std::move(shared_state)),
        peers(std::make_shared<Peers>()) {
    peers->on_close = [this] { note_close(); };
  }
  ~Impl() { peers->on_close = nullptr; }  // connections still winding down find no server

  asio::io_context& io;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  asio::steady_timer trim_timer;
  Shared shared;
  std::shared_ptr<Peers> peers;
  std::optional<asio::ssl::context> tls;  // set when the port speaks TLS as well

  // Accepts with close-on-exec set by the same call: a child started on this
  // thread can then never inherit a client's connection.
  void accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      for (int taken = 0; taken < kAcceptBatch; ++taken) {
        sockaddr_storage peer{};
        socklen_t peer_size = sizeof peer;
        const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          const std::uint32_t address = peer_key(peer);
          if (!peers->room_for(address)) {
            refuse(fd);
            continue;
          }
          const int on = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          serve(Socket(io, asio::generic::stream_protocol(acceptor.local_endpoint().protocol().family(), IPPROTO_TCP),
                       fd),
                PeerSlot(peers, address));
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // Out of descriptors or a transient failure: pause instead of spinning.
        retry_timer.expires_after(std::chrono::milliseconds(50));
        retry_timer.async_wait([this](beast::error_code) { accept(); });
        return;
      }
      accept();
    });
  }

  // A connection over its address's cap is reset at once: nothing is read
  // from it, and the system keeps no state of it behind.
  static void refuse(int fd) {
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }

  void serve(Socket socket, PeerSlot slot) {
    if (!tls) {
      std::make_shared<Session<Socket>>(std::move(socket), shared, std::move(slot))->start();
      return;
    }
    std::make_shared<Detector>(std::move(socket), shared, std::move(slot), *tls)->start();
  }

  // Counts a closed connection; after enough of them, and a moment for the
  // burst to end, hands the memory they freed back to the system.
  void note_close() {
    if (++peers->closes_since_trim < kClosesBeforeTrim || peers->trim_pending) return;
    peers->trim_pending = true;
    trim_timer.expires_after(kTrimDelay);
    trim_timer.async_wait([peers = peers](beast::error_code ec) {
      peers->trim_pending = false;
      if (ec) return;
      peers->closes_since_trim = 0;
#if defined(__GLIBC__)
      ::malloc_trim(0);
#endif
    });
  }
};

HttpServer::HttpServer(asio::io_context& io, AccessPolicy access, Handler handler, std::function<void()> on_exit_sent,
                       std::chrono::milliseconds answer_timeout)
    : impl_(std::make_unique<Impl>(
          io, Shared{std::move(access), std::move(handler), std::move(on_exit_sent), answer_timeout, {}, {}, {}, {}})) {}

HttpServer::~HttpServer() = default;

std::expected<void, std::string> HttpServer::bind(const std::string& host, std::uint16_t port) {
  raise_descriptor_limit();
  beast::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  const std::string address = ip.is_v6() && !ec ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  auto fail = [&] { return std::unexpected(fmt::format("bind {}: {}", address, error_text(ec))); };
  if (ec) return std::unexpected(fmt::format("bind {}: not an IP address", address));
  tcp::acceptor& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(ip, port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail();
  close_on_exec(acceptor.native_handle());
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail();
  if (acceptor.bind(endpoint, ec); ec) return fail();
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail();
  if (acceptor.non_blocking(true, ec); ec) return fail();
  return {};
}

void HttpServer::check_heads(HeadCheck check) { impl_->shared.head_check = std::move(check); }

void HttpServer::take_upgrades(UpgradeCheck check) { impl_->shared.upgrade_check = std::move(check); }

void HttpServer::take_large_bodies(std::span<const LargeBodyRoute> routes) { impl_->shared.large_bodies = routes; }

void HttpServer::check_large_bodies(LargeBodyCheck check) { impl_->shared.large_body_check = std::move(check); }

std::expected<void, std::string> HttpServer::serve_tls(const std::string& cert_pem, const std::string& key_pem) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context.native_handle();
  // TLS 1.2 and 1.3 only: an older hello is answered with a protocol_version
  // alert. OpenSSL's default ciphers, at security level 2.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx, 2);
  // An idle keep-alive connection (an agent's, between reports) keeps no
  // record buffers, as its plain counterpart keeps only a small one.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                      asio::ssl::context::single_dh_use);
  beast::error_code ec;
  context.use_certificate_chain(asio::buffer(cert_pem), ec);
  if (ec) return std::unexpected(fmt::format("TLS certificate: {}", ec.message()));
  context.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected(fmt::format("TLS key: {}", ec.message()));
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return std::unexpected("TLS key: not the key of the certificate");
  }
  impl_->tls.emplace(std::move(context));
  return {};
}

void HttpServer::start_accepting() { impl_->accept(); }

void HttpServer::serve_connection(int fd) {
  int family = AF_UNIX;
  int protocol = 0;
  socklen_t size = sizeof family;
  ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &size);
  size = sizeof protocol;
  ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size);
  // Answers sent from files write to the socket itself, which must never
  // block the loop; accepted sockets are made so at once.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  impl_->serve(Socket(impl_->io, asio::generic::stream_protocol(family, protocol), fd), PeerSlot());
}

}  // namespace tavrix::app
