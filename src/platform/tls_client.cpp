#include "platform/tls_client.hpp"

#include "platform/tls_pin.hpp"

#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tavrix::platform {

namespace {

namespace asio = boost::asio;

asio::ssl::context make_client_context(bool check_authorities) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  if (check_authorities) {
    boost::system::error_code ignored;  // a machine without authorities trusts nothing
    context.set_default_verify_paths(ignored);
    context.set_verify_mode(asio::ssl::verify_peer);
  } else {
    context.set_verify_mode(asio::ssl::verify_none);
  }
  return context;
}

}  // namespace

// Contexts are made once: loading the authorities takes milliseconds.
asio::ssl::context& client_tls_context(bool check_authorities) {
  static asio::ssl::context checked = make_client_context(true);
  static asio::ssl::context unchecked = make_client_context(false);
  return check_authorities ? checked : unchecked;
}

void prepare_client_tls(SSL* ssl, const std::string& host, bool host_is_literal, bool pinned) {
  if (!host_is_literal) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (pinned) return;
  if (host_is_literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set1_host(ssl, host.c_str());
  }
}

std::optional<std::string> pin_refusal(SSL* ssl, const std::string& pin) {
  if (pin.empty()) return std::nullopt;
  X509* cert = SSL_get1_peer_certificate(ssl);
  const std::string shown = cert != nullptr ? public_key_pin(cert) : std::string("(none)");
  X509_free(cert);
  if (shown == pin) return std::nullopt;
  return fmt::format("tls pin: {}", shown);
}

std::optional<std::string> trust_refusal(SSL* ssl) {
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict == X509_V_OK) return std::nullopt;
  return fmt::format("tls trust: {}", X509_verify_cert_error_string(verdict));
}

}  // namespace tavrix::platform
