// Values clients store are kept as text within a count and a byte bound.
#include "app/bounded_texts.hpp"
#include "app/handlers/handlers.hpp"
#include "app/state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrix::app {
namespace {

std::vector<std::string> keys_and_texts(const BoundedTexts& log) {
  std::vector<std::string> out;
  for (const auto& entry : log.entries()) out.push_back(entry.key + "=" + entry.text);
  return out;
}

TEST(BoundedTexts, DropsTheOldestUntilCountAndBytesHold) {
  BoundedTexts log(3, 10);
  log.append("aaaa");
  log.append("bbbb");
  log.append("cc");  // 10 bytes: both bounds hold
  EXPECT_EQ(keys_and_texts(log), (std::vector<std::string>{"=aaaa", "=bbbb", "=cc"}));
  log.append("d");  // four entries: the oldest goes
  EXPECT_EQ(keys_and_texts(log), (std::vector<std::string>{"=bbbb", "=cc", "=d"}));
  log.append("eeeeeeee");  // 15 bytes: the oldest go until 10 hold
  EXPECT_EQ(keys_and_texts(log), (std::vector<std::string>{"=d", "=eeeeeeee"}));
  EXPECT_EQ(log.bytes(), 9u);

  // A key set again is one entry, and counts as the newest.
  BoundedTexts results(3, 100);
  results.put("a", "1");
  results.put("b", "2");
  results.put("a", "3");
  results.put("c", "4");
  results.put("d", "5");
  EXPECT_EQ(keys_and_texts(results), (std::vector<std::string>{"a=3", "c=4", "d=5"}));
  EXPECT_EQ(results.bytes(), 6u);
}

TEST(BoundedTexts, AValueWhoseTextAlonePassesTheBoundIsRefusedAndNothingStored) {
  AppState state(false, true);
  // Numbers written out in full grow nearly fourfold as compact JSON text.
  std::string body = "[";
  while (body.size() < 1'200'000) body += "1e14,";
  body += "1]";
  const Response console = handle_console_post(Request{"POST", "/console", body}, state);
  EXPECT_EQ(console.status, 400u);
  EXPECT_TRUE(console.body.starts_with(R"({"error":"console value too large: )")) << console.body;
  EXPECT_TRUE(console.body.ends_with(R"( bytes as compact JSON, more than the 4 MiB kept"})")) << console.body;
  EXPECT_EQ(handle_console_get(state).body, R"({"messages":[]})");

  const Response result =
      handle_eval_result(Request{"POST", "/eval/ev1/result", R"({"result":)" + body + "}"}, state);
  EXPECT_EQ(result.status, 400u);
  EXPECT_TRUE(result.body.starts_with(R"({"error":"result too large: )")) << result.body;
  EXPECT_EQ(state.eval_results.with([](const BoundedTexts& r) { return r.entries().size(); }), 0u);
}

}  // namespace
}  // namespace tavrix::app
