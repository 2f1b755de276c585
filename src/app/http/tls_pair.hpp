#pragma once
// The dashboard's own key and certificate: one ECDSA P-256 key and a
// self-signed certificate, made at the first live start and kept in the state
// folder, so that agents can pin the key once and for good. A pair that is
// damaged is moved aside, never overwritten, and a new one made.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrix::app {

// A certificate and its private key, both as PEM text.
struct TlsPair {
  std::string cert_pem;
  std::string key_pem;
};

// What dashboard_pair found or did.
struct PairTaken {
  TlsPair pair;
  bool made = false;                  // made now, not read from the folder
  std::vector<std::string> warnings;  // a damaged pair moved aside: where, and why
};

// The pair in `dir` (cert.pem, key.pem) when both load and belong together;
// otherwise a new one, written there (the folder 0700, key.pem 0600, each
// file replaced whole), for the names `names` (host names and IP literals)
// besides localhost, 127.0.0.1 and ::1. A damaged pair is first moved aside
// to "{dir}.bad-{ms}" with a warning. Fails only when nothing can be written.
std::expected<PairTaken, std::string> dashboard_pair(const std::filesystem::path& dir,
                                                     const std::vector<std::string>& names);

// A pair of the user's own (any key type OpenSSL reads), checked to load and
// to belong together: "{file}: {reason}" otherwise.
std::expected<TlsPair, std::string> read_pair(const std::filesystem::path& cert_file,
                                              const std::filesystem::path& key_file);

// A new key and a certificate for `names` besides localhost, 127.0.0.1 and
// ::1: subject CN=tavrix-usb dashboard, valid `days` days from now.
std::expected<TlsPair, std::string> make_pair(const std::vector<std::string>& names, int days = 3650);

// Why `pair` cannot serve (a key that is no key, a certificate cut short, a
// key of another certificate), or nothing when it can.
std::expected<void, std::string> check_pair(const TlsPair& pair);

}  // namespace tavrix::app
