#include "common/client_id.h"
#include "common/text.h"

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

TEST(ClientId, ThirtyTwoHexDigitsThatSortByTheMillisecondMade) {
  const system_clock::time_point at(milliseconds(1'765'000'000'123));
  const std::string first = mek::new_client_id(at);
  EXPECT_TRUE(mek::is_lower_hex(first, 32)) << first;
  EXPECT_EQ(first.substr(0, 12), "019af232b27b") << "the milliseconds, in 48 bits";
  EXPECT_NE(mek::new_client_id(at), first) << "the rest is random";
  EXPECT_LT(first, mek::new_client_id(at + milliseconds(1)));
  EXPECT_LT(mek::new_client_id(at + milliseconds(1)), mek::new_client_id(at + std::chrono::hours(24 * 365)));
}

} // namespace
