/*
 * Runs split_service_path over a table of paths, checking whether each is accepted and, if so,
 * which parts it yields.
 */
#include "tools/storage-service/path_guard.h"

#include <gtest/gtest.h>

namespace {

TEST(PathGuard, SplitsAndRefuses) {
  struct Case {
    std::string path;
    bool ok;
    std::vector<std::string> parts;
  } cases[] = {
      {"", true, {}},
      {"/", true, {}},
      {"C:\\rec\\a.dat", true, {"rec", "a.dat"}},
      {"/rec//./a", true, {"rec", "a"}},
      {"d:/x", true, {"x"}},
      {"/etc/passwd", true, {"etc", "passwd"}},  // names a place under the root
      {"..", false, {}},
      {"a/../b", false, {}},
      {"a\\..\\b", false, {}},
      {"/.sa-attr.f", false, {}},
      {std::string("a\0b", 3), false, {}},
      {"...", true, {"..."}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> parts;
    EXPECT_EQ(split_service_path(c.path, parts), c.ok) << c.path;
    // For refused paths only the return value is checked; their empty part lists say nothing about
    // what `parts` holds afterwards.
    if (c.ok) {
      EXPECT_EQ(parts, c.parts) << c.path;
    }
  }
}

}  // namespace
