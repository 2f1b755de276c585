#include "agent/delivery.hpp"

#include <gtest/gtest.h>

namespace tavrix::agent {
namespace {

using Kind = Delivery::Kind;

TEST(Delivery, WhatEachAnswerMeansForTheAgent) {
  const ServerUrl server{.host = "127.0.0.1", .port = 8896, .text = "http://127.0.0.1:8896"};
  const struct {
    std::expected<platform::HttpAnswer, std::string> answer;
    Kind kind;
    std::string reason;
  } cases[] = {
      {platform::HttpAnswer{200, R"({"devices":2,"host_id":"laptop","ok":true})"}, Kind::accepted, ""},
      {platform::HttpAnswer{200, "not json"}, Kind::accepted, ""},
      {std::unexpected("connect: Connection refused"), Kind::unreachable, "connect: Connection refused"},
      {std::unexpected("read response: timed out after 10 s"), Kind::unreachable,
       "read response: timed out after 10 s"},
      // A tunnel or proxy whose dashboard is down.
      {platform::HttpAnswer{502, "<html>Bad Gateway</html>"}, Kind::unreachable, "it answered 502"},
      {platform::HttpAnswer{503, R"({"error":"starting"})"}, Kind::unreachable, "it answered 503: starting"},
      // Asked to send it again later: retried with the same back-off.
      {platform::HttpAnswer{429, R"({"error":"slow down"})"}, Kind::unreachable,
       "it answered 429 Too Many Requests: slow down"},
      {platform::HttpAnswer{429, ""}, Kind::unreachable, "it answered 429 Too Many Requests"},
      {platform::HttpAnswer{408, "<html>Request Timeout</html>"}, Kind::unreachable,
       "it answered 408 Request Timeout"},
      {platform::HttpAnswer{401, R"({"error":"agent token missing or wrong"})"}, Kind::refused,
       "the dashboard refused the agent token"},
      // Another host's token: the dashboard says whose, and the line passes it on.
      {platform::HttpAnswer{401, R"({"error":"the token is laptop's, not laptop-wsl2's"})"}, Kind::refused,
       "the dashboard refused the agent token: the token is laptop's, not laptop-wsl2's"},
      {platform::HttpAnswer{404, R"({"error":"unknown endpoint: POST /agents/report"})"}, Kind::refused,
       "the dashboard at http://127.0.0.1:8896 takes no agent reports (404 for POST /agents/report): start it with "
       "TAVRIX_USB_AGENT_TOKEN set"},
      {platform::HttpAnswer{400, R"({"error":"devices[2].bus_id: \"2-4; reboot\" is not a USB bus-port path"})"},
       Kind::refused, R"(the dashboard rejected the report: devices[2].bus_id: "2-4; reboot" is not a USB bus-port path)"},
      {platform::HttpAnswer{400, ""}, Kind::refused, "the dashboard rejected the report: "},
      {platform::HttpAnswer{403, R"({"error":"host \"dash.lan\" is not allowed; start the server with --allow-host dash.lan"})"},
       Kind::refused,
       R"(the dashboard at http://127.0.0.1:8896 answered 403: host "dash.lan" is not allowed; start the server with --allow-host dash.lan)"},
      {platform::HttpAnswer{413, ""}, Kind::refused, "the dashboard at http://127.0.0.1:8896 answered 413"},
      {platform::HttpAnswer{301, ""}, Kind::refused, "the dashboard at http://127.0.0.1:8896 answered 301"},
      // The dashboard's words are quoted with their control characters escaped.
      {platform::HttpAnswer{400, "{\"error\":\"bad\\u001b]0;owned\\u0007\\nOK: forged\"}"}, Kind::refused,
       "the dashboard rejected the report: bad\\x1b]0;owned\\x07\\nOK: forged"},
      {platform::HttpAnswer{418, "{\"error\":\"\\u001b[2J\\u009b2J\"}"}, Kind::refused,
       "the dashboard at http://127.0.0.1:8896 answered 418: \\x1b[2J\\u009b2J"},
      {platform::HttpAnswer{503, "{\"error\":\"down\\r\"}"}, Kind::unreachable, "it answered 503: down\\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? std::to_string(c.answer->status) : c.answer.error());
    const Delivery delivery = read_delivery(c.answer, server);
    EXPECT_EQ(delivery.kind, c.kind);
    EXPECT_EQ(delivery.reason, c.reason);
  }
}

TEST(Delivery, WhatEachAnswerToAnOutcomeMeans) {
  const struct {
    std::expected<platform::HttpAnswer, std::string> answer;
    Kind kind;
    std::string reason;
  } cases[] = {
      {platform::HttpAnswer{200, R"({"ok":true})"}, Kind::accepted, ""},
      // The dashboard forgot the step, or it ended there already: nobody waits for it.
      {platform::HttpAnswer{404, R"({"error":"unknown step: s17-3"})"}, Kind::dropped,
       "the dashboard dropped the outcome of step s17-3 (404: unknown step: s17-3)"},
      {platform::HttpAnswer{409, R"({"error":"step s17-3 already ended"})"}, Kind::dropped,
       "the dashboard dropped the outcome of step s17-3 (409: step s17-3 already ended)"},
      // A dashboard that restarted since it handed out the step.
      {platform::HttpAnswer{409, R"({"error":"unknown step: it was handed out before this dashboard started"})"},
       Kind::dropped, "step s17-3 (done) was handed out before this dashboard started; its outcome is dropped"},
      {platform::HttpAnswer{401, ""}, Kind::refused, "the dashboard refused the agent token"},
      {platform::HttpAnswer{401, R"({"error":"the token is laptop's, not laptop-wsl2's"})"}, Kind::refused,
       "the dashboard refused the agent token: the token is laptop's, not laptop-wsl2's"},
      {platform::HttpAnswer{400, R"({"error":"host_id: unknown host"})"}, Kind::refused,
       "the dashboard rejected the outcome of step s17-3: host_id: unknown host"},
      // While the dashboard is away or busy the outcome is kept for the next attempt: the step ran.
      {std::unexpected("connect: Connection refused"), Kind::unreachable, "connect: Connection refused"},
      {platform::HttpAnswer{503, ""}, Kind::unreachable, "it answered 503"},
      {platform::HttpAnswer{502, "<html>Bad Gateway</html>"}, Kind::unreachable, "it answered 502"},
      {platform::HttpAnswer{429, R"({"error":"slow down"})"}, Kind::unreachable, "it answered 429: slow down"},
      // Any other answer would come again for the same outcome, for ever.
      {platform::HttpAnswer{413, R"({"error":"too large"})"}, Kind::dropped,
       "the dashboard dropped the outcome of step s17-3 (413: too large)"},
      {platform::HttpAnswer{403, R"({"error":"host \"dash.lan\" is not allowed"})"}, Kind::dropped,
       "the dashboard dropped the outcome of step s17-3 (403: host \"dash.lan\" is not allowed)"},
      {platform::HttpAnswer{301, ""}, Kind::dropped, "the dashboard dropped the outcome of step s17-3 (301)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? std::to_string(c.answer->status) : c.answer.error());
    const Delivery delivery = read_outcome_delivery(c.answer, "s17-3", "done");
    EXPECT_EQ(delivery.kind, c.kind);
    EXPECT_EQ(delivery.reason, c.reason);
  }
}

TEST(Delivery, OnlyTheUnknownStepConflictTellsOfARestartedDashboard) {
  const struct {
    std::expected<platform::HttpAnswer, std::string> answer;
    bool restarted;
  } cases[] = {
      {platform::HttpAnswer{409, R"({"error":"unknown step: it was handed out before this dashboard started"})"}, true},
      {platform::HttpAnswer{409, R"({"error":"step s9 already ended"})"}, false},
      {platform::HttpAnswer{404, R"({"error":"unknown step: s9"})"}, false},
      {platform::HttpAnswer{409, "unknown step"}, false},  // not the dashboard's JSON
      {platform::HttpAnswer{200, R"({"error":"unknown step"})"}, false},
      {std::unexpected("connect: Connection refused"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer->body : c.answer.error());
    EXPECT_EQ(handed_out_before_start(c.answer), c.restarted);
  }
  // The status in the line is the outcome's, whatever it is.
  EXPECT_EQ(read_outcome_delivery(cases[0].answer, "s17-4", "skipped").reason,
            "step s17-4 (skipped) was handed out before this dashboard started; its outcome is dropped");
}

TEST(Delivery, AnUploadedCaptureIsNamedByItsPathOrTheReasonItWasNotTaken) {
  const struct {
    std::expected<platform::HttpAnswer, std::string> answer;
    std::expected<std::string, std::string> read;
  } cases[] = {
      {platform::HttpAnswer{200, R"({"id":"c1765590000000-1","path":"/captures/c1765590000000-1.pcap"})"},
       "/captures/c1765590000000-1.pcap"},
      {std::unexpected("connect: Connection refused"), std::unexpected("connect: Connection refused")},
      {platform::HttpAnswer{409, R"({"error":"step s9 already ended"})"},
       std::unexpected("the dashboard answered 409: step s9 already ended")},
      {platform::HttpAnswer{404, R"({"error":"unknown step: s9"})"},
       std::unexpected("the dashboard answered 404: unknown step: s9")},
      {platform::HttpAnswer{413, "<html>too large</html>"}, std::unexpected("the dashboard answered 413")},
      // The path lands in the output and in a link on the page.
      {platform::HttpAnswer{200, R"({"id":"c1"})"}, std::unexpected("the dashboard answered 200 without the capture's path")},
      {platform::HttpAnswer{200, R"({"path":"/etc/passwd"})"},
       std::unexpected("the dashboard answered 200 without the capture's path")},
      {platform::HttpAnswer{200, R"({"path":"/captures/c1.pcap\" onclick=\"x"})"},
       std::unexpected("the dashboard answered 200 without the capture's path")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer->body : c.answer.error());
    EXPECT_EQ(read_capture_answer(c.answer), c.read);
  }
}

TEST(Delivery, ACaptureIsSentAgainOnlyWhenTheDashboardWasBusyAndTheStepHasTime) {
  using std::chrono::seconds;
  const std::string busy = R"({"error":"the dashboard is reading other uploads; try again in 5 s"})";
  const struct {
    const char* name;
    std::expected<platform::HttpAnswer, std::string> answer;
    int tries;
    std::chrono::steady_clock::duration left;
    std::optional<seconds> again;
  } cases[] = {
      {"busy, first try", platform::HttpAnswer{503, busy, seconds(5)}, 1, seconds(60), seconds(5)},
      {"busy, the wait it names", platform::HttpAnswer{503, busy, seconds(2)}, 2, seconds(60), seconds(2)},
      {"busy, the last try made", platform::HttpAnswer{503, busy, seconds(5)}, kCaptureTries, seconds(60),
       std::nullopt},
      {"busy, but the step ends before another upload could", platform::HttpAnswer{503, busy, seconds(5)}, 1,
       seconds(9), std::nullopt},
      {"busy, the step over already", platform::HttpAnswer{503, busy, seconds(5)}, 1, seconds(-1), std::nullopt},
      {"503 without Retry-After: a dashboard that is down", platform::HttpAnswer{503, "", std::nullopt}, 1,
       seconds(60), std::nullopt},
      {"stored", platform::HttpAnswer{200, R"({"path":"/captures/c1-1.pcap"})", std::nullopt}, 1, seconds(60),
       std::nullopt},
      {"refused for good", platform::HttpAnswer{409, R"({"error":"step s9 already ended"})", seconds(5)}, 1,
       seconds(60), std::nullopt},
      {"no answer", std::unexpected("connect: Connection refused"), 1, seconds(60), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capture_retry(c.answer, c.tries, c.left), c.again);
  }
}

}  // namespace
}  // namespace tavrix::agent
