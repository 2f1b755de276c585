#include "devices/usbipd_version.hpp"

#include <gtest/gtest.h>

namespace tavrix::devices {
namespace {

TEST(UsbipdVersion, TheNumbersBeforeAnyBuildMetadata) {
  const struct {
    const char* printed;
    UsbipdVersion version;
  } cases[] = {
      {"4.3.0+42.Branch.master.Sha.0123abc\r\n", {4, 3, 0}},  // as usbipd-win 4 prints it, from Windows
      {"4.3.0", {4, 3, 0}},
      {"3.2.0-rc.1", {3, 2, 0}},
      {"v4.1", {4, 1, 0}},
      {"usbipd-win 4.0.0", {4, 0, 0}},
      {"10.0.19041.1", {10, 0, 19041}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    const auto version = parse_usbipd_version(c.printed);
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_EQ(*version, c.version);
  }
  EXPECT_EQ(version_text({4, 3, 0}), "4.3.0");
}

TEST(UsbipdVersion, OnlyVersionFourOnSaysWhatWslAttached) {
  EXPECT_LT(*parse_usbipd_version("3.2.0"), kUsbipdWithWslAttached);
  EXPECT_GE(*parse_usbipd_version("4.0.0"), kUsbipdWithWslAttached);
  EXPECT_GE(*parse_usbipd_version("5.0"), kUsbipdWithWslAttached);
}

TEST(UsbipdVersion, TextWithoutAVersionSaysWhatItWas) {
  const struct {
    std::string printed;
    std::string error;
  } cases[] = {
      {"", R"(no version in "")"},
      {"4", R"(no version in "4")"},
      {"4.x.0", R"(no version in "4.x.0")"},
      {"9999999999.1.0", R"(no version in "9999999999.1.0")"},
      {"usbipd\x1b[2J\nsecond line", R"(no version in "usbipd\x1b[2J…")"},
      {std::string(300, 'a'), "no version in \"" + std::string(100, 'a') + "…\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    const auto version = parse_usbipd_version(c.printed);
    ASSERT_FALSE(version.has_value());
    EXPECT_EQ(version.error(), c.error);
  }
}

}  // namespace
}  // namespace tavrix::devices
