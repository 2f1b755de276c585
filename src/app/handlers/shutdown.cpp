#include "app/handlers/handlers.hpp"
#include "app/tab/workspace_tab.hpp"
#include "platform/console.hpp"

#include <fmt/format.h>

namespace tavrix::app {

namespace {

Response shutdown_answer() {
  Response response = json_response(200, Json{{"ok", true}, {"shutdown", true}});
  response.exit_after_send = true;
  return response;
}

}  // namespace

void handle_shutdown(const TabSettings& tab, boost::asio::io_context& io, Reply reply) {
  if (tab.no_tab) {
    return reply(shutdown_answer());
  }
  tab::close_workspace_tab(io, tab.tab_name, [reply](std::expected<void, tab::TabFailure> closed) {
    // A failure changes nothing here; only a tavrix-cli that had to be
    // stopped is worth a word, since the tab may well still be open.
    if (!closed && closed.error().stopped) {
      platform::print_warn(fmt::format("couldn't remove tab: {}", closed.error().text));
    }
    reply(shutdown_answer());
  });
}

}  // namespace tavrix::app
