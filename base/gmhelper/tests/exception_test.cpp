/*
 * Checks that the exception classes reach the right handlers and that their texts are stored
 * within fixed limits. catch_site throws a copy of what it is given and names the handler that
 * caught it, so the tests can compare kinds as plain values.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/gmhelper/gm_exception.h"

namespace {

enum class CaughtBy { timeout, socket, general };

// The catch order that the socket members' callers use.
template <typename E>
CaughtBy catch_site(const E& thrown) {
  // The general handler must stand last: it also matches the other two kinds and would hide them.
  // The copy thrown has the static type E, so pass the exact class, not a reference to its base.
  try {
    throw thrown;
  } catch (const GMTimeOutException&) {
    return CaughtBy::timeout;
  } catch (const GMSocketException&) {
    return CaughtBy::socket;
  } catch (const GMGeneralException&) {
    return CaughtBy::general;
  }
}

}  // namespace

TEST(GMExceptions, EachKindReachesItsHandler) {
  EXPECT_EQ(catch_site(GMTimeOutException("Timeout Exception: recv Data Timeout")), CaughtBy::timeout);
  EXPECT_EQ(catch_site(GMSocketException("Udp Socket has closed by Remote")), CaughtBy::socket);
  EXPECT_EQ(catch_site(GMGeneralException("x")), CaughtBy::general);

  // A socket error is not a time-out; every kind is a general exception.
  try {
    try {
      throw GMSocketException("s");
    } catch (const GMTimeOutException&) {
      FAIL() << "socket exception caught as time-out";
    }
  } catch (const GMGeneralException& e) {
    EXPECT_STREQ(e.what(), "s");
  }
}

TEST(GMExceptions, FormattedTextAndLimits) {
  auto e = GMFormatException<GMSocketException>(
      "Socket Exception: Error occured while receiving Data. ErrCode:%d", 10054);
  EXPECT_STREQ(e.what(), "Socket Exception: Error occured while receiving Data. ErrCode:10054");
  GMSocketException copy = e;  // same class, same text
  EXPECT_EQ(catch_site(copy), CaughtBy::socket);
  EXPECT_STREQ(copy.what(), e.what());

  std::string long_text(2000, 'a');
  // Longer texts are cut, not refused: 2000 characters leave 1023 in a plain exception but 127 in
  // a formatted one. A null text becomes an empty one.
  EXPECT_EQ(std::string(GMGeneralException(long_text.c_str()).what()).size(), 1023u);
  EXPECT_EQ(std::string(GMFormatException<GMGeneralException>("%s", long_text.c_str()).what()).size(), 127u);
  EXPECT_STREQ(GMGeneralException(nullptr).what(), "");
}
