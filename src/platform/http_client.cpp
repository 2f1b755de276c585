#include "platform/http_client.hpp"

#include "platform/text.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

// The Retry-After of `answer` when it is a number of seconds (up to a day).
std::optional<std::chrono::seconds> retry_after(const http::response<http::string_body>& answer) {
  const auto field = answer.find(http::field::retry_after);
  if (field == answer.end()) return std::nullopt;
  const std::string_view value(field->value().data(), field->value().size());
  if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const long seconds = std::stol(std::string(value));
  if (seconds > 86400) return std::nullopt;
  return std::chrono::seconds(seconds);
}

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& io, HttpRequest request, HttpDone done)
      : request_(std::move(request)), done_(std::move(done)), resolver_(io), stream_(io), deadline_(io) {}

  void start() {
    req_ = http::request<http::string_body>(http::string_to_verb(request_.method), request_.target, 11);
    req_.set(http::field::host, host_and_port(request_.host, request_.port));
    if (!request_.json_body.empty()) {
      req_.set(http::field::content_type, "application/json");
      req_.body() = request_.json_body;
    }
    for (const auto& [name, value] : request_.headers) {
      req_.set(name, value);
    }
    req_.prepare_payload();

    deadline_.expires_after(request_.timeout);
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->on_timeout();
    });

    error_code not_literal;
    const asio::ip::address address = asio::ip::make_address(request_.host, not_literal);
    if (!not_literal) {
      return connect(tcp::endpoint(address, request_.port));
    }
    stage_ = "resolve";
    resolver_.async_resolve(request_.host, std::to_string(request_.port),
                            [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                              if (ec) return self->fail(ec);
                              self->connect(std::move(results));
                            });
  }

 private:
  void connect(const tcp::endpoint& endpoint) {
    stage_ = "connect";
    stream_.async_connect(endpoint, [self = shared_from_this()](error_code ec) { self->on_connect(ec); });
  }

  void connect(tcp::resolver::results_type results) {
    stage_ = "connect";
    stream_.async_connect(results, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
      self->on_connect(ec);
    });
  }

  void on_connect(error_code ec) {
    if (ec) return fail(ec);
    stage_ = "send request";
    http::async_write(stream_, req_, [self = shared_from_this()](error_code write_ec, std::size_t) {
      // A server may answer before it has read the whole body (an upload it
      // refuses at its head) and then close: that answer, when it came,
      // says more than the failed send, and it can still be read.
      const bool closed_early = write_ec == asio::error::broken_pipe || write_ec == asio::error::connection_reset;
      if (write_ec && !closed_early) return self->fail(write_ec);
      self->send_failure_ = write_ec;
      self->stage_ = "read response";
      self->read_answer();
    });
  }

  // Reads one answer: its header, then its body. An interim 1xx answer is a
  // whole message to the parser, so each one is passed over and the next read
  // with a fresh parser. 101 ends the exchange like a final answer: no HTTP
  // answer follows it.
  void read_answer() {
    parser_.emplace();
    parser_->body_limit(request_.body_limit);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->fail(ec);
      const unsigned status = self->parser_->get().result_int();
      if (status >= 100 && status < 200 && status != 101) return self->read_answer();
      // Checked here too: Beast (1.74 at least) reads a Content-Length body
      // past the parser's limit when it reads on eagerly.
      if (const auto length = self->parser_->content_length(); length && *length > self->request_.body_limit) {
        return self->fail(http::error::body_limit);
      }
      http::async_read(self->stream_, self->buffer_, *self->parser_, [self](error_code body_ec, std::size_t) {
        if (body_ec) return self->fail(body_ec);
        auto& answer = self->parser_->get();
        self->finish(HttpAnswer{answer.result_int(), std::move(answer.body()), retry_after(answer)});
      });
    });
  }

  void on_timeout() {
    if (!done_) return;
    timed_out_ = true;
    resolver_.cancel();
    stream_.cancel();
  }

  void fail(error_code ec) {
    if (send_failure_) {  // no answer came after all: the send's failure is the reason
      stage_ = "send request";
      ec = send_failure_;
    }
    if (timed_out_) {
      return finish(std::unexpected(fmt::format("{}: timed out after {}", stage_, duration_text(request_.timeout))));
    }
    if (ec == http::error::body_limit) {
      return finish(std::unexpected(fmt::format("{}: the body is larger than {}", stage_,
                                                size_text(static_cast<std::size_t>(request_.body_limit)))));
    }
    finish(std::unexpected(fmt::format("{}: {}", stage_, ec.message())));
  }

  void finish(std::expected<HttpAnswer, std::string> outcome) {
    if (!done_) return;
    deadline_.cancel();
    error_code ignored;
    stream_.socket().close(ignored);
    HttpDone done = std::move(done_);
    done_ = nullptr;
    done(std::move(outcome));
  }

  HttpRequest request_;
  HttpDone done_;
  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  asio::steady_timer deadline_;
  http::request<http::string_body> req_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> parser_;  // of the answer being read
  const char* stage_ = "connect";
  error_code send_failure_;  // the request could not be sent whole
  bool timed_out_ = false;
};

}  // namespace

void start_http_exchange(asio::io_context& io, HttpRequest request, HttpDone done) {
  auto exchange = std::make_shared<Exchange>(io, std::move(request), std::move(done));
  // Started from the loop, so `done` is never called from inside this call.
  asio::post(io, [exchange] { exchange->start(); });
}

std::expected<HttpAnswer, std::string> http_exchange(HttpRequest request) {
  asio::io_context io{1};
  std::optional<std::expected<HttpAnswer, std::string>> outcome;
  start_http_exchange(io, std::move(request), [&](std::expected<HttpAnswer, std::string> result) {
    outcome = std::move(result);
  });
  io.run();
  return std::move(*outcome);
}

std::string host_and_port(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace tavrix::platform
