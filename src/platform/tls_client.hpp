#pragma once
// What every TLS client of this program shares: its contexts, and how it
// judges the server's certificate, by a pin or by the machine's authorities.

#include <optional>
#include <string>

namespace boost::asio::ssl {
class context;
}
typedef struct ssl_st SSL;

namespace tavrix::platform {

// TLS 1.2 or later with the machine's trusted authorities checked, or (for
// a pin, checked by hand) nothing checked. Made once each.
boost::asio::ssl::context& client_tls_context(bool check_authorities);

// Sets what the handshake on `ssl` checks of a server called `host` (a name
// or an IP literal): its name for SNI, and with no pin the name or address
// the certificate must carry.
void prepare_client_tls(SSL* ssl, const std::string& host, bool host_is_literal, bool pinned);

// After a handshake that succeeded: "tls pin: {key shown}" when `pin` is set
// and the server showed another key, else nothing.
std::optional<std::string> pin_refusal(SSL* ssl, const std::string& pin);

// After a handshake that failed without a pin: "tls trust: {why}" when the
// certificate was not trusted, else nothing.
std::optional<std::string> trust_refusal(SSL* ssl);

}  // namespace tavrix::platform
