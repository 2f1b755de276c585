// TLS on the dashboard's port: both protocols on one port, the dashboard's
// own key and its pin, a pair of the user's own, and agents that pin the key.
#include "support/agent_process.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_client.hpp"

#include "platform/tls_pin.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

namespace tavrix::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Shaped like a real pin, "sha256//" and 44 base64 characters, so it passes the agent's format
// check (unlike "sha256//short", which exits 2); the tests expect it to differ from the
// dashboard's pin.
constexpr const char* kWrongPin = "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// An RSA pair of the user's own, made by openssl as a user would.
struct OwnPair {
  // Runs openssl's req -x509 with -nodes, so the key file is unencrypted and the server can load
  // it without a passphrase; the certificate's CN is "own".
  OwnPair() {
    const RunResult made = run("openssl", {.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                                    "/CN=own", "-days", "2", "-keyout", key.string(), "-out",
                                                    cert.string()}});
    // Tests assert this first, so a machine without a working openssl fails at once rather than
    // deeper in the test.
    ok = made.status == 0;
  }
  // Declared before cert and key on purpose: their initializers call dir.path(), and members are
  // initialized in declaration order.
  TempDir dir;
  fs::path cert = dir.path() / "own-cert.pem";
  fs::path key = dir.path() / "own-key.pem";
  bool ok = false;
};

// The key pin a dashboard's start line names.
std::string started_pin(const Server& server) {
  // Empty when the start line is missing, so callers assert non-empty before using it as a pin.
  std::smatch found;
  const std::string out = server.out();
  // A SHA-256 digest is 32 bytes, which is 44 characters in base64 with its padding; the pin is
  // the first capture group.
  if (!std::regex_search(out, found, std::regex("OK: TLS on port [0-9]+, key pin (sha256//[A-Za-z0-9+/=]{44})\n"))) {
    return "";
  }
  return found[1].str();
}

// Where the dashboard keeps a pair it makes itself when no state folder is given through
// XDG_STATE_HOME.
fs::path tls_folder(const Server& server) { return server.dir().path() / "state" / "tavrix-usb" / "tls"; }

// info starts zeroed, so a path that stat cannot read yields 0 and fails the mode checks; the 0777
// mask drops the file-type bits.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

RunResult curl(std::vector<std::string> args) {
  // With the body discarded and -w printing only the status code, out is just "200" or similar,
  // while status is curl's exit code.
  args.insert(args.begin(), {"-s", "-o", "/dev/null", "-w", "%{http_code}"});
  return run("curl", {.args = std::move(args)});
}

std::string https_url(const std::string& host, int port, const std::string& path) {
  return "https://" + host + ":" + std::to_string(port) + path;
}

// One port, given the user's own pair, must answer each route identically in plain HTTP and TLS,
// and the TLS peer must show that pair's key.
TEST(Tls, EveryRouteAnswersTheSameOverBothProtocols) {
  OwnPair own;
  ASSERT_TRUE(own.ok);
  Server server({.args = {"--demo", "--tls-cert", own.cert.string(), "--tls-key", own.key.string()}});
  ASSERT_TRUE(server.ready()) << server.err();
  const auto own_pin = platform::public_key_pin_of_pem(read_file(own.cert));
  ASSERT_TRUE(own_pin.has_value());
  EXPECT_EQ(started_pin(server), *own_pin) << server.out();
  // Supplying a pair means the dashboard neither makes nor stores one of its own.
  EXPECT_FALSE(fs::exists(tls_folder(server))) << "a pair of one's own makes none";

  // Error routes are included (an unknown page, a failed mount, JSON that does not parse, a method
  // a route does not take) so the two protocols must also agree on failures.
  const struct {
    const char* method;
    const char* target;
    const char* body;
  } routes[] = {
      {"GET", "/", ""},
      {"GET", "/favicon.svg", ""},
      {"GET", "/health", ""},
      {"GET", "/agents", ""},
      {"GET", "/routes", ""},
      {"GET", "/log?entry_id=999999", ""},
      {"GET", "/console", ""},
      {"GET", "/no-such-page", ""},
      {"POST", "/mount", R"({"device_id":"nothing:0000:0000","target_id":"laptop"})"},
      {"POST", "/mount", "not json"},
      {"DELETE", "/health", ""},
  };
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.target);
    const HttpReply plain = request(server.port(), r.method, r.target, r.body);
    const TlsReply secure = tls_request(server.port(), r.method, r.target, r.body);
    // Without this, two failed requests would both report 0 and the comparisons below would pass
    // vacuously.
    ASSERT_NE(plain.status, 0);
    ASSERT_EQ(secure.reply.status, plain.status) << secure.failure;
    EXPECT_EQ(secure.reply.headers, plain.headers);
    EXPECT_EQ(secure.reply.body, plain.body);
    EXPECT_EQ(secure.pin, *own_pin);
  }
}

TEST(Tls, OnlyTls12AndLaterAreSpoken) {
  Server server({.args = {}});
  ASSERT_TRUE(server.ready()) << server.err();
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  const struct {
    const char* version;
    bool spoken;
  } cases[] = {{"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Old protocols are off in the client's default settings too: level 0 lets it offer them.
    const RunResult r = run("openssl", {.args = {"s_client", c.version, "-cipher", "DEFAULT@SECLEVEL=0", "-connect",
                                                 at, "-brief"},
                                        .timeout = 10s});
    // s_client's exit status 0 is taken as a completed handshake; a refused version must also show
    // the server's protocol-version alert.
    EXPECT_EQ(r.status == 0, c.spoken) << r.out << r.err;
    if (!c.spoken) {
      EXPECT_NE(r.err.find("alert protocol version"), std::string::npos) << r.err;
    }
  }
}

// Two starts share one state folder: the first makes the key and the second must reuse it, with
// the folder at 0700 and the key at 0600.
TEST(Tls, ALiveDashboardMakesItsKeyOnceAndEveryOneCanCheckIt) {
  std::string pin;
  TempDir kept;  // the state folder both starts share
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    // --allow-host adds dash.lan to the names the made certificate covers, which the --resolve
    // check below relies on.
    Server server({.args = {"--allow-host", "dash.lan"}, .env = {{"XDG_STATE_HOME", kept.path().string()}}});
    ASSERT_TRUE(server.ready()) << server.err();
    const fs::path folder = kept.path() / "tavrix-usb" / "tls";
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "key.pem"), 0600u);
    const std::string shown = started_pin(server);
    ASSERT_FALSE(shown.empty()) << server.out();
    if (start == 0) pin = shown;
    EXPECT_EQ(shown, pin) << "later starts use the same key";

    // tls-pin prints two lines: the pin, and the certificate's SHA-256 fingerprint as 32
    // colon-separated uppercase hex bytes, which must match openssl's own reading of cert.pem.
    const RunResult printed = run_tavrix({.args = {"tls-pin"}, .env = {{"XDG_STATE_HOME", kept.path().string()}}});
    EXPECT_EQ(printed.status, 0) << printed.err;
    std::smatch lines;
    ASSERT_TRUE(std::regex_match(printed.out, lines, std::regex("(sha256//[A-Za-z0-9+/=]{44})\n((?:[0-9A-F]{2}:){31}[0-9A-F]{2})\n")))
        << printed.out;
    EXPECT_EQ(lines[1].str(), pin);
    const RunResult fingerprint =
        run("openssl", {.args = {"x509", "-in", (folder / "cert.pem").string(), "-noout", "-fingerprint", "-sha256"}});
    EXPECT_EQ(fingerprint.out, "sha256 Fingerprint=" + lines[2].str() + "\n");

    // curl with the pin, with another pin, and with the certificate as authority.
    const int port = server.port();
    // -k skips the authority check but curl still enforces the pin; a mismatched pin makes curl
    // exit with 90.
    EXPECT_EQ(curl({"-k", "--pinnedpubkey", pin, https_url("127.0.0.1", port, "/health")}).out, "200");
    EXPECT_EQ(curl({"-k", "--pinnedpubkey", kWrongPin, https_url("127.0.0.1", port, "/health")}).status, 90);
    // Trusting cert.pem as the authority works for the name localhost, so the certificate names
    // it.
    EXPECT_EQ(curl({"--cacert", (folder / "cert.pem").string(), https_url("localhost", port, "/health")}).out, "200");
    EXPECT_EQ(curl({"--cacert", (folder / "cert.pem").string(), "--resolve",
                    "dash.lan:" + std::to_string(port) + ":127.0.0.1", https_url("dash.lan", port, "/health")})
                  .out,
              "200")
        << "an --allow-host name is one of the certificate's";
    // With no pin and no authority, curl's default trust store rejects the self-signed
    // certificate.
    EXPECT_NE(curl({https_url("localhost", port, "/health")}).status, 0) << "nothing else trusts it";
  }
}

// XDG_STATE_HOME names a regular file, so no folder can be made beneath it; tls-pin must exit 1
// with nothing on stdout and a single line of error.
TEST(Tls, TlsPinSaysWhenThereIsNoFolderToKeepThePairIn) {
  TempDir dir;
  const fs::path file = dir.write("not-a-folder", "");
  const RunResult r = run_tavrix({.args = {"tls-pin"}, .env = {{"XDG_STATE_HOME", file.string()}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("ERROR: the dashboard's TLS pair: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A key and certificate that do not parse must not stop the start: the dashboard warns, makes a
// new pair and serves TLS with it.
TEST(Tls, ADamagedPairIsMovedAsideAndTheDashboardStillSpeaksTls) {
  TempDir state;
  const fs::path folder = state.path() / "tavrix-usb" / "tls";
  fs::create_directories(folder);
  state.write("tavrix-usb/tls/key.pem", "not a key\n");
  state.write("tavrix-usb/tls/cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
  Server server({.args = {}, .env = {{"XDG_STATE_HOME", state.path().string()}}});
  ASSERT_TRUE(server.ready()) << server.err();
  EXPECT_NE(server.err().find("WARN: "), std::string::npos) << server.err();
  const TlsReply answered = tls_request(server.port(), "GET", "/health");
  EXPECT_EQ(answered.reply.status, 200) << answered.failure;
  EXPECT_EQ(answered.pin, started_pin(server));
  // What was there is kept, whole, beside the new pair.
  int kept = 0;
  // The damaged folder is renamed to a name starting "tls.bad-" beside the new tls folder; exactly
  // one such folder must exist, with its key unchanged.
  for (const auto& entry : fs::directory_iterator(state.path() / "tavrix-usb")) {
    if (entry.path().filename().string().starts_with("tls.bad-")) {
      ++kept;
      EXPECT_EQ(read_file(entry.path() / "key.pem"), "not a key\n");
    }
  }
  EXPECT_EQ(kept, 1);
}

// --demo turns TLS off entirely: a TLS request gets no reply (status 0), no folder is made and the
// output never mentions TLS.
TEST(Tls, DemoModeSpeaksPlainHttpAndMakesNoKey) {
  Server server({.args = {"--demo"}});
  ASSERT_TRUE(server.ready());
  EXPECT_EQ(request(server.port(), "GET", "/health").status, 200);
  EXPECT_EQ(tls_request(server.port(), "GET", "/health").reply.status, 0);
  EXPECT_FALSE(fs::exists(tls_folder(server)));
  EXPECT_EQ(server.out().find("TLS"), std::string::npos);
}

// A pair given by the user that fails to load is fatal (exit 1, "ERROR: ") instead of falling back
// to a made pair, whether it comes from flags or from variables.
TEST(Tls, APairOfOnesOwnThatDoesNotLoadStopsTheStart) {
  OwnPair own;
  ASSERT_TRUE(own.ok);
  TempDir dir;
  const fs::path garbage = dir.write("garbage.pem", "nothing\n");
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {"a key that is no key", {"--tls-cert", own.cert.string(), "--tls-key", garbage.string()}, {}},
      {"a missing certificate", {"--tls-cert", (dir.path() / "none.pem").string(), "--tls-key", own.key.string()}, {}},
      {"a certificate without its key", {"--tls-cert", own.cert.string()}, {}},
      {"from the variables", {}, {{"TAVRIX_USB_TLS_CERT", garbage.string()}, {"TAVRIX_USB_TLS_KEY", own.key.string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh port for each case, and --no-tab.
    std::vector<std::string> args = {"app", "--demo", "--no-tab", "--port", std::to_string(free_port())};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_tavrix({.args = args, .env = c.env, .timeout = 10s});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("ERROR: ")) << r.err;
  }
}

// ---------------------------------------------------------------------------
// Agents that pin the dashboard's key

class AgentPin : public testing::Test {
 protected:
  // server_ is already constructed by now, so SetUp only checks that it started and reads its pin;
  // it runs with TLS because it is not in demo mode.
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.err();
    pin_ = started_pin(server_);
    ASSERT_FALSE(pin_.empty());
  }

  // Puts the fixed agent arguments before the caller's, and sets the token, PATH with the test
  // doubles and the fake lsusb listing, overriding any caller values for those three keys.
  RunResult report_once(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
    args.insert(args.begin(), {"agent", "laptop", "--once", "--source", "lsusb"});
    env["TAVRIX_USB_AGENT_TOKEN"] = kAgentToken;
    env["PATH"] = path_with(doubles_dir());
    env["TAVRIX_FAKE_LSUSB"] = listing_.string();
    return run_tavrix({.args = std::move(args), .env = std::move(env), .timeout = 20s});
  }

  std::string url() const { return https_url("127.0.0.1", server_.port(), ""); }

  // Declared first, so the server is running before dir_ and listing_ are made; listing_ must
  // follow dir_ because its initializer writes into dir_.
  Server server_{{.args = {}, .env = {{"TAVRIX_USB_AGENT_TOKEN", kAgentToken}}}};
  TempDir dir_;
  fs::path listing_ = dir_.write("listing", "Bus 001 Device 002: ID 2e8a:0003 Raspberry Pi RP2 Boot\n");
  std::string pin_;
};

// In the third case the flag's pin must beat a wrong pin in the variable; in the fourth the flag's
// address must beat an unreachable one (port 1) in the variable.
TEST_F(AgentPin, TheFlagOrTheVariableNamesTheKeyAndTheFlagWins) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
  } cases[] = {
      {"by flag", {"--server", url(), "--pin", pin_}, {}},
      {"by variables", {}, {{"TAVRIX_USB_SERVER", url()}, {"TAVRIX_USB_SERVER_PIN", pin_}}},
      {"the flag over the variable",
       {"--pin", pin_},
       {{"TAVRIX_USB_SERVER", url()}, {"TAVRIX_USB_SERVER_PIN", kWrongPin}}},
      {"the address by flag over the variable",
       {"--server", url()},
       {{"TAVRIX_USB_SERVER", "http://127.0.0.1:1"}, {"TAVRIX_USB_SERVER_PIN", pin_}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = report_once(c.args, c.env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK: reported 1 USB device of laptop to " + url() + "\n");
  }
}

// A wrong pin or an unpinned self-signed certificate makes the agent exit 1 with an error naming
// what it saw, and a long-running agent exits the same way instead of retrying.
TEST_F(AgentPin, AnotherKeyOrAnUntrustedCertificateEndsTheAgentAtOnce) {
  const RunResult wrong = report_once({"--server", url(), "--pin", kWrongPin}, {});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.err, "ERROR: the dashboard at " + url() + " shows key " + pin_ + ", not the pinned " + kWrongPin +
                           "\n");
  const RunResult untrusted = report_once({"--server", url()}, {});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(untrusted.err, "ERROR: the dashboard at " + url() +
                               " has a certificate this machine does not trust (self-signed certificate); give its pin "
                               "with TAVRIX_USB_SERVER_PIN (tavrix-usb tls-pin on the dashboard's machine prints it)\n");
  // A running agent does not retry an impostor either.
  AgentProcess running({.args = {"laptop", "--server", url(), "--pin", kWrongPin, "--source", "lsusb"},
                        .env = {{"TAVRIX_FAKE_LSUSB", listing_.string()}}});
  EXPECT_EQ(running.wait_exit(10000), 1) << running.err();

  // The machine's own authorities, given the certificate, and the host name it names.
  const std::string cert = (server_.dir().path() / "state" / "tavrix-usb" / "tls" / "cert.pem").string();
  const std::string by_name = https_url("localhost", server_.port(), "");
  // SSL_CERT_FILE makes the dashboard's certificate the machine's authority, and the name
  // localhost matches it, so no pin is needed.
  const RunResult trusted = report_once({"--server", by_name}, {{"SSL_CERT_FILE", cert}});
  EXPECT_EQ(trusted.status, 0) << trusted.err;
  // A pin that is not well formed exits with 2, unlike the exit of 1 for connection refusals
  // above.
  const RunResult bad = report_once({"--pin", "sha256//short"}, {});
  EXPECT_EQ(bad.status, 2);
}

TEST_F(AgentPin, APlainAddressOnTheNetworkIsWarnedOf) {
  const RunResult r = report_once({"--server", "http://192.0.2.1:9"}, {});
  EXPECT_TRUE(r.err.starts_with("WARN: the agent token crosses the network in the clear to http://192.0.2.1:9, and a "
                                "dashboard that serves TLS refuses it so: write the address as https://192.0.2.1:9"))
      << r.err;
  const RunResult loopback = report_once({"--server", "http://127.0.0.1:" + std::to_string(server_.port())}, {});
  EXPECT_EQ(loopback.status, 0);
  EXPECT_EQ(loopback.err.find("WARN"), std::string::npos) << loopback.err;
}

// A TCP proxy that counts the connections it carries.
class CountingProxy {
 public:
  // listener_'s initializer uses port_, so port_ must be declared (and initialized) first; the
  // thread starts only after every member is set.
  explicit CountingProxy(int target) : target_(target), listener_(listen_on_loopback(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  // serve() polls with a 50 ms timeout, so it notices stop_ soon; the listener is closed only
  // after the join, once the thread no longer uses it.
  ~CountingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  // One loop carries every connection, each as a pair of descriptors.
  void serve() {
    // Local to the proxy thread, so it needs no locking; only connections_ and stop_ are shared.
    std::vector<std::pair<int, int>> pairs;
    while (!stop_) {
      std::vector<pollfd> watched;
      // Pair i sits at indices 2i and 2i+1 of watched, and the listener is always last; the loop
      // below depends on that layout.
      for (auto [a, b] : pairs) {
        watched.push_back({a, POLLIN, 0});
        watched.push_back({b, POLLIN, 0});
      }
      watched.push_back({listener_, POLLIN, 0});
      // A timeout or an error simply loops, which is also how stop_ gets checked.
      if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
      // Bytes of the pairs that were watched, each pair in both directions.
      char buf[65536];
      std::vector<std::pair<int, int>> open;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        bool closed = false;
        const int ends[2][2] = {{pairs[i].first, pairs[i].second}, {pairs[i].second, pairs[i].first}};
        // Once one direction closes, the other is not read, so no byte goes to a descriptor about
        // to be closed.
        for (int side = 0; side < 2 && !closed; ++side) {
          // revents also reports hangups and errors; recv then returns 0 or -1 and the pair is
          // closed.
          if (watched[2 * i + side].revents == 0) continue;
          const ssize_t n = ::recv(ends[side][0], buf, sizeof buf, 0);
          // A recv of 0 or less, a failed send or a short send all count as closed; MSG_NOSIGNAL
          // keeps a send to a closed peer from raising SIGPIPE.
          closed = n <= 0 || ::send(ends[side][1], buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (closed) {
          ::close(pairs[i].first);
          ::close(pairs[i].second);
        } else {
          open.push_back(pairs[i]);
        }
      }
      // Only surviving pairs go on, so the indices into watched are rebuilt from scratch on the
      // next pass.
      pairs = std::move(open);
      // New connections are accepted after the pairs are handled, so a new pair never meets stale
      // watched entries this round.
      if (watched.back().revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = connect_to(target_);
        // Counted only when both the accepted client and the outgoing connection to the target
        // exist.
        if (client >= 0 && server >= 0) {
          ++connections_;
          pairs.emplace_back(client, server);
        }
      }
    }
    // Pairs still open when stop_ is set are closed here, since the loop no longer carries them.
    for (auto [a, b] : pairs) {
      ::close(a);
      ::close(b);
    }
  }

  int target_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reports once a second through the proxy for about six reports; exactly one connection means the
// agent keeps its TLS connection open between reports instead of reconnecting each time.
TEST_F(AgentPin, AnAgentsReportsKeepOneConnection) {
  CountingProxy proxy(server_.port());
  const std::string through = https_url("127.0.0.1", proxy.port(), "");
  AgentProcess agent({.args = {"laptop", "--server", through, "--pin", pin_, "--source", "lsusb", "--interval", "1"},
                      .env = {{"TAVRIX_FAKE_LSUSB", listing_.string()}}});
  ASSERT_TRUE(agent.wait_for_out("OK: reporting 1 USB device of laptop")) << agent.err();
  // Five more reports, one a second.
  std::this_thread::sleep_for(5500ms);
  EXPECT_EQ(agent.err().find("WARN"), std::string::npos) << agent.err();
  EXPECT_EQ(proxy.connections(), 1);
}

}  // namespace
}  // namespace tavrix::test
