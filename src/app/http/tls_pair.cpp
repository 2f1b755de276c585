#include "app/http/tls_pair.hpp"

#include "platform/clock.hpp"
#include "platform/state_file.hpp"
#include "platform/text.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace tavrix::app {

namespace {

namespace fs = std::filesystem;

// PEM files of a pair are a few KiB; anything larger is not one.
constexpr std::size_t kPemLimit = 64 * 1024;
constexpr const char* kSubject = "tavrix-usb dashboard";

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using Number = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

// The newest OpenSSL error as a few words ("no start line"), clearing the queue.
std::string openssl_reason() {
  const unsigned long error = ERR_peek_last_error();
  std::string text;
  if (const char* reason = ERR_reason_error_string(error); reason != nullptr) {
    text = reason;
  } else if (error != 0) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(error, buffer.data(), buffer.size());
    text = buffer.data();
  } else {
    text = "OpenSSL gave no reason";
  }
  ERR_clear_error();
  return text;
}

std::unexpected<std::string> failure(std::string_view what) {
  return std::unexpected(fmt::format("{}: {}", what, openssl_reason()));
}

Bio memory_of(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string text_of(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::expected<Key, std::string> read_key(const std::string& pem) {
  Bio bio = memory_of(pem);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return failure("not a private key");
  return key;
}

std::expected<Cert, std::string> read_cert(const std::string& pem) {
  Bio bio = memory_of(pem);
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return failure("not a certificate");
  return cert;
}

bool is_ip_literal(const std::string& name) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// A name fit for a certificate: letters, digits, hyphens and dots.
bool is_dns_name(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

// "DNS:localhost,IP:127.0.0.1,IP:::1,..." with each name once.
std::string alt_names(const std::vector<std::string>& names) {
  std::vector<std::string> listed{"DNS:localhost", "IP:127.0.0.1", "IP:::1"};
  for (const std::string& name : names) {
    std::string entry;
    if (is_ip_literal(name)) {
      entry = "IP:" + name;
    } else if (is_dns_name(name)) {
      entry = "DNS:" + name;
    } else {
      continue;
    }
    if (std::find(listed.begin(), listed.end(), entry) == listed.end()) listed.push_back(std::move(entry));
  }
  std::string text;
  for (const std::string& entry : listed) text += (text.empty() ? "" : ",") + entry;
  return text;
}

std::expected<void, std::string> add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) return failure("certificate extension");
  return {};
}

// A folder beside `dir` that nothing is in yet: "{dir}.bad-{ms}".
fs::path aside_of(const fs::path& dir) {
  fs::path aside = dir;
  aside += fmt::format(".bad-{}", platform::now_ms());
  return aside;
}

}  // namespace

std::expected<void, std::string> check_pair(const TlsPair& pair) {
  auto key = read_key(pair.key_pem);
  if (!key) return std::unexpected("key.pem: " + key.error());
  auto cert = read_cert(pair.cert_pem);
  if (!cert) return std::unexpected("cert.pem: " + cert.error());
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    ERR_clear_error();
    return std::unexpected("key.pem is not the key of cert.pem");
  }
  return {};
}

std::expected<TlsPair, std::string> make_pair(const std::vector<std::string>& names, int days) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return failure("make a P-256 key");
  Cert cert(X509_new());
  if (!cert) return failure("make a certificate");
  // A random positive serial, as browsers expect one per certificate.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return failure("random serial");
  serial_bytes[0] &= 0x7F;
  Number serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!serial || X509_set_version(cert.get(), 2) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kSubject), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return failure("fill in the certificate");
  }
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, alt_names(names)},
                            std::pair{NID_key_usage, std::string("critical,digitalSignature,keyCertSign")},
                            std::pair{NID_ext_key_usage, std::string("serverAuth")},
                            std::pair{NID_subject_key_identifier, std::string("hash")}}) {
    if (auto added = add_extension(cert.get(), nid, value); !added) return std::unexpected(added.error());
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return failure("sign the certificate");

  Bio key_out(BIO_new(BIO_s_mem()));
  Bio cert_out(BIO_new(BIO_s_mem()));
  if (!key_out || !cert_out ||
      PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cert_out.get(), cert.get()) != 1) {
    return failure("write the pair as PEM");
  }
  return TlsPair{.cert_pem = text_of(cert_out.get()), .key_pem = text_of(key_out.get())};
}

std::expected<TlsPair, std::string> read_pair(const fs::path& cert_file, const fs::path& key_file) {
  TlsPair pair;
  for (auto [file, text] : {std::pair{&cert_file, &pair.cert_pem}, std::pair{&key_file, &pair.key_pem}}) {
    auto read = platform::read_state_file(*file, kPemLimit);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(fmt::format("{}: no such file", file->string()));
    *text = std::move(**read);
  }
  if (auto key = read_key(pair.key_pem); !key) return std::unexpected(fmt::format("{}: {}", key_file.string(), key.error()));
  if (auto cert = read_cert(pair.cert_pem); !cert) {
    return std::unexpected(fmt::format("{}: {}", cert_file.string(), cert.error()));
  }
  if (auto checked = check_pair(pair); !checked) {
    return std::unexpected(fmt::format("{}: not the key of {}", key_file.string(), cert_file.string()));
  }
  return pair;
}

std::expected<PairTaken, std::string> dashboard_pair(const fs::path& dir, const std::vector<std::string>& names) {
  PairTaken taken;
  const fs::path cert_file = dir / "cert.pem";
  const fs::path key_file = dir / "key.pem";
  auto cert_text = platform::read_state_file(cert_file, kPemLimit);
  auto key_text = platform::read_state_file(key_file, kPemLimit);
  const bool none = cert_text && key_text && !*cert_text && !*key_text;
  if (!none) {
    std::string why;
    if (!key_text) {
      why = key_text.error();
    } else if (!cert_text) {
      why = cert_text.error();
    } else if (!*key_text) {
      why = "key.pem is missing";
    } else if (!*cert_text) {
      why = "cert.pem is missing";
    } else {
      taken.pair = TlsPair{.cert_pem = std::move(**cert_text), .key_pem = std::move(**key_text)};
      auto checked = check_pair(taken.pair);
      if (checked) return taken;
      why = checked.error();
    }
    // What was there stays, for the user to look at: never overwritten.
    const fs::path aside = aside_of(dir);
    if (std::rename(dir.c_str(), aside.c_str()) != 0) {
      return std::unexpected(fmt::format("the TLS pair in {} cannot be used ({}) nor moved aside ({})", dir.string(),
                                         why, platform::os_error_text(errno)));
    }
    taken.warnings.push_back(fmt::format(
        "the TLS pair in {} cannot be used ({}); moved aside to {}; a new key is made, so agents need its new pin",
        dir.string(), why, aside.string()));
  }
  auto made = make_pair(names);
  if (!made) return std::unexpected(made.error());
  // The key first: a certificate is never left without its key.
  if (auto written = platform::replace_file(key_file, made->key_pem, 0600); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = platform::replace_file(cert_file, made->cert_pem, 0644); !written) {
    return std::unexpected(written.error());
  }
  taken.pair = std::move(*made);
  taken.made = true;
  return taken;
}

}  // namespace tavrix::app
