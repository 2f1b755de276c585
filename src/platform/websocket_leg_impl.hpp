#pragma once
// A WebSocket stream (plain or TLS, client or server end) as a ByteLeg:
// binary frames, a ping every kLegPing, and the leg ends when nothing at all
// came from the other end for kLegSilence. Only the few files that make legs
// include this: Beast's WebSocket headers are heavy.

#include "platform/byte_leg.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>

namespace tavrix::platform {

inline constexpr std::chrono::seconds kLegPing{5};
inline constexpr std::chrono::seconds kLegSilence{15};

template <class WsStream>
class WebSocketLeg final : public ByteLeg, public std::enable_shared_from_this<WebSocketLeg<WsStream>> {
  using Clock = std::chrono::steady_clock;

 public:
  template <class... Args>
  explicit WebSocketLeg(Args&&... args) : ws_(std::forward<Args>(args)...), timer_(ws_.get_executor()) {}

  WsStream& stream() { return ws_; }
  int fd() { return boost::beast::get_lowest_layer(ws_).native_handle(); }

  // Called once the handshake is through.
  void begin() {
    set_no_delay(fd());
    ws_.binary(true);
    // Each piece goes as one frame: split into the default 4 KiB frames, a
    // bulk transfer would pay a frame header and a turn of the loop for each.
    ws_.auto_fragment(false);
    // A client masks what it sends in this buffer: 4 KiB at a time would make
    // a megabyte of URB data 256 writes.
    ws_.write_buffer_bytes(256 * 1024);
    // A pong or a ping is a frame too: a quiet but live leg is not dead.
    ws_.control_callback([this](boost::beast::websocket::frame_type, boost::beast::string_view) { heard_ = Clock::now(); });
    heard_ = Clock::now();
    tick();
  }

  void read_some(std::span<char> into, ReadDone done) override {
    if (closed_) {
      return boost::asio::post(ws_.get_executor(), [done = std::move(done), why = why()] { done(std::unexpected(why)); });
    }
    // A leg left unread while the other side was full is timed from now.
    reading_ = true;
    heard_ = Clock::now();
    ws_.async_read_some(boost::asio::buffer(into.data(), into.size()),
                        [self = this->shared_from_this(), done = std::move(done)](boost::beast::error_code ec,
                                                                                  std::size_t n) {
                          self->reading_ = false;
                          self->heard_ = Clock::now();
                          if (ec) return done(std::unexpected(self->closed_ ? self->why() : ended_text(ec)));
                          done(n);
                        });
  }

  void write(std::span<const char> bytes, WriteDone done) override {
    ws_.async_write(boost::asio::buffer(bytes.data(), bytes.size()),
                    [self = this->shared_from_this(), done = std::move(done)](boost::beast::error_code ec, std::size_t) {
                      if (ec) return done(std::unexpected(self->closed_ ? self->why() : ended_text(ec)));
                      done({});
                    });
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    boost::beast::error_code ignored;
    auto& socket = boost::beast::get_lowest_layer(ws_);
    socket.shutdown(std::remove_reference_t<decltype(socket)>::shutdown_both, ignored);
    socket.close(ignored);
  }

 private:
  static std::string ended_text(const boost::beast::error_code& ec) {
    if (ec == boost::beast::websocket::error::closed || ec == boost::asio::error::eof ||
        ec == boost::asio::ssl::error::stream_truncated) {
      return "the other end closed it";
    }
    return ec.message();
  }

  std::string why() const { return silent_ ? "no frame for 15 s" : "closed"; }

  void tick() {
    timer_.expires_after(kLegPing);
    timer_.async_wait([self = this->shared_from_this()](boost::beast::error_code ec) {
      if (ec || self->closed_) return;
      if (self->reading_ && Clock::now() - self->heard_ >= kLegSilence) {
        self->silent_ = true;
        return self->close();
      }
      if (!self->pinging_) {
        self->pinging_ = true;
        self->ws_.async_ping({}, [self](boost::beast::error_code) { self->pinging_ = false; });
      }
      self->tick();
    });
  }

  WsStream ws_;
  boost::asio::steady_timer timer_;
  Clock::time_point heard_ = Clock::now();
  bool reading_ = false;
  bool pinging_ = false;
  bool closed_ = false;
  bool silent_ = false;
};

}  // namespace tavrix::platform
