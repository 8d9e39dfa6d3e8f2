/*
 * Checks the error texts from three sides: sampled numbers against their exact text, numbers
 * without text against the fallback and its printed line, and the total of texts in the table. The
 * samples sit mostly at group edges and beside gaps, where a shifted table would show.
 */
#include "storage/common/sa_error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct KnownText {
  int number;
  const char* text;
};

TEST(SaStrError, KnownNumbersHaveTheirTexts) {
  const KnownText cases[] = {
      {0, "成功"},
      {1, "Operation not permitted"},
      {2, "No such file"},
      {23, "File table overflow. The system-wide limit of  open  files"},
      {24, "Too many open files. The per-process limit of open files"},
      {34, "Math result not representable"},
      {35, "Resource deadlock would occur"},
      {38, "Invalid system call number"},
      {74, "Not a data message"},
      {110, "Connection timed out"},
      {116, "Stale file handle"},
      {125, "Operation Canceled"},
      {133, "Memory page has hardware error"},
      {300, "失败"},
      {306, "缓存文件不完整，部分块被回收"},
      {314, "服务未启动"},
      {320, "无可用节点"},
      {321, "获取节点列表失败"},
      {330, "认证失败"},
      {332, "用户已存在"},
      {340, "BTREE中ITEM不存在"},
      {342, "没有有效事务"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(sa_str_error(c.number), c.text) << c.number;
  }
}

TEST(SaStrError, UnknownNumbersPrintOneLine) {
  // Covers both null entries among the Linux numbers, both ends of the longer gaps, the first
  // number past the table, a far larger one and a negative.
  for (int number : {41, 58, 134, 299, 315, 319, 322, 329, 333, 339, 343, 100000, -1}) {
    EXPECT_EQ(sa_error_text(number), nullptr) << number;
    testing::internal::CaptureStdout();
    EXPECT_STREQ(sa_str_error(number), "unknown error number");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "unknown error number: " + std::to_string(number) + "\n");
  }
}

TEST(SaStrError, EveryNumberOfTheKnownRangesHasText) {
  int known = 0;
  // Adds one for each non-null text. The last group is 300 to 314 (15), 320 and 321 (2), 330 to
  // 332 (3) and 340 to 342 (3), so 23, and 155 in all.
  for (int n = 0; n <= 342; ++n) known += sa_error_text(n) != nullptr;
  // 0, 131 Linux numbers (1..133 without 41 and 58), 24 of the system's own.
  EXPECT_EQ(known, 1 + 131 + 23);
}

}  // namespace
