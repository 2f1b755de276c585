#include "support/tls_client.hpp"

#include "platform/tls_pin.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

namespace tavrix::test {

namespace {

std::string openssl_failure(const char* what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + (code != 0 ? text : "the connection ended");
}

}  // namespace

TlsReply tls_exchange(int fd, const std::string& raw, int timeout_ms) {
  TlsReply out;
  if (fd < 0) {
    out.failure = "no connection";
    return out;
  }
  // Blocking reads and writes, each bounded: a server that stops answering
  // fails the exchange instead of hanging the test.
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    out.failure = openssl_failure("handshake");
    ::close(fd);
    return out;
  }
  out.protocol = SSL_get_version(ssl.get());
  if (X509* cert = SSL_get1_peer_certificate(ssl.get())) {
    out.pin = platform::public_key_pin(cert);
    X509_free(cert);
  }
  if (SSL_write(ssl.get(), raw.data(), static_cast<int>(raw.size())) != static_cast<int>(raw.size())) {
    out.failure = openssl_failure("send");
    ::close(fd);
    return out;
  }
  std::string received;
  char buf[65536];
  for (;;) {
    std::size_t consumed = 0;
    if (parse_reply(received, out.reply, consumed)) break;
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      out.reply = HttpReply{};
      out.failure = openssl_failure("read");
      break;
    }
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TlsReply tls_request(int port, const std::string& method, const std::string& target, const std::string& body,
                     const std::vector<std::string>& extra_headers) {
  return tls_exchange(connect_to(port), request_text("127.0.0.1", method, target, body, extra_headers));
}

}  // namespace tavrix::test
