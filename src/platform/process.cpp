#include "platform/process.hpp"

#include "platform/child.hpp"
#include "platform/text.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <unistd.h>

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

namespace {

bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::filesystem::path path(name);
    return is_executable_file(path) ? std::optional(path) : std::nullopt;
  }
  // posix_spawnp's own search: an empty entry is the current folder.
  const char* value = std::getenv("PATH");
  const std::string_view folders = value != nullptr ? value : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string_view::npos) end = folders.size();
    const std::string_view folder = folders.substr(start, end - start);
    std::filesystem::path candidate = std::filesystem::path(folder.empty() ? "." : folder) / name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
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
