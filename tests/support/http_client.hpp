#pragma once
// A deliberately plain HTTP/1.1 client for tests: raw bytes in, the answer
// parsed just enough to check status, header order and body.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tavrix::test {

struct HttpReply {
  int status = 0;  // 0 when no answer came
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  // The value of the first header of that name (case-insensitive), or "".
  std::string header(const std::string& name) const;
  // How many headers of that name arrived.
  int count(const std::string& name) const;
};

// A TCP port free on every address, as the kernel hands one out, so a server
// binding 0.0.0.0 can take it.
int free_port();

// A socket listening on a free port of 127.0.0.1, which `port` is set to.
int listen_on_loopback(int& port, int backlog = 64);

// Connects to 127.0.0.1:port; -1 when nothing listens.
int connect_to(int port);

// The same from the loopback address `source` ("127.0.0.2"), so the server
// sees another peer; -1 as well for an address outside 127.0.0.0/8.
int connect_from(const std::string& source, int port);

// Sends `raw` as is on a new connection and reads one answer.
HttpReply send_raw(int port, const std::string& raw);

// Parses a head and its Content-Length body out of `raw` into `reply` once
// both are complete, with how many bytes they took; false until then.
bool parse_reply(const std::string& raw, HttpReply& reply, size_t& consumed);

// Reads one answer from an open connection (waiting at most `timeout_ms`).
HttpReply read_reply(int fd, int timeout_ms = 10000);

// The bytes of one request to `host`: `method` `target`, Connection: close,
// the extra header lines, and a body (with its length) when not empty or a POST.
std::string request_text(const std::string& host, const std::string& method, const std::string& target,
                         const std::string& body = "", const std::vector<std::string>& extra_headers = {});

// Writes all of `raw` to the connection `fd`; false when it could not.
bool send_text(int fd, const std::string& raw);

// Sends one request (as `request` does) on a new connection and returns that
// connection for read_reply, or -1 when nothing listens.
int start_request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::string>& extra_headers = {});

// One request on a new connection: `method` `target`, a body when not empty,
// extra header lines such as "Sec-Fetch-Site: cross-site".
HttpReply request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::string>& extra_headers = {});

}  // namespace tavrix::test
