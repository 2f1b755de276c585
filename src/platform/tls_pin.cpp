#include "platform/tls_pin.hpp"

#include "platform/base64.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace tavrix::platform {

namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

std::expected<std::unique_ptr<X509, X509Free>, std::string> read_cert(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return std::unexpected("out of memory");
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return std::unexpected("no PEM certificate in it");
  return std::unique_ptr<X509, X509Free>(cert);
}

std::string sha256(const unsigned char* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string public_key_pin(const X509* cert) {
  // X509_get_X509_PUBKEY takes a const certificate from OpenSSL 3 on.
  const X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
  unsigned char* der = nullptr;
  const int size = i2d_X509_PUBKEY(key, &der);
  if (size <= 0) return std::string(kPinPrefix);
  const std::string digest = sha256(der, static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return std::string(kPinPrefix) + base64_encode(digest);
}

std::string sha256_fingerprint(const X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), digest, &length);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += fmt::format("{:02X}", digest[i]);
  }
  return text;
}

std::expected<std::string, std::string> public_key_pin_of_pem(std::string_view cert_pem) {
  auto cert = read_cert(cert_pem);
  if (!cert) return std::unexpected(cert.error());
  return public_key_pin(cert->get());
}

std::expected<std::string, std::string> sha256_fingerprint_of_pem(std::string_view cert_pem) {
  auto cert = read_cert(cert_pem);
  if (!cert) return std::unexpected(cert.error());
  return sha256_fingerprint(cert->get());
}

std::expected<void, std::string> check_pin(std::string_view text) {
  constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string_view value = text.starts_with(kPinPrefix) ? text.substr(kPinPrefix.size()) : std::string_view{};
  // 32 bytes are 43 Base64 characters and one '='.
  const bool ok = text.starts_with(kPinPrefix) && value.size() == 44 && value.back() == '=' &&
                  std::ranges::all_of(value.substr(0, 43), [&](char c) { return kBase64.find(c) != kBase64.npos; });
  if (!ok) {
    return std::unexpected(
        "a pin is sha256// and the Base64 of 32 bytes, as tavrix-usb tls-pin prints it on the dashboard's machine");
  }
  return {};
}

}  // namespace tavrix::platform
