/*
 * Runs client commands of tavrix-usb against a demo dashboard, against a port where nothing
 * listens, and against CannedServer. CannedServer is a one-connection socket server whose fixed
 * HTTP reply shows how the client treats odd status codes and bodies. The client helper appends
 * --port and can put stdout or stderr on a terminal, which decides for each stream whether the OK,
 * Hint and ERROR tags are styled. Text from the server is shown with its control characters
 * escaped, both piped and on a terminal.
 */
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tavrix::test {
namespace {

RunResult client(std::vector<std::string> args, int port, bool stdout_tty = false, bool stderr_tty = false) {
  args.push_back("--port");
  args.push_back(std::to_string(port));
  return run_tavrix({.args = args, .stdout_tty = stdout_tty, .stderr_tty = stderr_tty});
}

TEST(ClientCommands, AgainstADemoServer) {
  Server server;
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  const std::string p = std::to_string(port);

  RunResult health = client({"health"}, port);
  EXPECT_EQ(health.status, 0);
  // The count comes from the demo set, which holds five devices.
  EXPECT_EQ(health.out, "OK: dashboard healthy on port " + p + " (devices: 5)\n");

  RunResult mount = client({"mount", "laptop:2e8a:0003", "laptop-wsl2"}, port);
  EXPECT_EQ(mount.status, 0);
  EXPECT_EQ(mount.out,
            "OK: mounted laptop:2e8a:0003 → laptop-wsl2\n"
            "  agent command: [laptop] usbipd bind --busid 2-4 && usbipd attach --wsl --busid 2-4\n");

  RunResult unmount = client({"unmount", "laptop:0483:374b"}, port);
  EXPECT_EQ(unmount.status, 0);
  EXPECT_EQ(unmount.out,
            "OK: unmounted laptop:0483:374b\n"
            "  agent command: [laptop-wsl2] usbip detach (device 0483:374B) ; [laptop] usbipd unbind --busid 2-1\n");
  // The OK line and the agent command go to stdout, and the hint goes to stderr.
  EXPECT_EQ(unmount.err, "Hint: see `tavrix-usb list` or the dashboard for the updated mount state\n");

  // The second unmount of the same device now gets 409, an unknown id gets 404, and a target
  // outside the routing matrix gets 400. Each gives status 1, an empty stdout and the server's
  // message on stderr.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"unmount", "laptop:0483:374b"}, "ERROR: server returned 409: device is not mounted\n"},
      {{"mount", "laptop:ffff:0001", "laptop"}, "ERROR: server returned 404: unknown device: laptop:ffff:0001\n"},
      {{"mount", "laptop:2e8a:0003", "workcell-rpi-001"},
       "ERROR: server returned 400: laptop:2e8a:0003 cannot be mounted on workcell-rpi-001 (not in routing matrix)\n"},
  };
  for (const auto& [args, err] : refusals) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = client(args, port);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

TEST(ClientCommands, ConsoleStylesFollowEachStream) {
  Server server;
  ASSERT_TRUE(server.ready());
  // stdout piped, stderr on a terminal: plain OK line, styled hint.
  RunResult r = client({"unmount", "laptop:0483:374b"}, server.port(), false, true);
  EXPECT_TRUE(r.out.starts_with("OK: unmounted")) << r.out;
  EXPECT_EQ(r.err, "\x1b[2mHint:\x1b[0m see `tavrix-usb list` or the dashboard for the updated mount state\n");
  RunResult tty = client({"health"}, server.port(), true, false);
  EXPECT_TRUE(tty.out.starts_with("\x1b[32m\x1b[1mOK:\x1b[0m dashboard healthy")) << tty.out;

  // The dashboard's words, an id as typed among them, are shown with their
  // control characters escaped: on a terminal too, where they would act.
  const std::string id = "\x1b[1mx\x1b[0m";
  // The id comes back inside the server's 404 message, and its escape byte is printed as the four
  // characters backslash, x, 1, b.
  RunResult piped_err = client({"unmount", id}, server.port());
  EXPECT_EQ(piped_err.err, "ERROR: server returned 404: unknown device: \\x1b[1mx\\x1b[0m\n");
  RunResult tty_err = client({"unmount", id}, server.port(), false, true);
  EXPECT_EQ(tty_err.err, "\x1b[31m\x1b[1mERROR:\x1b[0m server returned 404: unknown device: \\x1b[1mx\\x1b[0m\n");
}

TEST(ClientCommands, WithNothingListening) {
  // free_port gives a port with nothing listening, so every command fails to connect.
  const int port = free_port();
  const std::string p = std::to_string(port);
  RunResult health = client({"health"}, port);
  EXPECT_EQ(health.status, 1);
  // The reason inside the parentheses varies, so only the start and the end are checked. health
  // says no dashboard, while mount and unmount say could not reach.
  EXPECT_TRUE(health.err.starts_with("ERROR: no dashboard on port " + p + " (")) << health.err;
  EXPECT_TRUE(health.err.ends_with("). Start it with: tavrix-usb app\n"));
  for (std::vector<std::string> args : {std::vector<std::string>{"mount", "a", "b"}, {"unmount", "a"}}) {
    RunResult r = client(args, port);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("ERROR: could not reach the dashboard on port " + p + " (")) << r.err;
    EXPECT_TRUE(r.err.ends_with("). Start it with: tavrix-usb app\n"));
  }
}

// A one-shot server that answers every connection with `answer`.
class CannedServer {
 public:
  // Binds to loopback with port 0, so the system picks a free port, which getsockname then reads
  // back.
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    // Serves one connection. It reads the request once, up to 4096 bytes, sends answer_ and
    // closes. MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE.
    thread_ = std::thread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      // accept returns a negative value once the destructor shuts the socket down, which ends the
      // thread when no client came.
      if (client < 0) return;
      char buf[4096];
      ::recv(client, buf, sizeof buf, 0);
      ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  // Shutting the listening socket down wakes an accept that is still blocked, so join returns even
  // when no client connected.
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Builds a whole HTTP/1.1 reply with Content-Length set to the body's byte count, for example 7
// for "no json".
std::string canned(const std::string& status_line, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(ClientCommands, OddAnswers) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    int status;
    std::string out_or_err;  // stdout on success, stderr on failure
  };
  // A body that is not JSON, or a non-string error, gives an empty message after the status.
  // health falls back to 0 devices for a body that is not JSON or a count that is negative or
  // fractional, and ok:false still prints OK.
  const Case cases[] = {
      {{"mount", "a", "b"}, canned("500 Internal Server Error", "no json"), 1, "ERROR: server returned 500: \n"},
      {{"mount", "a", "b"}, canned("409 Conflict", R"({"error":7})"), 1, "ERROR: server returned 409: \n"},
      {{"unmount", "a"}, canned("200 OK", "not json"), 1, "ERROR: parse response: "},
      {{"unmount", "a"}, canned("200 OK", "1e999999"), 1, "ERROR: parse response: number overflow parsing '1e999999'"},
      {{"mount", "a", "b"}, canned("200 OK", R"({"ok":false})"), 0, "OK: mounted a → b\n"},
      {{"health"}, canned("200 OK", "not json"), 0, "OK: dashboard healthy on port PORT (devices: 0)\n"},
      {{"health"}, canned("200 OK", R"({"devices":-3})"), 0, "OK: dashboard healthy on port PORT (devices: 0)\n"},
      {{"health"}, canned("200 OK", R"({"devices":2.5})"), 0, "OK: dashboard healthy on port PORT (devices: 0)\n"},
      {{"health"}, canned("404 Not Found", "{}"), 1, "ERROR: no dashboard on port PORT ("},
      // The dashboard's texts are printed with their control characters escaped.
      {{"mount", "a", "b"}, canned("400 Bad Request", R"({"error":"bad\nOK: forged\u001b]0;t\u0007"})"), 1,
       "ERROR: server returned 400: bad\\nOK: forged\\x1b]0;t\\x07\n"},
      {{"mount", "a", "b"}, canned("200 OK", R"({"command":"usbipd bind\r\nOK: forged\u009b2J","ok":true})"), 0,
       "OK: mounted a → b\n  agent command: usbipd bind\\r\\nOK: forged\\u009b2J\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    CannedServer canned_server(c.answer);
    RunResult r = client(c.args, canned_server.port());
    std::string expected = c.out_or_err;
    // Only the first PORT is replaced, and no row holds two.
    if (auto at = expected.find("PORT"); at != std::string::npos) {
      expected.replace(at, 4, std::to_string(canned_server.port()));
    }
    EXPECT_EQ(r.status, c.status);
    // The comparison is a prefix match, so a parse error need only match its start.
    EXPECT_TRUE((c.status == 0 ? r.out : r.err).starts_with(expected)) << r.out << r.err;
  }
}

}  // namespace
}  // namespace tavrix::test
