// The page and its icon as clients fetch them: compressed when the client
// takes gzip, tagged, 304 when the client holds them already, and every
// connection still in step after such answers.
#include "support/http_client.hpp"
#include "support/server.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The bytes a gzip stream inflates to; "" when it is not one, or has bytes after its end.
std::string inflated(const std::string& gz) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return "";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  stream.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buf);
    stream.avail_out = sizeof buf;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buf, sizeof buf - stream.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? out : "";
}

// Reads from `fd` until the server closes it (or a minute passes), at most
// `chunk` bytes at a time with `pause` between reads.
std::string read_until_closed(int fd, std::size_t chunk = 65536,
                              std::chrono::microseconds pause = std::chrono::microseconds(0)) {
  std::string received;
  std::vector<char> buf(chunk);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    received.append(buf.data(), static_cast<std::size_t>(n));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return received;
}

// Sends `raw` on a new connection and reads until the server closes it.
std::string exchange(int port, const std::string& raw) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  send_text(fd, raw);
  std::string received = read_until_closed(fd);
  ::close(fd);
  return received;
}

// A connection to 127.0.0.1:port whose receive buffer is as small as the
// system allows, so the server's writes to it stop short again and again.
int connect_small_window(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 2048;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The answers in `raw`, in order, while they parse: `head_requests[i]` when
// the i-th answers a HEAD, whose Content-Length announces bytes it never
// sends. Whatever follows the last is left in `raw`.
std::vector<HttpReply> answers_in(std::string& raw, const std::vector<bool>& head_requests) {
  std::vector<HttpReply> out;
  for (bool head : head_requests) {
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || !raw.starts_with("HTTP/1.1 ")) break;
    HttpReply reply;
    reply.status = std::atoi(raw.substr(9, 3).c_str());
    for (std::size_t at = raw.find("\r\n") + 2; at < end;) {
      const std::size_t eol = raw.find("\r\n", at);
      const std::string line = raw.substr(at, eol - at);
      const std::size_t colon = line.find(": ");
      reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      at = eol + 2;
    }
    const std::size_t length =
        head || reply.status == 304 ? 0 : static_cast<std::size_t>(std::atoll(reply.header("Content-Length").c_str()));
    if (raw.size() < end + 4 + length) break;
    reply.body = raw.substr(end + 4, length);
    raw.erase(0, end + 4 + length);
    out.push_back(std::move(reply));
  }
  return out;
}

std::vector<std::string> names_of(const HttpReply& reply) {
  std::vector<std::string> names;
  for (const auto& [name, value] : reply.headers) names.push_back(name);
  return names;
}

class PageDelivery : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Server();
    page_ = new HttpReply(request(server_->port(), "GET", "/"));
  }
  static void TearDownTestSuite() {
    delete page_;
    delete server_;
  }
  static int port() { return server_->port(); }
  // The page as a client that names no coding gets it.
  static const HttpReply& page() { return *page_; }
  static HttpReply page_with(const std::string& accept_encoding) {
    return request(port(), "GET", "/", "", {"Accept-Encoding: " + accept_encoding});
  }
  static Server* server_;
  static HttpReply* page_;
};
Server* PageDelivery::server_ = nullptr;
HttpReply* PageDelivery::page_ = nullptr;

TEST_F(PageDelivery, AcceptEncodingChoosesGzipOrTheStoredBytes) {
  ASSERT_TRUE(server_->ready());
  ASSERT_EQ(page().status, 200);
  ASSERT_NE(page().body.find("<html"), std::string::npos);
  EXPECT_EQ(page().count("Content-Encoding"), 0);
  const struct {
    const char* accept_encoding;
    bool gzip;
  } cases[] = {
      {"", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip, deflate, br, zstd", true},
      {"br;q=1, gzip;q=0.5", true},
      {"*", true},
      {"*;q=0.5", true},
      {"*;q=0", false},
      {"gzip;q=0, *;q=0.5", false},
      {"*;q=0, gzip;q=0.1", true},
      {"deflate;q=1.0, gzip ; q=0.8,identity;q=0.2", true},
      {"gzip;q=0.5, identity;q=1", false},
      {"gzip; Q=0.001", true},
      {"gzip;q=1.5", false},    // no weight past 1
      {"gzip;q=abc", false},    // unreadable: as if gzip were not named
      {"gzip;q=0.5555", false}, // four decimals
      {",, gzip ,", true},
  };
  std::string identity_tag = page().header("ETag"), gzip_tag;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Accept-Encoding: ") + c.accept_encoding);
    const HttpReply reply = page_with(c.accept_encoding);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Vary"), "Accept-Encoding");
    if (c.gzip) {
      EXPECT_EQ(reply.header("Content-Encoding"), "gzip");
      EXPECT_EQ(inflated(reply.body), page().body);
      EXPECT_LT(reply.body.size(), page().body.size() / 3);
      if (gzip_tag.empty()) gzip_tag = reply.header("ETag");
      EXPECT_EQ(reply.header("ETag"), gzip_tag);
    } else {
      EXPECT_EQ(reply.count("Content-Encoding"), 0);
      EXPECT_EQ(reply.body, page().body);
      EXPECT_EQ(reply.header("ETag"), identity_tag);
    }
  }
  EXPECT_NE(gzip_tag, identity_tag);
  // Two lines of the field mean their values joined.
  const HttpReply two_lines =
      request(port(), "GET", "/index.html", "", {"Accept-Encoding: br;q=1", "Accept-Encoding: gzip;q=0.5"});
  EXPECT_EQ(two_lines.header("Content-Encoding"), "gzip");
  EXPECT_EQ(inflated(two_lines.body), page().body);
}

TEST_F(PageDelivery, TheOldHeadersComeFirstAndTheNewOnesAfter) {
  const HttpReply gzip = page_with("gzip");
  const HttpReply icon = request(port(), "GET", "/favicon.svg");
  using Names = std::vector<std::string>;
  EXPECT_EQ(names_of(page()), (Names{"Content-Type", "Cache-Control", "Content-Security-Policy", "ETag", "Vary",
                                     "Connection", "Content-Length"}));
  EXPECT_EQ(names_of(gzip), (Names{"Content-Type", "Cache-Control", "Content-Security-Policy", "ETag",
                                   "Content-Encoding", "Vary", "Connection", "Content-Length"}));
  EXPECT_EQ(names_of(icon), (Names{"Content-Type", "Content-Security-Policy", "ETag", "Connection", "Content-Length"}));
  for (const HttpReply* reply : {&page(), &gzip}) {
    EXPECT_EQ(reply->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply->header("Cache-Control"), "no-cache");
    EXPECT_EQ(reply->header("Content-Security-Policy"), "frame-ancestors *");
  }
  EXPECT_EQ(icon.header("Content-Type"), "image/svg+xml");
  EXPECT_EQ(icon.header("Content-Security-Policy"), "frame-ancestors *");
  // Strong tags, each its own.
  for (const HttpReply* reply : {&page(), &gzip, &icon}) {
    const std::string tag = reply->header("ETag");
    EXPECT_TRUE(tag.size() > 2 && tag.front() == '"' && tag.back() == '"') << tag;
  }
  EXPECT_NE(icon.header("ETag"), page().header("ETag"));
  // A second server of the same build tags the same bytes the same way.
  Server other;
  ASSERT_TRUE(other.ready());
  EXPECT_EQ(request(other.port(), "GET", "/").header("ETag"), page().header("ETag"));
}

TEST_F(PageDelivery, IfNoneMatchListingTheTagGives304WithoutABody) {
  struct Document {
    const char* name;
    const char* target;
    std::vector<std::string> headers;  // besides If-None-Match
  };
  const Document documents[] = {
      {"the page", "/", {}},
      {"the page in gzip", "/index.html", {"Accept-Encoding: gzip"}},
      {"the icon", "/favicon.svg", {}},
  };
  const std::string gzip_tag = page_with("gzip").header("ETag");
  for (const Document& document : documents) {
    SCOPED_TRACE(document.name);
    const HttpReply full = request(port(), "GET", document.target, "", document.headers);
    ASSERT_EQ(full.status, 200);
    const std::string tag = full.header("ETag");
    const std::string other = tag == gzip_tag ? page().header("ETag") : gzip_tag;
    const struct {
      std::vector<std::string> if_none_match;  // one header line each
      int status;
    } cases[] = {
        {{tag}, 304},
        {{"W/" + tag}, 304},
        {{"\"a,b\", " + tag}, 304},
        {{"W/\"x\",W/" + tag + " , \"y\""}, 304},
        {{"\"x\"", tag}, 304},
        {{"*"}, 304},
        {{" * "}, 304},
        {{"\"x\""}, 200},
        {{other}, 200},
        {{tag.substr(1, tag.size() - 2)}, 200},  // no quotes: unreadable
        {{tag + " \"x\""}, 200},                 // no comma between
        {{"\"x\", *"}, 200},
        {{""}, 200},
        {{"w/" + tag}, 200},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::PrintToString(c.if_none_match));
      std::string raw = std::string("GET ") + document.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
      for (const auto& h : document.headers) raw += h + "\r\n";
      for (const auto& value : c.if_none_match) raw += "If-None-Match: " + value + "\r\n";
      std::string received = exchange(port(), raw + "\r\n");
      const auto answers = answers_in(received, {false});
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_EQ(received, "");  // nothing after the answer
      const HttpReply& reply = answers[0];
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.header("ETag"), tag);
      if (c.status == 304) {
        EXPECT_EQ(reply.count("Content-Length"), 0);
        EXPECT_EQ(reply.body, "");
        // The same headers as the whole answer's, but its length.
        auto expected = full.headers;
        std::erase_if(expected, [](const auto& h) { return h.first == "Content-Length"; });
        EXPECT_EQ(reply.headers, expected);
      } else {
        EXPECT_EQ(reply.body, full.body);
      }
    }
  }
}

TEST_F(PageDelivery, PipelinedRequestsStayInStepAfterGzip304AndHeadAnswers) {
  const std::string page_tag = page().header("ETag");
  const HttpReply icon = request(port(), "GET", "/favicon.svg");
  const HttpReply gzip = page_with("gzip");
  auto get = [](const std::string& target, const std::vector<std::string>& headers = {}) {
    std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) raw += h + "\r\n";
    return raw + "\r\n";
  };
  const struct {
    std::string raw;
    bool head;
    int status;
    std::string body;
  } requests[] = {
      {get("/", {"Accept-Encoding: gzip"}), false, 200, gzip.body},
      {get("/", {"If-None-Match: " + page_tag}), false, 304, ""},
      {"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n", true, 404, ""},
      {get("/favicon.svg", {"If-None-Match: " + icon.header("ETag")}), false, 304, ""},
      {get("/index.html"), false, 200, page().body},
      {"HEAD /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, 404, ""},
      {get("/", {"Accept-Encoding: gzip", "If-None-Match: " + gzip.header("ETag")}), false, 304, ""},
      {get("/favicon.svg"), false, 200, icon.body},
      {get("/", {"Accept-Encoding: gzip"}), false, 200, gzip.body},
      {get("/health", {"Connection: close"}), false, 200, ""},
  };
  std::string burst;
  std::vector<bool> heads;
  for (const auto& r : requests) {
    burst += r.raw;
    heads.push_back(r.head);
  }
  std::string received = exchange(port(), burst);
  const auto answers = answers_in(received, heads);
  ASSERT_EQ(answers.size(), std::size(requests));
  EXPECT_EQ(received, "");
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, requests[i].status);
    if (!requests[i].body.empty()) {
      EXPECT_EQ(answers[i].body, requests[i].body);
    }
  }
  // HEAD is not routed: its 404 announces the length of its error text and
  // sends none of it, or the answers after it would not parse.
  EXPECT_NE(answers[2].header("Content-Length"), "0");
  EXPECT_NE(answers[5].header("Content-Length"), "0");
}

// The page and the icon go out straight from their files on plain
// connections: a reader that takes them slowly, with many answers queued
// behind each other, must still get every byte in order.
TEST_F(PageDelivery, ALargePipelinedBurstReachesASlowReaderWhole) {
  const HttpReply icon = request(port(), "GET", "/favicon.svg");
  const HttpReply gzip = page_with("gzip");
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string get_gzip = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";
  const std::string get_icon = "GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string not_modified =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + page().header("ETag") + "\r\n\r\n";
  std::string burst;
  std::vector<const std::string*> expected;  // the body of each answer; nullptr for the 304s
  // Some 6 MiB in all: more than the most a socket's send buffer grows to
  // here (4 MiB), so writes must stop short and wait for the reader.
  for (int i = 0; i < 160; ++i) {
    switch (i % 8) {
      case 2: burst += get_gzip, expected.push_back(&gzip.body); break;
      case 5: burst += get_icon, expected.push_back(&icon.body); break;
      case 7: burst += not_modified, expected.push_back(nullptr); break;
      default: burst += get, expected.push_back(&page().body); break;
    }
  }
  burst += "GET /favicon.svg HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  expected.push_back(&icon.body);

  const int fd = connect_small_window(port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_text(fd, burst));
  // Nothing read for a while: the server's writes fill what the connection
  // holds and have to wait; then small reads with pauses between them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string received = read_until_closed(fd, 8192, std::chrono::microseconds(200));
  ::close(fd);
  const auto answers = answers_in(received, std::vector<bool>(expected.size(), false));
  ASSERT_EQ(answers.size(), expected.size());
  EXPECT_EQ(received, "");
  for (std::size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    if (expected[i] == nullptr) {
      EXPECT_EQ(answers[i].status, 304);
      EXPECT_EQ(answers[i].body, "");
    } else {
      EXPECT_EQ(answers[i].status, 200);
      EXPECT_EQ(answers[i].body, *expected[i]);
    }
  }
}

// Clients that go away in the middle of a body, politely or with a reset,
// leave the server serving everyone else.
TEST_F(PageDelivery, ClientsThatLeaveMidBodyHoldUpNoOne) {
  std::string burst;
  for (int i = 0; i < 20; ++i) burst += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (bool reset : {false, true, false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    const int fd = connect_small_window(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_text(fd, burst));
    char some[1000];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_GT(::recv(fd, some, sizeof some, 0), 0);
    if (reset) {
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd);
    const HttpReply after = request(port(), "GET", "/");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, page().body);
  }
  EXPECT_EQ(request(port(), "GET", "/health").status, 200);
}

}  // namespace
}  // namespace tavrix::test
