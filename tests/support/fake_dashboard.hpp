#pragma once
// A stand-in for the dashboard's side of the agents' channel, in the test's
// own process on a free loopback port: it takes reports, outcomes and
// captures (each stored as /captures/c1-N.pcap, N counting from 1), hands
// out the steps a test gives it to the agent that polls for them, and keeps
// every request in the order it arrived. Stopped with the object.

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrix::test {

struct Received {
  std::string method;
  std::string target;
  std::string authorization;
  std::string content_type;
  nlohmann::json body;  // null when there was none or it was not JSON
  std::string raw_body;
};

class FakeDashboard {
 public:
  // A poll for work without steps is answered after `poll_ms` with an empty list.
  explicit FakeDashboard(int poll_ms = 300);
  ~FakeDashboard();
  FakeDashboard(const FakeDashboard&) = delete;
  FakeDashboard& operator=(const FakeDashboard&) = delete;

  int port() const { return port_; }
  std::string url() const;

  // `steps` (objects as the dashboard writes them) go to the next poll of `host_id`.
  void hand_out(const std::string& host_id, std::vector<nlohmann::json> steps);
  // The next `count` outcomes are answered with `status` and `body` instead of 200.
  void fail_outcomes(int count, int status, const std::string& body = "");
  // Every capture upload is answered with `status` and `body` from now on.
  void refuse_captures(int status, const std::string& body);
  // Every poll for work is answered with `status` and `body` from now on.
  void refuse_work(int status, const std::string& body);

  // Every request so far, in the order they arrived.
  std::vector<Received> received() const;
  // Only the reports and outcomes, in the order they arrived.
  std::vector<Received> posts() const;
  // Waits (up to `timeout_ms`) until `done` holds for the requests received.
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& done, int timeout_ms = 10000) const;

 private:
  void accept_loop();
  void serve(int fd);
  std::pair<int, std::string> answer(const Received& request);

  int listener_ = -1;
  int port_ = 0;
  int poll_ms_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  std::map<std::string, std::vector<nlohmann::json>> steps_;
  int failing_outcomes_ = 0;
  int failing_status_ = 0;
  std::string failing_body_;
  int capture_status_ = 200;
  std::string capture_body_;
  int captures_ = 0;
  int work_status_ = 200;
  std::string work_body_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace tavrix::test
