#include "app/loop.hpp"

#include "platform/console.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <exception>

namespace tavrix::app {

void run_loop(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      platform::print_warn(fmt::format("internal error: {}", e.what()));
    } catch (...) {
      platform::print_warn("internal error: unknown exception");
    }
  }
}

}  // namespace tavrix::app
