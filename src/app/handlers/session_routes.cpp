/*
 * Opens, checks and closes the dashboard's sign-in sessions. A POST first asks the SignInBook
 * whether the sender's address is held off, then reads the token and asks the AgentDesk whose
 * token it is. Only a token that belongs to no host (the secret) opens a session and sets its
 * cookie. Any other token is noted as wrong against the address and answered 401 after a timer on
 * the io_context. GET and DELETE pass the request's cookies to the book as views.
 */
#include "app/handlers/handlers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <vector>

namespace tavrix::app {

namespace {

using namespace std::chrono_literals;

// A wrong guess costs a second, so a script cannot try tokens quickly.
constexpr auto kWrongTokenPause = 1s;

// The body is cleared after json_response so the 204 answer carries no bytes after its head.
Response no_content() {
  Response response = json_response(204, std::string());
  response.body.clear();
  return response;
}

// The views point into `texts`, so they are only good while the request's cookies live.
std::vector<std::string_view> views(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

}  // namespace

void handle_session_post(const Request& request, AgentDesk& agents, SignInBook& sign_ins, boost::asio::io_context& io,
                         Reply reply) {
  const auto now = SignInBook::Clock::now();
  if (const auto wait = sign_ins.held_off(request.peer, now)) {
    return reply(error_response(
        429, fmt::format("too many wrong tokens from this address; try again in {} s", wait->count())));
  }
  auto body = read_json_body(request);
  if (!body) return reply(error_response(400, body.error()));
  const auto token = devices::text_member(*body, "token");
  if (!token) return reply(error_response(400, "token required"));
  // The secret alone opens a session: a host's own token speaks for its reports only.
  const std::string bearer = "Bearer " + *token;
  const std::string_view headers[] = {bearer};
  // An empty token is never looked up and so takes the wrong-token path.
  const auto holder = token->empty() ? std::nullopt : agents.token_holder(headers);
  // A holder with a host is an agent's own token, which is refused here like a wrong one.
  if (holder && !holder->host) {
    Response opened = no_content();
    // Over TLS the browser must never send it back in the clear.
    opened.set_cookie = session_cookie(sign_ins.open(now), request.tls);
    return reply(std::move(opened));
  }
  sign_ins.note_wrong(request.peer, now);
  // The handler holds its own copy of `pause`, so the timer outlives this function; the error code
  // is ignored, so the 401 is sent however the wait ends.
  auto pause = std::make_shared<boost::asio::steady_timer>(io, kWrongTokenPause);
  pause->async_wait([pause, reply](const boost::system::error_code&) {
    reply(error_response(401, "that is not this dashboard's token"));
  });
}

Response handle_session_get(const Request& request, SignInBook* sign_ins) {
  // Without a sign-in book nobody is signed in, so the answer is false.
  const bool open = sign_ins != nullptr && sign_ins->signed_in(views(request.cookies), SignInBook::Clock::now());
  return json_response(200, Json{{"signed_in", open}});
}

Response handle_session_delete(const Request& request, SignInBook& sign_ins) {
  sign_ins.close(views(request.cookies));
  Response closed = no_content();
  closed.set_cookie = cleared_session_cookie(request.tls);
  return closed;
}

}  // namespace tavrix::app
