#pragma once
// One request over TLS on a connection the test opened, to compare with the
// same request in plain HTTP: the answer, and what the server showed.

#include "support/http_client.hpp"

#include <string>

namespace tavrix::test {

struct TlsReply {
  HttpReply reply;         // status 0 when the handshake or the exchange failed
  std::string pin;         // "sha256//..." of the key the server showed
  std::string protocol;    // "TLSv1.3", as OpenSSL names it
  std::string failure;     // why no answer came
};

// Sends `raw` over TLS on `fd` (closed afterwards), checking nothing of the
// server's certificate, and reads one answer (waiting at most `timeout_ms`).
TlsReply tls_exchange(int fd, const std::string& raw, int timeout_ms = 10000);

// One request to 127.0.0.1:port over TLS, as `request` sends it in plain HTTP.
TlsReply tls_request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                     const std::vector<std::string>& extra_headers = {});

}  // namespace tavrix::test
