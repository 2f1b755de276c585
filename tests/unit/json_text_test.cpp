// The program's own JSON writer must give exactly the bytes of the JSON
// library's writer, which every document and answer was written with before.
#include "devices/catalogue.hpp"
#include "platform/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tavrix::platform {
namespace {

using Json = nlohmann::json;

std::string library_text(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

TEST(JsonText, WritesWhatTheLibraryWrites) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const Json values[] = {
      nullptr,
      true,
      false,
      0,
      -42,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      1.5,
      -0.0,
      1e300,
      std::nan(""),
      "",
      controls,
      "quote \" backslash \\ slash / del \x7f",
      "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x94\x8c",
      std::string("bad \xff utf-8 \xc3"),
      Json::object(),
      Json::array(),
      Json::parse(R"({"b":[[],{},[[]],{"x":{}}],"a":{"k\"ey\n":null,"":[1,2.25,"s"]}})"),
      Json::array({Json::array({Json::array({Json::object({{"deep", Json::array({1})}})})})}),
      devices::assemble_inventory(true, {}, {}),
  };
  for (const Json& value : values) {
    for (int indent : {-1, 0, 2, 4}) {
      SCOPED_TRACE(library_text(value, -1).substr(0, 120) + " indent " + std::to_string(indent));
      EXPECT_EQ(json_text(value, indent), library_text(value, indent));
    }
  }
}

}  // namespace
}  // namespace tavrix::platform
