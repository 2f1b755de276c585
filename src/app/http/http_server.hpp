#pragma once
// The HTTP/1.1 server under the dashboard: Beast parses requests, Asio runs
// every connection on one event loop, so handlers run one at a time while
// slow, idle or half-open clients never hold anyone else up.

#include "app/http/access.hpp"
#include "app/http/http_io.hpp"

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
// How long a connection may sit idle, or take to send one request or to
// receive one answer, before it is closed.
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

  // Starts accepting connections on the bound port; they are served while
  // the io_context runs. One peer address holds at most a few hundred at
  // once: those beyond are reset as soon as they are accepted.
  void start_accepting();

  // Serves an already connected stream socket (TCP or Unix) as one more
  // connection, and closes it when done.
  void serve_connection(int fd);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrix::app
