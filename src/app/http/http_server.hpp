#pragma once
// The HTTP/1.1 server under the dashboard: Beast parses requests, Asio runs
// every connection on one event loop, so handlers run one at a time while
// slow, idle or half-open clients never hold anyone else up.

#include "app/http/access.hpp"
#include "app/http/http_io.hpp"
#include "platform/byte_leg.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace tavrix::app {

// Limits of one connection.
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
inline constexpr std::size_t kBodyLimit = 1024 * 1024;

// The few routes whose bodies may be larger than kBodyLimit (the route table
// names them: an agent's upload of a capture). A body over such a route's own
// limit is answered 413; over kBodyLimit on any other route 400 "read body:
// body limit exceeded".
struct LargeBodyRoute {
  std::string_view method;
  std::string_view path;
  std::size_t limit;
};

// The route of `method` and `target` (query ignored) among `routes`, or nothing.
const LargeBodyRoute* large_body_route(std::span<const LargeBodyRoute> routes, std::string_view method,
                                       std::string_view target);

// The bytes of large bodies being read at once, across every connection.
// Each accepted head of a large-body route holds its declared length (a
// chunked one its route's limit) until its body is in or its connection
// ends; a head that does not fit in what is left is answered 503
// "the dashboard is reading other uploads; try again in 5 s" with
// Retry-After: 5, and nothing of its body is read.
inline constexpr std::size_t kLargeBodiesReading = 64 * 1024 * 1024;

// How long a connection may sit idle, take to send one request head or to
// receive one answer, or go without a byte of a body it is sending, before
// it is closed.
inline constexpr std::chrono::milliseconds kIdleTimeout{30'000};
// How long a request may wait for its answer before it is answered 500: a
// scan of its own after the one running when it arrived, each within the
// child time limit, and a margin. No shorter than the idle timeout, so that
// starting it never re-arms a connection's timer.
inline constexpr std::chrono::milliseconds kAnswerTimeout = kIdleTimeout;

class HttpServer {
 public:
  // Called with each request that `access` lets in and the way back for its
  // answer, which it may use at once or later.
  using Handler = std::function<void(Request request, Reply reply)>;

  // A server on `io`. `on_exit_sent` runs once an answer marked
  // exit_after_send has been written (or could not be) and is expected to
  // end the process. A handler that throws is answered 500 with the
  // exception's text; a request still unanswered after `answer_timeout` is
  // answered 500 too.
  HttpServer(boost::asio::io_context& io, AccessPolicy access, Handler handler, std::function<void()> on_exit_sent,
             std::chrono::milliseconds answer_timeout = kAnswerTimeout);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on {host}:{port} (an IPv4 or IPv6 literal); fails with
  // "bind {host}:{port}: {reason}".
  std::expected<void, std::string> bind(const std::string& host, std::uint16_t port);

  // Asked about every request that `access` lets in, before its body is
  // read: an answer refuses it and closes the connection; otherwise it goes
  // on, with the sender the check found (see Request). Without one every
  // request goes on with none.
  using HeadCheck = std::function<std::expected<std::optional<std::string>, Response>(const EarlyRequest& head)>;
  void check_heads(HeadCheck check);

  // The routes whose bodies may be larger than kBodyLimit; `routes` must
  // outlive the server. None until this is called.
  void take_large_bodies(std::span<const LargeBodyRoute> routes);

  // What a large-body route says of a request whose head passed the head
  // check: an answer refuses it (the connection is closed and no byte of the
  // body read); otherwise how long its body may take at most. A body is
  // always cut once no byte of it came for kIdleTimeout.
  struct BodyTerms {
    std::optional<std::chrono::steady_clock::time_point> until;  // nothing: no bound beyond that
  };
  using LargeBodyCheck = std::function<std::expected<BodyTerms, Response>(
      const EarlyRequest& head, const std::optional<std::string>& sender)>;
  void check_large_bodies(LargeBodyCheck check);

  // WebSocket upgrades (GET with "Upgrade: websocket"), asked about once the
  // head check let one in: an answer refuses it; otherwise the taker gets
  // the connection as a leg once the WebSocket handshake is through. The
  // connection then leaves the server's limits and timers: the leg keeps its own.
  using LegTaker = std::function<void(std::shared_ptr<platform::ByteLeg> leg)>;
  using UpgradeCheck = std::function<std::expected<LegTaker, Response>(const EarlyRequest& head,
                                                                       const std::optional<std::string>& sender)>;
  void take_upgrades(UpgradeCheck check);

  // From now on the port answers TLS as well as plain HTTP, with this
  // certificate and key (PEM): each connection's first byte tells which.
  // Fails with "TLS certificate: ..." or "TLS key: ..." when they do not load.
  std::expected<void, std::string> serve_tls(const std::string& cert_pem, const std::string& key_pem);

  // Starts accepting connections on the bound port; they are served while
  // the io_context runs. One peer address holds at most a few hundred at
  // once: a connection beyond that takes the place of the address's
  // longest-idle keep-alive connection (one between requests), which is
  // closed; with none idle it is reset as soon as it is accepted.
  void start_accepting();

  // Serves an already connected stream socket (TCP or Unix) as one more
  // connection, and closes it when done.
  void serve_connection(int fd);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrix::app
