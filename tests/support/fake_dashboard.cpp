#include "support/fake_dashboard.hpp"

#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace tavrix::test {

namespace {

using Json = nlohmann::json;

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one request: its head and a body of Content-Length bytes. False when
// the peer went away or `stopping` was set first.
bool read_request(int fd, const std::atomic<bool>& stopping, std::string& head, std::string& body) {
  std::string raw;
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  while (true) {
    if (head_end == std::string::npos) {
      head_end = raw.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        head = raw.substr(0, head_end);
        std::size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string::npos) {
          at += 2;
          if (::strncasecmp(head.c_str() + at, "Content-Length:", 15) == 0) {
            length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
          }
        }
      }
    }
    if (head_end != std::string::npos && raw.size() >= head_end + 4 + length) {
      body = raw.substr(head_end + 4, length);
      return true;
    }
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    if (stopping) return false;
    if (::poll(&waiting, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string header_value(const std::string& head, const char* name) {
  std::size_t at = 0;
  const std::size_t name_length = std::char_traits<char>::length(name);
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (::strncasecmp(head.c_str() + at, name, name_length) == 0 && head[at + name_length] == ':') {
      std::size_t start = at + name_length + 1;
      while (start < head.size() && head[start] == ' ') ++start;
      return head.substr(start, head.find("\r\n", start) - start);
    }
  }
  return "";
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "Service Unavailable";
  }
}

}  // namespace

FakeDashboard::FakeDashboard(int poll_ms) : poll_ms_(poll_ms) {
  listener_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeDashboard::~FakeDashboard() {
  stopping_ = true;
  changed_.notify_all();
  acceptor_.join();
  for (std::thread& connection : connections_) connection.join();
  ::close(listener_);
}

std::string FakeDashboard::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeDashboard::hand_out(const std::string& host_id, std::vector<Json> steps) {
  {
    std::lock_guard lock(mutex_);
    auto& waiting = steps_[host_id];
    waiting.insert(waiting.end(), steps.begin(), steps.end());
  }
  changed_.notify_all();
}

void FakeDashboard::fail_outcomes(int count, int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  failing_outcomes_ = count;
  failing_status_ = status;
  failing_body_ = body;
}

void FakeDashboard::refuse_captures(int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  capture_status_ = status;
  capture_body_ = body;
}

void FakeDashboard::refuse_work(int status, const std::string& body) {
  std::lock_guard lock(mutex_);
  work_status_ = status;
  work_body_ = body;
}

std::vector<Received> FakeDashboard::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<Received> FakeDashboard::posts() const {
  std::vector<Received> found;
  for (Received& request : received()) {
    if (request.method == "POST") found.push_back(std::move(request));
  }
  return found;
}

bool FakeDashboard::wait_for(const std::function<bool(const std::vector<Received>&)>& done, int timeout_ms) const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done(received())) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void FakeDashboard::accept_loop() {
  while (!stopping_) {
    pollfd waiting{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeDashboard::serve(int fd) {
  std::string head, body;
  if (read_request(fd, stopping_, head, body)) {
    Received request;
    const std::size_t space = head.find(' ');
    request.method = head.substr(0, space);
    request.target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    request.authorization = header_value(head, "Authorization");
    request.content_type = header_value(head, "Content-Type");
    request.raw_body = body;
    request.body = body.empty() ? Json() : Json::parse(body, nullptr, false);
    if (request.body.is_discarded()) request.body = Json();
    {
      std::lock_guard lock(mutex_);
      received_.push_back(request);
    }
    const auto [status, text] = answer(request);
    send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                     "\r\nConnection: close\r\n\r\n" + text);
  }
  ::close(fd);
}

std::pair<int, std::string> FakeDashboard::answer(const Received& request) {
  if (request.method == "POST" && request.target == "/agents/report") return {200, R"({"ok":true})"};
  if (request.method == "POST" && request.target == "/agents/outcome") {
    std::lock_guard lock(mutex_);
    if (failing_outcomes_ > 0) {
      --failing_outcomes_;
      return {failing_status_, failing_body_};
    }
    return {200, R"({"ok":true})"};
  }
  if (request.method == "POST" && request.target.starts_with("/agents/capture?")) {
    std::lock_guard lock(mutex_);
    if (capture_status_ != 200) return {capture_status_, capture_body_};
    const std::string id = "c1-" + std::to_string(++captures_);
    return {200, Json{{"id", id}, {"path", "/captures/" + id + ".pcap"}}.dump()};
  }
  const std::string prefix = "/agents/work?host_id=";
  if (request.method == "GET" && request.target.starts_with(prefix)) {
    const std::string host = request.target.substr(prefix.size());
    std::unique_lock lock(mutex_);
    if (work_status_ != 200) return {work_status_, work_body_};
    changed_.wait_for(lock, std::chrono::milliseconds(poll_ms_),
                      [&] { return stopping_ || !steps_[host].empty(); });
    Json answer = {{"steps", Json::array()}};
    for (Json& step : steps_[host]) answer["steps"].push_back(std::move(step));
    steps_[host].clear();
    return {200, answer.dump()};
  }
  return {404, R"({"error":"unknown endpoint"})"};
}

}  // namespace tavrix::test
