#include "platform/websocket_leg.hpp"

#include "platform/http_client.hpp"
#include "platform/tls_client.hpp"
#include "platform/websocket_leg_impl.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tavrix::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using PlainLeg = WebSocketLeg<websocket::stream<tcp::socket>>;
using TlsLeg = WebSocketLeg<websocket::stream<asio::ssl::stream<tcp::socket>>>;

// What a refusal's body says: its "error" member, or the start of the text.
std::string refusal_text(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object() && json.contains("error") && json["error"].is_string()) return json["error"].get<std::string>();
  return body.substr(0, 200);
}

template <class Leg>
class Opener : public std::enable_shared_from_this<Opener<Leg>> {
 public:
  template <class... Args>
  Opener(asio::io_context& io, LegAddress address, LegOpened opened, Args&&... args)
      : address_(std::move(address)),
        opened_(std::move(opened)),
        resolver_(io),
        deadline_(io),
        leg_(std::make_shared<Leg>(std::forward<Args>(args)...)) {}

  void start() {
    deadline_.expires_after(address_.timeout);
    deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->over_) return;
      self->finish(std::unexpected(fmt::format("{}: timed out after {} s", self->stage_,
                                               std::chrono::duration_cast<std::chrono::seconds>(self->address_.timeout).count())));
    });
    beast::error_code not_literal;
    const auto literal = asio::ip::make_address(address_.host, not_literal);
    literal_ = !not_literal;
    if (literal_) {
      return socket().async_connect(tcp::endpoint(literal, address_.port),
                                    [self = this->shared_from_this()](beast::error_code ec) { self->on_connect(ec); });
    }
    stage_ = "resolve";
    resolver_.async_resolve(address_.host, std::to_string(address_.port),
                            [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type found) {
                              if (ec) return self->fail(ec);
                              self->stage_ = "connect";
                              asio::async_connect(self->socket(), found,
                                                  [self](beast::error_code connect_ec, const tcp::endpoint&) {
                                                    self->on_connect(connect_ec);
                                                  });
                            });
  }

 private:
  tcp::socket& socket() { return beast::get_lowest_layer(leg_->stream()); }

  void on_connect(beast::error_code ec) {
    if (ec) return fail(ec);
    if constexpr (std::is_same_v<Leg, TlsLeg>) {
      auto& tls = leg_->stream().next_layer();
      prepare_client_tls(tls.native_handle(), address_.host, literal_, !address_.pin.empty());
      stage_ = "tls handshake";
      tls.async_handshake(asio::ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code hs) {
        SSL* ssl = self->leg_->stream().next_layer().native_handle();
        if (hs) {
          if (self->address_.pin.empty()) {
            if (auto refusal = trust_refusal(ssl)) return self->finish(std::unexpected(*refusal));
          }
          return self->fail(hs);
        }
        if (auto refusal = pin_refusal(ssl, self->address_.pin)) return self->finish(std::unexpected(*refusal));
        self->upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    stage_ = "websocket handshake";
    leg_->stream().set_option(websocket::stream_base::decorator([auth = address_.authorization](websocket::request_type& req) {
      if (!auth.empty()) req.set(beast::http::field::authorization, auth);
    }));
    leg_->stream().async_handshake(response_, host_and_port(address_.host, address_.port), address_.target,
                                   [self = this->shared_from_this()](beast::error_code ec) {
                                     if (ec && self->response_.result_int() != 0 && self->response_.result_int() != 101) {
                                       return self->finish(std::unexpected(
                                           fmt::format("the dashboard answered {}: {}", self->response_.result_int(),
                                                       refusal_text(self->response_.body()))));
                                     }
                                     if (ec) return self->fail(ec);
                                     self->leg_->begin();
                                     self->finish(std::shared_ptr<ByteLeg>(self->leg_));
                                   });
  }

  void fail(beast::error_code ec) { finish(std::unexpected(fmt::format("{}: {}", stage_, ec.message()))); }

  void finish(std::expected<std::shared_ptr<ByteLeg>, std::string> outcome) {
    if (over_) return;
    over_ = true;
    deadline_.cancel();
    if (!outcome) leg_->close();
    LegOpened opened = std::move(opened_);
    opened(std::move(outcome));
  }

  LegAddress address_;
  LegOpened opened_;
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  std::shared_ptr<Leg> leg_;
  websocket::response_type response_;
  std::string stage_ = "connect";
  bool literal_ = false;
  bool over_ = false;
};

}  // namespace

void open_websocket_leg(asio::io_context& io, LegAddress address, LegOpened opened) {
  // Called back on a later turn, never from inside: the caller may not be ready.
  LegOpened later = [&io, opened = std::move(opened)](std::expected<std::shared_ptr<ByteLeg>, std::string> outcome) {
    asio::post(io, [opened, outcome = std::move(outcome)]() mutable { opened(std::move(outcome)); });
  };
  if (address.tls) {
    auto& context = client_tls_context(address.pin.empty());
    std::make_shared<Opener<TlsLeg>>(io, std::move(address), std::move(later), io, context)->start();
  } else {
    std::make_shared<Opener<PlainLeg>>(io, std::move(address), std::move(later), io)->start();
  }
}

}  // namespace tavrix::platform
