#pragma once
// Requests as handlers see them, answers as they build them, the way an
// answer goes back to its connection, and the helpers every JSON route uses.

#include "devices/records.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::app {

using devices::Json;

struct Request {
  std::string method;  // as received: GET, POST, or any other token
  std::string target;  // the URL as sent, query included
  std::string body;    // raw bytes
  // Whom the request's credentials speak for, when the look at its head
  // found them to speak for one party alone (a host's own agent token).
  std::optional<std::string> sender;
  std::string peer;           // the client's IP address as text; empty for a Unix socket
  std::vector<std::string> cookies;  // every Cookie header
  std::string accept_encoding;       // every Accept-Encoding line, joined with ", "
  std::string if_none_match;         // every If-None-Match line, joined with ", "
  bool from_loopback = true;  // the peer is this machine
  bool tls = false;           // it came over TLS
  // The path: the target up to, not including, the first '?'.
  std::string_view path() const;
};

// The value of `name` in the query of `target`, as sent (not decoded), or
// nothing when the query has no such member.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name);

// `text` with its %XX escapes decoded ('+' stays); nothing when an escape is
// cut short or not hexadecimal.
std::optional<std::string> percent_decoded(std::string_view text);

// What a route may see of a request before its body is read: enough to
// refuse it without taking the body in.
struct EarlyRequest {
  std::string_view method;
  std::string_view target;
  std::vector<std::string_view> authorization;  // every Authorization header, usually none or one
  std::vector<std::string_view> cookies;        // every Cookie header
  bool from_loopback = true;  // the peer is this machine: a loopback address or a Unix socket
  bool tls = false;           // the connection speaks TLS
  std::string_view path() const { return target.substr(0, target.find('?')); }
};

// One header line of an answer. Every header the server writes is one of a
// few fixed sets, so answers only point at them.
struct Header {
  std::string_view name;
  std::string_view value;
};

// A region of an open file that holds a body, kept open by its owner for as
// long as answers may point at it.
struct FileRegion {
  int fd = -1;
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct Response {
  unsigned status = 200;
  std::span<const Header> headers;  // written in this order
  std::string body;                 // the bytes of a built answer
  // Bytes stored in the program (the page, the icon): sent from where they
  // are, without a copy. Used instead of `body` when not empty.
  std::string_view stored_body;
  // The same bytes as `stored_body`, in a file: a plain connection sends
  // them from there (sendfile); TLS, which must encrypt them, from memory.
  std::optional<FileRegion> file_body;
  // Bytes the server keeps (a capture), shared while they are sent, so that
  // neither a copy nor an eviction meanwhile costs anything. Used when set.
  std::shared_ptr<const std::string> shared_body;
  // Set by POST /shutdown: the server ends the process once this is sent.
  bool exit_after_send = false;
  // When not empty, a download: Content-Disposition: attachment; filename="{this}"
  // follows `headers`. Only characters fit for a quoted header value.
  std::string attachment_name;
  // When not empty, "Set-Cookie: {this}" follows `headers`: a sign-in's
  // session. Only characters fit for a header value.
  std::string set_cookie;

  std::string_view bytes() const {
    if (shared_body) return *shared_body;
    return stored_body.empty() ? std::string_view(body) : stored_body;
  }
};

// The way back to the connection a request came on. A handler calls it once,
// at once or later (after a scan, say); copies share the one connection.
class Reply {
 public:
  // What a connection, or a test, does with the answer.
  class Target {
   public:
    virtual void answer(Response response) = 0;

   protected:
    ~Target() = default;
  };

  explicit Reply(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  void operator()(Response response) const { target_->answer(std::move(response)); }

 private:
  std::shared_ptr<Target> target_;
};

// Nesting deeper than this is refused when a body is parsed, so every stored
// value can be copied and written back out without exhausting the stack.
inline constexpr int kMaxJsonDepth = 512;

// Status, compact JSON body (keys in byte order) and the headers
// Content-Type "application/json", Cache-Control "no-cache",
// Content-Security-Policy "frame-ancestors *", in that order.
Response json_response(unsigned status, const Json& value);
// The same, for a value already written as compact JSON text.
Response json_response(unsigned status, std::string compact_text);

// {"error": message} with `status`.
Response error_response(unsigned status, const std::string& message);

// The body as one JSON value: null when empty; "read body: {reason}" when not
// UTF-8; "parse JSON: {reason}" when not exactly one JSON value.
std::expected<Json, std::string> read_json_body(const Request& request);

// The compact JSON text of `value`; invalid UTF-8 can never make it throw.
std::string compact_json(const Json& value);

}  // namespace tavrix::app
