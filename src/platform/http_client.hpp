#pragma once
// A small HTTP/1.1 client for plain http:// addresses: one request on a new
// connection, and either the answer or a description of why none came.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tavrix::platform {

struct HttpRequest {
  std::string host;  // a host name, an IPv4 literal or an IPv6 literal without brackets
  std::uint16_t port = 80;
  std::string method = "GET";
  std::string target = "/";
  std::string json_body;  // sent with Content-Type application/json when not empty
  // Further header fields; a Content-Type among them names what json_body holds instead.
  std::vector<std::pair<std::string, std::string>> headers;
  // For the whole exchange: resolving, connecting, sending and reading.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // The largest answer body taken; a larger one fails the exchange rather
  // than being held in memory.
  std::uint64_t body_limit = 64 * 1024 * 1024;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  // A Retry-After header given in seconds (not as a date), when there is one.
  std::optional<std::chrono::seconds> retry_after = std::nullopt;
};

using HttpDone = std::function<void(std::expected<HttpAnswer, std::string>)>;

// Sends `request` on a connection watched by `io` and calls `done` once, on
// io's thread and never from inside this call, with the final answer: interim
// 1xx answers (100 Continue) are read past. Failures name the stage and the
// reason: "resolve: ...", "connect: Connection refused", "send request: ...",
// "read response: ...", "connect: timed out after 30 s", "read response: the
// body is larger than 64 KiB".
void start_http_exchange(boost::asio::io_context& io, HttpRequest request, HttpDone done);

// The same exchange, waited for on a loop of its own.
std::expected<HttpAnswer, std::string> http_exchange(HttpRequest request);

// "host:port" as a Host header carries it, an IPv6 literal in brackets.
std::string host_and_port(const std::string& host, std::uint16_t port);

}  // namespace tavrix::platform
