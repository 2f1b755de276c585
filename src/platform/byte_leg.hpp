#pragma once
// One end of a byte stream that a splice joins to another: a TCP connection
// or a WebSocket leg. Used by one event loop; every callback runs on it.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tavrix::platform {

class ByteLeg {
 public:
  virtual ~ByteLeg() = default;

  // Reads some bytes into `into` (kept alive by the caller until `done`);
  // `done` gets how many, possibly 0, or why the leg ended.
  using ReadDone = std::function<void(std::expected<std::size_t, std::string>)>;
  virtual void read_some(std::span<char> into, ReadDone done) = 0;

  // Writes all of `bytes` (kept alive until `done`), or says why it could not.
  using WriteDone = std::function<void(std::expected<void, std::string>)>;
  virtual void write(std::span<const char> bytes, WriteDone done) = 0;

  // Ends the leg at once: what is pending completes with an error. Closing twice does nothing.
  virtual void close() = 0;
};

// A connected TCP socket (its descriptor, taken over) as a leg, with
// TCP_NODELAY set: small URBs must never wait for a delayed ACK.
std::shared_ptr<ByteLeg> tcp_leg(boost::asio::io_context& io, int fd);

// Sets TCP_NODELAY on `fd`; a socket that is not TCP is left as it is.
void set_no_delay(int fd);

}  // namespace tavrix::platform
