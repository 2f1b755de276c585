// Raw bytes as one connection's requests through the server's own request
// handling: header parsing, the host and origin checks, the route table and
// every handler, on a fresh dev-mode state with agent reports on (the token
// is kFuzzToken) whose scans report a listing from the input instead of
// running lsusb.
//
// Input: what the client sends, then optionally "\n--lsusb--\n" and the
// listing every scan reports.
//
// Checked: every answer is a well-formed HTTP answer with a status the server
// may give, every JSON answer parses, every request handed to the routes is
// answered, the action log and the console stay within their bounds, and no
// refused request moves state_ts, and every stored report keeps every rule
// of a report (so no bus id that is not a bus-port path reaches a plan).

#include "app/stored_documents.hpp"
#include "app/http/access.hpp"
#include "app/mesh/agents.hpp"
#include "app/http/http_server.hpp"
#include "app/routes.hpp"
#include "app/scans.hpp"
#include "app/state.hpp"
#include "devices/discovery.hpp"
#include "devices/reports.hpp"
#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <sys/socket.h>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace tavrix;

constexpr std::string_view kListingMark = "\n--lsusb--\n";
constexpr const char* kFuzzToken = "fuzz-token-0123456789abcdef";

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s ", what);
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

bool valid_status(unsigned status) {
  return status == 200 || status == 400 || status == 401 || status == 403 || status == 404 || status == 409;
}

bool is_json(std::span<const app::Header> headers) {
  for (const app::Header& h : headers) {
    if (h.name == "Content-Type") return h.value == "application/json";
  }
  return false;
}

// Checks each answer a handler gives before it goes out.
class CheckedReply final : public app::Reply::Target {
 public:
  CheckedReply(app::Reply next, app::AppState& state) : next_(std::move(next)), state_(state), ts_(state.state_ts.get()) {}

  void answer(app::Response response) override {
    if (!valid_status(response.status)) fail("status", std::to_string(response.status));
    if (is_json(response.headers) && !nlohmann::json::accept(response.bytes())) fail("JSON answer", response.bytes());
    if (response.status != 200 && state_.state_ts.get() != ts_) fail("state_ts moved on a refusal");
    next_(std::move(response));
  }

 private:
  app::Reply next_;
  app::AppState& state_;
  std::uint64_t ts_;
};

// Walks the bytes the client received: answers to the handled requests in
// order (a HEAD's without a body), each perhaps after a 100 Continue, and at
// most one refusal after them.
void check_wire(std::string_view wire, const std::vector<std::string>& methods) {
  std::size_t answered = 0;
  while (!wire.empty()) {
    const bool last = answered >= methods.size();
    bool head = !last && methods[answered] == "HEAD";
    auto parse = [&](bool skip_body, std::size_t& used) {
      http::response_parser<http::string_body> parser;
      parser.eager(true);
      parser.skip(skip_body);
      boost::beast::error_code ec;
      used = parser.put(asio::buffer(wire.data(), wire.size()), ec);
      if (!ec && !parser.is_done()) ec = http::error::need_more;
      return std::make_pair(ec, parser.release());
    };
    std::size_t used = 0;
    auto [ec, answer] = parse(head, used);
    if (ec == http::error::need_more && last && !head) {
      // A refusal of a request that never reached the routes: a HEAD's
      // comes without its body.
      head = true;
      std::tie(ec, answer) = parse(true, used);
    }
    if (ec) fail("answer does not parse", std::string(wire.substr(0, 300)) + " :: " + ec.message());
    wire.remove_prefix(used);
    const unsigned status = answer.result_int();
    if (status == 100) continue;
    if (!valid_status(status)) fail("status on the wire", std::to_string(status));
    if (!head && answer[http::field::content_type] == "application/json" && !nlohmann::json::accept(answer.body())) {
      fail("JSON on the wire", answer.body());
    }
    ++answered;
  }
  if (answered < methods.size()) fail("a handled request got no answer");
  if (answered > methods.size() + 1) fail("more answers than requests");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t mark = input.find(kListingMark);
  const std::string_view sent = input.substr(0, mark);
  const std::string listing =
      mark == std::string_view::npos ? "" : platform::decode_utf8_lossy(input.substr(mark + kListingMark.size()));

  asio::io_context io{1};
  app::AppState state(true, true);
  app::ScanQueue scans(state, [&](devices::ScanDone done) {
    asio::post(io, [&listing, done = std::move(done)] { done(devices::LocalScan{devices::parse_lsusb_output(listing), {}}); });
  });
  app::AgentDesk agents(io, state, *devices::AgentTokens::from_secret(kFuzzToken));
  // Made once: the page's sealed files serve every run alike.
  static const app::StoredDocuments documents;
  app::Services services{state, scans, app::TabSettings{true, "USB Devices"}, io, documents, &agents};
  std::vector<std::string> methods;
  bool shut_down = false;
  app::HttpServer server(
      io, app::make_access_policy({"box.lan"}),
      [&](app::Request request, app::Reply reply) {
        methods.push_back(request.method);
        app::route_request(request, services, app::Reply(std::make_shared<CheckedReply>(std::move(reply), state)));
      },
      [&] {
        shut_down = true;
        io.stop();
      });
  server.check_heads([&](const app::EarlyRequest& head) { return app::check_request_head(head, services); });
  server.take_large_bodies(app::large_body_routes());
  server.check_large_bodies([&](const app::EarlyRequest& head, const std::optional<std::string>& sender) {
    return app::check_large_body_head(head, sender, services);
  });

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  server.serve_connection(fds[0]);
  asio::local::stream_protocol::socket client(io, asio::local::stream_protocol(), fds[1]);
  std::string received;
  std::array<char, 65536> chunk;
  std::function<void()> read_answers = [&] {
    client.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
      received.append(chunk.data(), n);
      if (!ec) return read_answers();
      // The server closed the connection, so every answer is out; the
      // timer that waits for a silent agent is all that would keep the loop.
      io.stop();
    });
  };
  asio::async_write(client, asio::buffer(sent.data(), sent.size()), [&](boost::system::error_code, std::size_t) {
    boost::system::error_code ignored;
    client.shutdown(asio::socket_base::shutdown_send, ignored);
  });
  read_answers();
  io.run();
  if (shut_down) {
    // The loop stopped once the shutdown answer was written; the client
    // reads what is waiting for it still.
    io.restart();
    while (io.poll() > 0) {
    }
  }

  check_wire(received, methods);
  if (state.actions.with([](const app::Ring<nlohmann::json>& log) { return log.size(); }) > app::kActionLogBound) {
    fail("action log past its bound");
  }
  state.agents.with([](const app::AgentBook& book) {
    if (book.hosts.size() > devices::reporting_host_ids().size()) fail("more agents than hosts that may report");
    for (const auto& [host, entry] : book.hosts) {
      if (auto again = devices::read_report(devices::report_to_json(entry.report)); !again) {
        fail("a stored report breaks a rule", again.error());
      }
    }
  });
  const auto [console_count, console_bytes] =
      state.console.with([](const app::BoundedTexts& log) { return std::pair(log.entries().size(), log.bytes()); });
  if (console_count > app::kConsoleBound || console_bytes > app::kConsoleBytes) {
    fail("console past its bound");
  }
  return 0;
}
