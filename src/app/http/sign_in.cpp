#include "app/http/sign_in.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <sys/random.h>

namespace tavrix::app {

namespace {

constexpr auto kWrongTokenWindow = std::chrono::minutes(1);

// 32 bytes from the kernel's random source, as 64 hexadecimal characters.
std::string random_id() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // getrandom never fails on a running Linux system once its pool is ready
    // (it blocks until then); a failure here leaves no safe id to give.
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  std::string id;
  id.reserve(64);
  for (const unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

}  // namespace

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      std::string_view value = pair.substr(name.size() + 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return value;
    }
    if (end == std::string_view::npos) break;
    header.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string session_cookie(std::string_view id, bool secure) {
  return fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/; Max-Age={}{}", kSessionCookie, id,
                     std::chrono::duration_cast<std::chrono::seconds>(kSessionLife).count(), secure ? "; Secure" : "");
}

std::string cleared_session_cookie(bool secure) {
  return fmt::format("{}=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0{}", kSessionCookie, secure ? "; Secure" : "");
}

std::string SignInBook::open(Clock::time_point now) {
  forget_expired(now);
  std::string id = random_id();
  sessions_[id] = now + kSessionLife;
  return id;
}

bool SignInBook::signed_in(std::span<const std::string_view> cookie_headers, Clock::time_point now) {
  for (std::string_view header : cookie_headers) {
    const auto id = cookie_value(header, kSessionCookie);
    if (!id || id->size() != 64) continue;
    const auto it = sessions_.find(*id);
    if (it == sessions_.end()) continue;
    if (it->second > now) return true;
    sessions_.erase(it);
  }
  return false;
}

void SignInBook::close(std::span<const std::string_view> cookie_headers) {
  for (std::string_view header : cookie_headers) {
    if (const auto id = cookie_value(header, kSessionCookie)) {
      if (auto it = sessions_.find(*id); it != sessions_.end()) sessions_.erase(it);
    }
  }
}

void SignInBook::note_wrong(const std::string& address, Clock::time_point now) {
  auto& times = wrong_[address];
  while (!times.empty() && now - times.front() >= kWrongTokenWindow) times.pop_front();
  times.push_back(now);
  // Addresses that stopped guessing are forgotten: the map cannot grow for ever.
  std::erase_if(wrong_, [&](const auto& entry) {
    return entry.first != address && (entry.second.empty() || now - entry.second.back() >= kWrongTokenWindow);
  });
}

std::optional<std::chrono::seconds> SignInBook::held_off(const std::string& address, Clock::time_point now) {
  auto it = wrong_.find(address);
  if (it == wrong_.end()) return std::nullopt;
  auto& times = it->second;
  while (!times.empty() && now - times.front() >= kWrongTokenWindow) times.pop_front();
  if (times.size() < kWrongTokensPerMinute) return std::nullopt;
  // Until the minute of the oldest of those guesses is over.
  const auto left = times[times.size() - kWrongTokensPerMinute] + kWrongTokenWindow - now;
  return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(left));
}

void SignInBook::forget_expired(Clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second <= now; });
}

}  // namespace tavrix::app
