#pragma once
// Two legs joined: what one reads the other writes, in both directions, with
// a bound on the bytes taken in but not yet written each way. The bytes are
// passed on, never looked at.

#include "platform/byte_leg.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tavrix::platform {

class Splice {
 public:
  // Called once, when either leg ends or close() is called: both legs are closed by then.
  using Ended = std::function<void(const std::string& why)>;

  // Joins `a` and `b`. A direction stops reading while `in_flight` bytes of
  // it wait to be written; a piece larger than that passes in parts.
  static std::shared_ptr<Splice> join(std::shared_ptr<ByteLeg> a, std::shared_ptr<ByteLeg> b,
                                      std::size_t in_flight, Ended ended);

  // Bytes written to b (read from a), and to a (read from b), so far.
  virtual std::uint64_t a_to_b() const = 0;
  virtual std::uint64_t b_to_a() const = 0;

  // Closes both legs; `ended` is told `why`, unless it was told already.
  virtual void close(const std::string& why) = 0;

  virtual ~Splice() = default;
};

}  // namespace tavrix::platform
