/*
 * These tests check how the dashboard's TLS key and certificate are made, stored, checked and
 * loaded, using OpenSSL to look inside the certificates. make_pair builds a pair from a list of
 * names, and check_pair confirms that a key matches its certificate. dashboard_pair makes a pair
 * in a folder on the first call and reuses it afterwards; if the stored pair is damaged, it moves
 * the whole folder aside and makes a new one. read_pair loads a user's own PEM files and reports
 * any that are missing or do not match.
 */
#include "app/http/tls_pair.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace tavrix::app {
namespace {

namespace fs = std::filesystem;

// The memory BIO only reads from pem and is freed once parsing ends. The caller owns the X509
// returned, which is nullptr if the text holds no certificate.
X509* parse_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// Reads a whole file as text; a file that cannot be opened yields "".
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The certificate's subject alternative names, as "DNS:x" and "IP:y".
std::vector<std::string> names_of(X509* cert) {
  std::vector<std::string> names;
  // X509_get_ext_d2i returns null when the certificate has no subject alternative name extension,
  // and the loop condition then yields no names.
  auto* list = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; list != nullptr && i < sk_GENERAL_NAME_num(list); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(list, i);
    if (name->type == GEN_DNS) {
      // Each DNS name is kept as text, while each IP address is recorded only by its length: 4
      // bytes for IPv4 or 16 for IPv6.
      names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))));
    } else if (name->type == GEN_IPADD) {
      const int size = ASN1_STRING_length(name->d.iPAddress);
      names.push_back("IP:" + std::to_string(size) + " bytes");
    }
  }
  GENERAL_NAMES_free(list);
  return names;
}

// Creates a uniquely named directory under /tmp and removes it, with everything inside, when the
// object is destroyed.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/tavrix-tls-XXXXXX";
    // mkdtemp replaces the XXXXXX in the writable array and creates the directory.
    path_ = ::mkdtemp(name);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(TlsPair, AMadePairIsAP256KeyWithItsCertificateForTenYearsAndEveryName) {
  // "not a name!" is neither a host name nor an address; the names checked below show it left out.
  auto pair = make_pair({"box.lan", "10.1.2.3", "not a name!"});
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_TRUE(check_pair(*pair));
  X509* cert = parse_cert(pair->cert_pem);
  ASSERT_NE(cert, nullptr);
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  EXPECT_STREQ(subject, "/CN=tavrix-usb dashboard");
  EVP_PKEY* key = X509_get0_pubkey(cert);
  char group[64] = {};
  size_t group_size = 0;
  // prime256v1 is OpenSSL's name for the P-256 curve.
  EXPECT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &group_size), 1);
  EXPECT_STREQ(group, "prime256v1");
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
  // Ten years is counted as 3650 days, ignoring leap days.
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(names_of(cert), (std::vector<std::string>{"DNS:localhost", "IP:4 bytes", "IP:16 bytes", "DNS:box.lan",
                                                      "IP:4 bytes"}));
  X509_free(cert);
}

TEST(TlsPair, TheFirstStartMakesThePairAndLaterStartsUseIt) {
  TempFolder state;
  // Neither folder exists yet, so dashboard_pair must create the missing parents.
  const fs::path dir = state.path() / "tavrix-usb" / "tls";
  auto first = dashboard_pair(dir, {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->made);
  EXPECT_TRUE(first->warnings.empty());
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // The folder is private to its owner, and the key file can be read and written only by its
  // owner.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "key.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_all(dir / "key.pem"), first->pair.key_pem);
  EXPECT_EQ(read_all(dir / "cert.pem"), first->pair.cert_pem);

  // The new names are ignored because a stored pair exists, so names only matter when a pair is
  // made.
  auto again = dashboard_pair(dir, {"other.lan"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->made);
  EXPECT_EQ(again->pair.key_pem, first->pair.key_pem);
  EXPECT_EQ(again->pair.cert_pem, first->pair.cert_pem);
}

TEST(TlsPair, ADamagedPairIsMovedAsideWholeAndANewOneMade) {
  const auto other = make_pair({});
  ASSERT_TRUE(other);
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"a key that is no key", [](const fs::path& d) { std::ofstream(d / "key.pem") << "not a key\n"; },
       "key.pem: not a private key"},
      {"a key of another pair", [&](const fs::path& d) { std::ofstream(d / "key.pem") << other->key_pem; },
       "key.pem is not the key of cert.pem"},
      {"a certificate cut short",
       [](const fs::path& d) {
         // Cutting the PEM text in half leaves a certificate that no longer parses.
         const std::string cert = read_all(d / "cert.pem");
         std::ofstream(d / "cert.pem", std::ios::trunc) << cert.substr(0, cert.size() / 2);
       },
       "cert.pem: not a certificate"},
      {"a key that cannot be read",
       [](const fs::path& d) {
         fs::remove(d / "key.pem");
         // A folder with the key's name cannot be read as a key file.
         fs::create_directory(d / "key.pem");
       },
       "a folder, not a regular file"},
      {"no certificate", [](const fs::path& d) { fs::remove(d / "cert.pem"); }, "cert.pem is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder state;
    const fs::path dir = state.path() / "tls";
    auto first = dashboard_pair(dir, {});
    ASSERT_TRUE(first) << first.error();
    c.damage(dir);
    // If key.pem is missing or not a regular file, key_left stays empty, and the content check on
    // the moved folder is skipped.
    const std::string key_left = fs::is_regular_file(dir / "key.pem") ? read_all(dir / "key.pem") : "";

    auto next = dashboard_pair(dir, {});
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->made);
    ASSERT_EQ(next->warnings.size(), 1u);
    EXPECT_NE(next->warnings[0].find(c.reason), std::string::npos) << next->warnings[0];
    EXPECT_NE(next->pair.key_pem, first->pair.key_pem);
    EXPECT_TRUE(check_pair(next->pair));
    // What was there is kept, as it was.
    int aside = 0;
    // The damaged folder must appear exactly once beside the new one, under a name starting
    // "tls.bad-", with its key unchanged.
    for (const auto& entry : fs::directory_iterator(state.path())) {
      if (!entry.path().filename().string().starts_with("tls.bad-")) continue;
      ++aside;
      if (!key_left.empty()) {
        EXPECT_EQ(read_all(entry.path() / "key.pem"), key_left);
      }
    }
    EXPECT_EQ(aside, 1);
  }
}

TEST(TlsPair, APairOfTheUsersOwnLoadsWhateverItsKeyType) {
  TempFolder files;
  const fs::path cert = files.path() / "cert.pem";
  const fs::path key = files.path() / "key.pem";
  // Uses the openssl command-line tool, which must be on PATH, to make an RSA key; the pairs made
  // by this code use P-256.
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=mine -keyout " +
                           key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto mine = read_pair(cert, key);
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_TRUE(mine->key_pem.find("PRIVATE KEY") != std::string::npos);

  const auto other = make_pair({});
  ASSERT_TRUE(other);
  // Overwrites the RSA key with the P-256 key of an unrelated pair, so the certificate and key no
  // longer match.
  std::ofstream(key, std::ios::trunc) << other->key_pem;
  auto mismatched = read_pair(cert, key);
  ASSERT_FALSE(mismatched);
  // The error names the key file first and the certificate second.
  EXPECT_EQ(mismatched.error(), key.string() + ": not the key of " + cert.string());
  auto missing = read_pair(files.path() / "none.pem", key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (files.path() / "none.pem").string() + ": no such file");
}

}  // namespace
}  // namespace tavrix::app
