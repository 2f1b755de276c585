#include "platform/hmac.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tavrix::platform {
namespace {

// RFC 4231's vectors for HMAC-SHA256 (cases 1, 2 and 6: a short key, a key
// shorter than the output, a key longer than SHA-256's block), and empty
// texts, which may have no address at all.
TEST(HmacSha256, MatchesTheRfcVectors) {
  const struct {
    std::string key;
    std::string message;
    std::string hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto hex = hmac_sha256_hex(c.key, c.message);
    ASSERT_TRUE(hex) << hex.error();
    EXPECT_EQ(*hex, c.hex);
  }
}

}  // namespace
}  // namespace tavrix::platform
