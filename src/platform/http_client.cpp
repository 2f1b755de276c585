#include "platform/http_client.hpp"

#include "platform/text.hpp"
#include "platform/tls_client.hpp"
#include "platform/tls_pin.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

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

// The file name a download offers (Content-Disposition: attachment;
// filename="..."), when it is a plain name: no folder, no leading dot, no
// quote or control character, so that it can be written as it is.
std::string attachment_name(const http::response<http::string_body>& answer) {
  const auto field = answer.find(http::field::content_disposition);
  if (field == answer.end()) return "";
  const std::string_view value(field->value().data(), field->value().size());
  constexpr std::string_view kKey = "filename=\"";
  const std::size_t start = value.find(kKey);
  if (start == std::string_view::npos) return "";
  const std::string_view rest = value.substr(start + kKey.size());
  const std::size_t end = rest.find('"');
  if (end == std::string_view::npos || end == 0 || end > 200) return "";
  const std::string_view name = rest.substr(0, end);
  constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._:@-";
  if (name.front() == '.' || name.find_first_not_of(kPlain) != std::string_view::npos) return "";
  return std::string(name);
}

using TlsStream = asio::ssl::stream<beast::tcp_stream>;

// One connection, plain or TLS, with what was read past the last answer.
struct Connection {
  Connection(asio::io_context& io, asio::ssl::context* tls_context) {
    if (tls_context != nullptr) {
      stream.emplace<TlsStream>(io, *tls_context);
    } else {
      stream.emplace<beast::tcp_stream>(io);
    }
  }

  beast::tcp_stream& tcp() {
    if (auto* tls = std::get_if<TlsStream>(&stream)) return tls->next_layer();
    return std::get<beast::tcp_stream>(stream);
  }

  std::variant<std::monostate, beast::tcp_stream, TlsStream> stream;
  beast::flat_buffer buffer;
  std::string address;  // host, port, protocol and pin: what it may be used again for
};

constexpr std::string_view kPinFailure = "tls pin: ";
constexpr std::string_view kTrustFailure = "tls trust: ";

}  // namespace

class KeptConnection {
 public:
  std::unique_ptr<Connection> take(const std::string& address) {
    if (!kept_ || kept_->address != address) return nullptr;
    return std::move(kept_);
  }
  void keep(std::unique_ptr<Connection> connection) { kept_ = std::move(connection); }

 private:
  std::unique_ptr<Connection> kept_;
};

std::shared_ptr<KeptConnection> make_kept_connection() { return std::make_shared<KeptConnection>(); }

namespace {

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& io, HttpRequest request, HttpDone done)
      : io_(io), request_(std::move(request)), done_(std::move(done)), resolver_(io), deadline_(io) {}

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
    req_.keep_alive(request_.keep != nullptr);
    req_.prepare_payload();

    deadline_.expires_after(request_.timeout);
    deadline_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->on_timeout();
    });

    address_ = fmt::format("{} {} {} {}", request_.host, request_.port, request_.tls, request_.pin);
    if (request_.keep) {
      if (auto kept = request_.keep->take(address_)) {
        connection_ = std::move(kept);
        reused_ = true;
        return send();
      }
    }
    open();
  }

 private:
  void open() {
    reused_ = false;
    connection_ = std::make_unique<Connection>(io_, request_.tls ? &client_tls_context(request_.pin.empty()) : nullptr);
    connection_->address = address_;
    error_code not_literal;
    const asio::ip::address address = asio::ip::make_address(request_.host, not_literal);
    literal_ = !not_literal;
    if (literal_) {
      return connect(tcp::endpoint(address, request_.port));
    }
    stage_ = "resolve";
    resolver_.async_resolve(request_.host, std::to_string(request_.port),
                            [self = shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                              if (ec) return self->fail(ec);
                              self->connect(std::move(results));
                            });
  }

  void connect(const tcp::endpoint& endpoint) {
    stage_ = "connect";
    connection_->tcp().async_connect(endpoint, [self = shared_from_this()](error_code ec) { self->on_connect(ec); });
  }

  void connect(tcp::resolver::results_type results) {
    stage_ = "connect";
    connection_->tcp().async_connect(results, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
      self->on_connect(ec);
    });
  }

  void on_connect(error_code ec) {
    if (ec) return fail(ec);
    auto* tls = std::get_if<TlsStream>(&connection_->stream);
    if (tls == nullptr) return send();
    prepare_client_tls(tls->native_handle(), request_.host, literal_, !request_.pin.empty());
    stage_ = "tls handshake";
    tls->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this(), tls](error_code handshake_ec) {
      self->on_handshake(*tls, handshake_ec);
    });
  }

  void on_handshake(TlsStream& tls, error_code ec) {
    SSL* ssl = tls.native_handle();
    if (ec) {
      if (request_.pin.empty() && !timed_out_) {
        if (auto refusal = trust_refusal(ssl)) return finish(std::unexpected(*refusal));
      }
      return fail(ec);
    }
    if (auto refusal = pin_refusal(ssl, request_.pin)) return finish(std::unexpected(*refusal));
    send();
  }

  template <class Stream>
  void write_on(Stream& stream) {
    http::async_write(stream, req_, [self = shared_from_this()](error_code write_ec, std::size_t) {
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

  void send() {
    stage_ = "send request";
    std::visit(
        [this](auto& stream) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>) write_on(stream);
        },
        connection_->stream);
  }

  // Reads one answer: its header, then its body. An interim 1xx answer is a
  // whole message to the parser, so each one is passed over and the next read
  // with a fresh parser. 101 ends the exchange like a final answer: no HTTP
  // answer follows it.
  void read_answer() {
    parser_.emplace();
    parser_->body_limit(request_.body_limit);
    std::visit(
        [this](auto& stream) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>) read_on(stream);
        },
        connection_->stream);
  }

  template <class Stream>
  void read_on(Stream& stream) {
    http::async_read_header(stream, connection_->buffer, *parser_,
                            [self = shared_from_this(), &stream](error_code ec, std::size_t) {
      if (ec) return self->fail(ec);
      self->answered_ = true;
      const unsigned status = self->parser_->get().result_int();
      if (status >= 100 && status < 200 && status != 101) return self->read_answer();
      // Checked here too: Beast (1.74 at least) reads a Content-Length body
      // past the parser's limit when it reads on eagerly.
      if (const auto length = self->parser_->content_length(); length && *length > self->request_.body_limit) {
        return self->fail(http::error::body_limit);
      }
      http::async_read(stream, self->connection_->buffer, *self->parser_, [self](error_code body_ec, std::size_t) {
        if (body_ec) return self->fail(body_ec);
        auto& answer = self->parser_->get();
        self->reusable_ = answer.keep_alive() && !self->send_failure_;
        self->finish(HttpAnswer{answer.result_int(), std::move(answer.body()), retry_after(answer), attachment_name(answer)});
      });
    });
  }

  void on_timeout() {
    if (!done_) return;
    timed_out_ = true;
    resolver_.cancel();
    if (connection_) connection_->tcp().cancel();
  }

  void fail(error_code ec) {
    // A kept connection the server closed while it was idle fails before any
    // answer: the request goes again on a new one.
    if (reused_ && !answered_ && !timed_out_ && ec != http::error::body_limit) {
      send_failure_ = {};
      return open();
    }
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
    if (connection_) {
      if (outcome && reusable_ && request_.keep) {
        request_.keep->keep(std::move(connection_));
      } else {
        error_code ignored;
        connection_->tcp().socket().close(ignored);
      }
    }
    HttpDone done = std::move(done_);
    done_ = nullptr;
    done(std::move(outcome));
  }

  asio::io_context& io_;
  HttpRequest request_;
  HttpDone done_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  std::unique_ptr<Connection> connection_;
  std::string address_;
  http::request<http::string_body> req_;
  std::optional<http::response_parser<http::string_body>> parser_;  // of the answer being read
  const char* stage_ = "connect";
  error_code send_failure_;  // the request could not be sent whole
  bool timed_out_ = false;
  bool literal_ = false;   // the host is an IP address
  bool reused_ = false;    // the connection was kept from an exchange before
  bool answered_ = false;  // an answer's head came
  bool reusable_ = false;  // the answer leaves the connection open for another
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

std::optional<std::string> shown_key(const std::string& failure) {
  if (!failure.starts_with(kPinFailure)) return std::nullopt;
  return failure.substr(kPinFailure.size());
}

std::optional<std::string> untrust_reason(const std::string& failure) {
  if (!failure.starts_with(kTrustFailure)) return std::nullopt;
  return failure.substr(kTrustFailure.size());
}

std::string host_and_port(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace tavrix::platform
