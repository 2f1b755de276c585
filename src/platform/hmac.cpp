/*
 * Computes an HMAC-SHA256 with OpenSSL's one-shot HMAC call and turns the digest into lower-case
 * hexadecimal text. A key too long for the library's int length, or a failure the library reports,
 * becomes an error text instead.
 */
#include "platform/hmac.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstddef>
#include <limits>

namespace tavrix::platform {

std::expected<std::string, std::string> hmac_sha256_hex(std::string_view key, std::string_view message) {
  // HMAC takes the key length as an int, so a longer key is refused here rather than cut short by
  // the cast below.
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("HMAC-SHA256: a key of ") + std::to_string(key.size()) + " bytes is too long");
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Empty texts may have no address at all; the library is given one anyway.
  static constexpr unsigned char kNothing = 0;
  auto bytes = [](std::string_view text) {
    return text.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(text.data());
  };
  if (::HMAC(::EVP_sha256(), bytes(key), static_cast<int>(key.size()), bytes(message), message.size(),
             digest.data(), &length) == nullptr) {
    std::array<char, 256> reason{};
    ::ERR_error_string_n(::ERR_get_error(), reason.data(), reason.size());
    return std::unexpected(std::string("HMAC-SHA256: ") + reason.data());
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  // Each byte gives two digits, high half first: 0x3a gives "3a", and SHA-256's 32 bytes give 64
  // digits.
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace tavrix::platform
