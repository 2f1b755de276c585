// What clients store (console values, evaluation results) is bounded by size
// as well as count, so no client can fill the server's memory or make a read
// of it hold up everyone else.
#include "support/http_client.hpp"
#include "support/server.hpp"
#include "support/spawn.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace tavrix::test {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The high-water mark of a process's resident memory, in KiB.
long peak_kib(int pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Nearly 1 MiB of "[[],[],...]": small as text, many times that once parsed.
std::string empty_arrays(std::size_t bytes) {
  std::string text = "[";
  while (text.size() + 4 < bytes) text += "[],";
  text += "[]]";
  return text;
}

int elapsed_ms(Clock::time_point since) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(StoredValues, ConsoleAndResultsStayWithinTheirBytesAndReadQuickly) {
  Server server({.args = {"--demo", "--dev"}});
  ASSERT_TRUE(server.ready());
  const int port = server.port();
  [[maybe_unused]] const long idle = peak_kib(server.pid());
  const std::string big = empty_arrays(1048 * 1000);

  // Five of each: once parsed, as they were kept before, they took many
  // times the bound.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(request(port, "POST", "/console", big).status, 200);
    ASSERT_EQ(request(port, "POST", "/eval/ev" + std::to_string(i) + "/result", R"({"result":)" + big + "}").status,
              200);
  }
  const std::string small = R"({"level":"log","msg":"after","ts":1})";
  ASSERT_EQ(request(port, "POST", "/console", small).status, 200);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer holds freed memory back on purpose
  EXPECT_LT(peak_kib(server.pid()) - idle, 64 * 1024) << "KiB";
#endif

  // The newest values, as posted, within 4 MiB: four of the big ones and
  // the small one.
  const int console = start_request(port, "GET", "/console");
  const auto asked = Clock::now();
  EXPECT_EQ(request(port, "GET", "/").status, 200);
  EXPECT_LT(elapsed_ms(asked), 2000);  // a hang guard: served beside the big answer, not after it
  const HttpReply messages = read_reply(console);
  EXPECT_LT(elapsed_ms(asked), 10000);
  ::close(console);
  ASSERT_EQ(messages.status, 200);
  const std::string expected = R"({"messages":[)" + big + "," + big + "," + big + "," + big + "," + small + "]}";
  EXPECT_TRUE(messages.body == expected) << messages.body.size() << " bytes, not " << expected.size();
}

}  // namespace
}  // namespace tavrix::test
