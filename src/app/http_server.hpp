#pragma once
// The HTTP/1.1 server under the dashboard: Beast parses requests, Asio runs
// every connection on one event loop, so handlers run one at a time while
// slow, idle or half-open clients never hold anyone else up.

#include "app/http_io.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tavrix::app {

// Limits of one connection.
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
inline constexpr std::size_t kBodyLimit = 1024 * 1024;

class HttpServer {
 public:
  // Called with each request and the way back for its answer, which it may
  // use at once or later.
  using Handler = std::function<void(Request request, Reply reply)>;

  // Listens on 0.0.0.0:{port} with `io`; fails with "bind 0.0.0.0:{port}: {reason}".
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(boost::asio::io_context& io,
                                                                      std::uint16_t port);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts accepting connections and hands their requests to `handler`; the
  // serving happens while the io_context runs. `on_exit_sent` runs once an
  // answer marked exit_after_send has been written (or could not be) and is
  // expected to end the process.
  void start(Handler handler, std::function<void()> on_exit_sent);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrix::app
