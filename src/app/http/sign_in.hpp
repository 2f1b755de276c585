#pragma once
// Browsers on other machines sign in with the dashboard's secret once and
// then carry a session cookie: the sessions live in memory only (a restart
// ends them) and for 12 hours at most, and an address that keeps guessing
// wrong tokens is held off for the rest of its minute.

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrix::app {

inline constexpr std::string_view kSessionCookie = "tavrix_session";
inline constexpr std::chrono::hours kSessionLife{12};
// Wrong tokens one address may send within a minute; any sign-in after them
// waits until that minute is over.
inline constexpr std::size_t kWrongTokensPerMinute = 10;

class SignInBook {
 public:
  using Clock = std::chrono::steady_clock;

  // A new session, valid for kSessionLife from `now`: its 64 hexadecimal
  // characters from the system's random source.
  std::string open(Clock::time_point now);
  // True when one of the Cookie headers carries a session that is open at `now`.
  bool signed_in(std::span<const std::string_view> cookie_headers, Clock::time_point now);
  // Forgets the session the Cookie headers carry, if any.
  void close(std::span<const std::string_view> cookie_headers);

  // A wrong token from `address` at `now`.
  void note_wrong(const std::string& address, Clock::time_point now);
  // How long `address` must still wait before it may try again: nothing
  // while it has sent fewer than kWrongTokensPerMinute wrong ones in the last minute.
  std::optional<std::chrono::seconds> held_off(const std::string& address, Clock::time_point now);

 private:
  void forget_expired(Clock::time_point now);

  std::map<std::string, Clock::time_point, std::less<>> sessions_;  // id -> when it ends
  std::map<std::string, std::deque<Clock::time_point>> wrong_;     // address -> its wrong tokens of the last minute
};

// The value of cookie `name` in one Cookie header ("a=1; tavrix_session=ab"), or nothing.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// The Set-Cookie value of a session: HttpOnly, SameSite=Strict, Path=/,
// Max-Age of its life, and Secure when it was made over TLS.
std::string session_cookie(std::string_view id, bool secure);
// The Set-Cookie value that clears it again.
std::string cleared_session_cookie(bool secure);

}  // namespace tavrix::app
