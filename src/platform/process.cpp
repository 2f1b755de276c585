#include "platform/process.hpp"

#include "platform/child.hpp"
#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <optional>

namespace tavrix::platform {

std::expected<ProcessResult, std::string> run_program(const std::string& name, const std::vector<std::string>& args,
                                                      Stderr stderr_mode, RunLimits limits) {
  // The same runner the server uses, on a loop of its own. A stopped child
  // is not waited for: one stuck in the kernel could take arbitrarily long to die.
  boost::asio::io_context io{1};
  std::optional<std::expected<ProcessResult, std::string>> outcome;
  start_child(
      io, name, args,
      [&](std::expected<ProcessResult, std::string> result) {
        outcome = std::move(result);
        io.stop();
      },
      stderr_mode, limits);
  io.run();
  return std::move(*outcome);
}

std::string stop_reason(const ProcessResult& result, const RunLimits& limits) {
  switch (result.stopped) {
    case Stopped::no:
      return "";
    case Stopped::time_limit:
      return fmt::format("did not finish within {}", duration_text(limits.time));
    case Stopped::stdout_limit:
      return fmt::format("printed more than {} on standard output", size_text(limits.output));
    case Stopped::stderr_limit:
      return fmt::format("printed more than {} on standard error", size_text(limits.output));
  }
  return "";
}

}  // namespace tavrix::platform
