/*
 * These tests check how an agent's dashboard address is read and which hosts count as this
 * machine. parse_server_url is run over a table of accepted addresses, each compared field by
 * field with the expected host, port, tls flag and the text kept for display. It is also run over
 * a table of rejected inputs, each compared with its exact error message. is_loopback_host is
 * checked against addresses on both sides of the line.
 */
#include "agent/server_url.hpp"

#include <gtest/gtest.h>

namespace tavrix::agent {
namespace {

TEST(ServerUrl, TheAddressesAnAgentReportsTo) {
  const struct {
    const char* text;
    const char* host;
    std::uint16_t port;
    const char* shown;
    // Defaults to false, so only the https rows need to set it.
    bool tls = false;
  } cases[] = {
      {"http://127.0.0.1:8896", "127.0.0.1", 8896, "http://127.0.0.1:8896"},
      {"http://127.0.0.1:8896/", "127.0.0.1", 8896, "http://127.0.0.1:8896"},
      {"http://dashboard.lan", "dashboard.lan", 80, "http://dashboard.lan"},
      {"HTTP://Dash-1.example_net:9000", "Dash-1.example_net", 9000, "HTTP://Dash-1.example_net:9000"},
      {"http://[::1]:8896", "::1", 8896, "http://[::1]:8896"},
      {"http://[fd00::12:1]/", "fd00::12:1", 80, "http://[fd00::12:1]"},
      {"http://localhost:65535", "localhost", 65535, "http://localhost:65535"},
      {"https://dash.lan", "dash.lan", 443, "https://dash.lan", true},
      {"HTTPS://[::1]:8896/", "::1", 8896, "HTTPS://[::1]:8896", true},
  };
  // Each accepted row shows the rules at once: one trailing slash is dropped from the shown text,
  // the scheme keeps its case, brackets are stripped from an IPv6 host but kept in the text, and a
  // missing port becomes 80 for http or 443 for https.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_server_url(c.text);
    // An ASSERT inside the loop ends the whole test at the first failing row; SCOPED_TRACE names
    // that row's input.
    ASSERT_TRUE(url.has_value()) << url.error();
    EXPECT_EQ(*url, (ServerUrl{.host = c.host, .port = c.port, .tls = c.tls, .text = c.shown}));
  }
}

TEST(ServerUrl, OnlyThisMachinesOwnAddressesAreLoopback) {
  for (const char* host : {"localhost", "127.0.0.1", "127.8.9.1", "::1", "dash.localhost"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"10.0.0.1", "128.0.0.1", "dash.lan", "::2", "localhost.evil.net", "fd00::1"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(ServerUrl, AnythingElseSaysWhatIsWrong) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"127.0.0.1:8896", "not an http:// or https:// address (write it as https://HOST:PORT)"},
      {"ftp://dash.lan", "only http:// and https:// addresses are supported, not ftp://"},
      {"http://", "the address names no host"},
      {"http://:8896", "the address names no host"},
      {"http://dash.lan:0", "the port \"0\" is not a number from 1 to 65535"},
      {"http://dash.lan:65536", "the port \"65536\" is not a number from 1 to 65535"},
      {"http://dash.lan:", "the port \"\" is not a number from 1 to 65535"},
      {"http://dash.lan:88x", "the port \"88x\" is not a number from 1 to 65535"},
      {"http://dash.lan/agents", "the address of the dashboard has no path, query or fragment"},
      {"http://dash.lan?x=1", "the address of the dashboard has no path, query or fragment"},
      {"http://dash.lan#top", "the address of the dashboard has no path, query or fragment"},
      {"http://user:pw@dash.lan", "user names and passwords are not part of the address"},
      {"http://::1:8896", "an IPv6 address must be written in brackets, as in http://[::1]:8896"},
      {"http://[::1", "an IPv6 address is missing its closing ]"},
      {"http://[dash.lan]:80", "\"dash.lan\" is not an IPv6 address"},
      {"http://[::1]8896", "only a port may follow an IPv6 address"},
      {"http://300.1.1.1", "\"300.1.1.1\" is not an IPv4 address"},
      {"http://10.1", "\"10.1\" is not an IPv4 address"},
      {"http://-dash.lan", "\"-dash.lan\" is not a host name"},
      {"http://dash..lan", "\"dash..lan\" is not a host name"},
      {"http://dash lan", "\"dash lan\" is not a host name"},
      {"http://dash.lan\r\nX: 1", "\"dash.lan\r\nX\" is not a host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_server_url(c.text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrix::agent
