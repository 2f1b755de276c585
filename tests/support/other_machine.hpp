#pragma once
// A peer on another machine: a network namespace of the test's own, joined to
// this one by a veth pair on a /30 of 10.200.0.0/13 chosen by the test's pid.
// Made only as root with `ip`; otherwise ok() is false and the test skips.
// Nothing here ever reaches an address outside this machine.

#include "support/http_client.hpp"

#include <string>
#include <vector>

namespace tavrix::test {

class OtherMachine {
 public:
  OtherMachine();
  ~OtherMachine();
  OtherMachine(const OtherMachine&) = delete;
  OtherMachine& operator=(const OtherMachine&) = delete;

  bool ok() const { return ok_; }
  // This machine's address as the other machine sees it (a dashboard binding
  // 0.0.0.0 answers there), and the other machine's own.
  const std::string& host_address() const { return host_address_; }
  const std::string& own_address() const { return own_address_; }
  const std::string& name() const { return ns_; }

  bool tls = false;

  // A TCP connection from the other machine to host_address():port; -1 when none.
  int connect(int port) const;
  // One request from the other machine, as `request` sends it from this one,
  // over TLS while `tls` is set.
  HttpReply request(int port, const std::string& method, const std::string& target, const std::string& body = "",
                    const std::vector<std::string>& extra_headers = {}) const;

 private:
  std::string ns_;
  std::string host_link_;
  std::string host_address_;
  std::string own_address_;
  bool ok_ = false;
};

}  // namespace tavrix::test
