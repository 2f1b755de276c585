#pragma once
// A small HTTP/1.1 client for http:// and https:// addresses: one request,
// on a new connection or one kept from the exchange before, and either the
// answer or a description of why none came.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tavrix::platform {

// A connection an exchange left open, for the next exchange to the same
// address to use instead of connecting again. Used by one loop at a time.
class KeptConnection;
std::shared_ptr<KeptConnection> make_kept_connection();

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
  // TLS (an https:// address). With a pin ("sha256//..."), the key the server
  // shows must be that one and nothing else of its certificate is checked;
  // without one, the machine's trusted authorities and the host name are.
  bool tls = false;
  std::string pin = {};
  // Where the connection is kept open after a keep-alive answer, and taken
  // from by the next exchange. A kept connection the server has closed
  // meanwhile is replaced by a new one, and the request sent again.
  std::shared_ptr<KeptConnection> keep = nullptr;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  // A Retry-After header given in seconds (not as a date), when there is one.
  std::optional<std::chrono::seconds> retry_after = std::nullopt;
  // The plain file name a download offers, when it offers one.
  std::string attachment_name = {};
};

using HttpDone = std::function<void(std::expected<HttpAnswer, std::string>)>;

// Sends `request` on a connection watched by `io` and calls `done` once, on
// io's thread and never from inside this call, with the final answer: interim
// 1xx answers (100 Continue) are read past. Failures name the stage and the
// reason: "resolve: ...", "connect: Connection refused", "send request: ...",
// "read response: ...", "connect: timed out after 30 s", "read response: the
// body is larger than 64 KiB".
//
// Two TLS failures are about whom the client talks to, not about reaching it:
// "tls pin: {the key shown}" and "tls trust: {why the certificate is not
// trusted}" (see shown_key and untrust_reason).
void start_http_exchange(boost::asio::io_context& io, HttpRequest request, HttpDone done);

// The same exchange, waited for on a loop of its own.
std::expected<HttpAnswer, std::string> http_exchange(HttpRequest request);

// The key a server showed instead of the pinned one, when `failure` is that.
std::optional<std::string> shown_key(const std::string& failure);

// Why a server's certificate is not trusted, when `failure` is that.
std::optional<std::string> untrust_reason(const std::string& failure);

// "host:port" as a Host header carries it, an IPv6 literal in brackets.
std::string host_and_port(const std::string& host, std::uint16_t port);

}  // namespace tavrix::platform
