#pragma once
// A network namespace of the test's own with the loopback interface alone,
// up: a program run in it reaches nothing but what listens inside it, and
// nothing of this machine's own loopback. Made only as root with `ip` and
// `nsenter`; otherwise ok() is false and the test skips.

#include "support/spawn.hpp"

#include <string>

namespace tavrix::test {

class LoopbackOnly {
 public:
  LoopbackOnly();
  ~LoopbackOnly();
  LoopbackOnly(const LoopbackOnly&) = delete;
  LoopbackOnly& operator=(const LoopbackOnly&) = delete;

  bool ok() const { return ok_; }

  // Runs the tavrix-usb binary under test inside, as run_tavrix does outside.
  RunResult run_tavrix(const RunOptions& options) const;

  // A socket listening on 127.0.0.1:`port` inside; -1 when none could be made.
  // The caller closes it.
  int listen(int port) const;

 private:
  std::string ns_;
  std::string nsenter_;
  bool ok_ = false;
};

}  // namespace tavrix::test
