#include "platform/console.hpp"
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace tavrix::platform {
namespace {

TEST(StripAnsi, RemovesControlSequencesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\x1b[1mx\x1b[0m", "x"},
      {"\x1b[32m\x1b[1mOK:\x1b[0m done", "OK: done"},
      {"a\x1b[12", "a"},                      // unterminated: dropped to the end
      {"a\x1b[", "a"},
      {"a\x1b" "b", "a\x1b" "b"},             // ESC not followed by '[' survives
      {"a\x1b", "a\x1b"},
      {"\x1b\x1b[2Jz", "\x1bz"},              // the second ESC starts the sequence
      {"\x1b[38;5;196mred\x1b[0m", "red"},
      {"caf\xc3\xa9 \x1b[2m\xe2\x86\x92\x1b[0m", "caf\xc3\xa9 \xe2\x86\x92"},
      {"\x1b[\xc3\xa9m!", "!"},               // non-letters, multibyte included, are part of the sequence
      // Control strings: a window title, a hyperlink, a clipboard write.
      {"a\x1b]0;owned\a" "b", "ab"},
      {"\x1b]8;;http://x/\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"x\x1b]52;c;cm0gLXJmIH4=\x07y", "xy"},
      {"a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},       // DCS
      {"a\x1b_app\x1b\\b\x1b^pm\a" "c\x1bXs\a" "d", "abcd"},
      {"a\x1b]0;never ends", "a"},           // unterminated: dropped to the end
      {"a\x1b]0;t\x1b[1mb", "ab"},           // an ESC ends it and starts what follows
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(strip_ansi(input), expected) << testing::PrintToString(input);
  }
}

TEST(EscapeControls, OutsideTextStaysOnOneVisibleLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"usbipd: error: Unrecognized command 'x'.", "usbipd: error: Unrecognized command 'x'."},
      {"USB\\VID_2E8A&PID_0003\\E660", "USB\\VID_2E8A&PID_0003\\E660"},  // backslashes are ordinary
      {"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x94\x8c", "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x94\x8c"},
      {"2-4\nOK: forged", "2-4\\nOK: forged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"\xc2\x9b" "31m \xc2\x9d" "0;t \xc2\x85", "\\u009b31m \\u009d0;t \\u0085"},  // C1 controls
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                                         // U+00A0 is text
      {"bad \x9b" "31m \xff \xc3", "bad \\x9b31m \\xff \\xc3"},                // not UTF-8
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(escape_controls(input), expected) << testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace tavrix::platform
