#pragma once
// The two ways a person or an agent names a TLS key: the pin curl's
// --pinnedpubkey takes, and the certificate fingerprint a browser shows.

#include <expected>
#include <string>
#include <string_view>

typedef struct x509_st X509;

namespace tavrix::platform {

inline constexpr std::string_view kPinPrefix = "sha256//";

// "sha256//" and the Base64 of the SHA-256 of the certificate's public key
// (its SubjectPublicKeyInfo, DER).
std::string public_key_pin(const X509* cert);

// The certificate's SHA-256 fingerprint as colon-separated upper-case hex.
std::string sha256_fingerprint(const X509* cert);

// The pin and the fingerprint of the first certificate in `cert_pem`, or why
// it cannot be read.
std::expected<std::string, std::string> public_key_pin_of_pem(std::string_view cert_pem);
std::expected<std::string, std::string> sha256_fingerprint_of_pem(std::string_view cert_pem);

// Whether `text` is written as a pin is: "sha256//" and 44 Base64
// characters of 32 bytes. The reason when it is not.
std::expected<void, std::string> check_pin(std::string_view text);

}  // namespace tavrix::platform
