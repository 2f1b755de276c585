#pragma once
// HMAC-SHA256 (RFC 2104 over SHA-256), from OpenSSL's libcrypto, whose
// headers stay in this one source file.

#include <expected>
#include <string>
#include <string_view>

namespace tavrix::platform {

// The HMAC-SHA256 of `message` keyed with `key`, as 64 lower-case hexadecimal
// digits; "HMAC-SHA256: {reason}" when the library cannot compute it.
std::expected<std::string, std::string> hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace tavrix::platform
