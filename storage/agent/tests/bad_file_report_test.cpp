// Bad-file reports: which report file is current, how its lines parse, and
// the report id that tells a reader a newer report arrived.
#include "storage/agent/engine/bad_file_report.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "storage/agent/tests/agent_fixture.h"

namespace {

// Writes `text` as report `name` with last-write time `seconds`.
void put_report(const std::string& dir, const std::string& name, const std::string& text, time_t seconds) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

struct Parsed {
  int32_t result;
  int32_t total;
  std::string name;
  uint64_t size;
  std::vector<std::pair<int, int>> slices;
};

Parsed read_record(BadFileReport& report, int32_t& id, int32_t index) {
  Parsed p{};
  BadFile* record = nullptr;
  p.result = report.get(&id, index, &p.total, &record);
  if (record != nullptr) {
    p.name = record->name;
    p.size = record->file_size;
    for (uint32_t i = 0; i < record->slice_count; ++i) p.slices.push_back({record->slices[i].slice_index, record->slices[i].disk});
  }
  BadFileReport::release(record);
  return p;
}

TEST(BadFileReport, FixtureTable) {
  struct Case {
    const char* name;
    std::string text;          // empty: no report file at all
    int32_t total;             // records served
    int32_t id_after;          // 1 after a complete load, 0 when it stopped
    std::vector<std::pair<int, int>> first_slices;
  };
  const Case cases[] = {
      {"missing file", "", 0, 0, {}},
      {"complete", "\"/rec/a.dat/\" 4096 1024 0:1 3::2\n\"/rec/b.dat\" 10 5 \n", 2, 1, {{0, 1}, {3, 2}}},
      {"blank line stops the load", "\"/a\" 10 5 1:1\n\n\"/b\" 10 5 1:1\n", 1, 0, {{1, 1}}},
      {"text without a colon keeps the pairs before it", "\"/a\" 10 5 1:1 junk\n", 1, 1, {{1, 1}}},
      {"negative disk but in the last pair", "\"/a\" 10 5 1:-1 2:3\n", 1, 1, {{1, -1}, {2, 3}}},
      {"negative last disk stops", "\"/a\" 10 5 1:-1\n", 0, 0, {}},
      {"file size 0 stops", "\"/a\" 0 5 1:1\n", 0, 0, {}},
      {"no closing quote stops", "\"/a 10 5 1:1\n", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_test::TempDir dir;
    if (!c.text.empty()) put_report(dir.path(), "r.br", c.text, 1000);
    BadFileReport report(dir.path());
    int32_t id = 0;
    const Parsed p = read_record(report, id, 0);
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(id, c.id_after);
    if (c.total == 0) {
      EXPECT_EQ(p.result, 2);
      continue;
    }
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.slices, c.first_slices);
  }
}

TEST(BadFileReport, NewerFileReplacesTheOldOne) {
  agent_test::TempDir dir;
  put_report(dir.path(), "old.br", "\"/rec/a.dat/\" 4096 1024 0:1\n", 1000);
  BadFileReport report(dir.path());
  int32_t id = 0;
  Parsed p = read_record(report, id, 0);
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.name, "/rec/a.dat");
  EXPECT_EQ(p.size, 4096u);
  EXPECT_EQ(id, 1);
  EXPECT_STREQ(report.name(1), (dir.path() + "/old.br").c_str());
  // A newer report arrives: the old id is refused and the old file goes.
  put_report(dir.path(), "new.br", "\"/rec/z.dat\" 7 1 5:6\n\"/rec/y.dat\" 8 1 \n", 2000);
  int32_t stale = 1;
  EXPECT_EQ(read_record(report, stale, 0).result, 9);
  EXPECT_FALSE(exists(dir.path() + "/old.br"));
  EXPECT_EQ(report.name(1), nullptr);
  id = 0;
  p = read_record(report, id, 1);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(p.total, 2);
  EXPECT_EQ(p.name, "/rec/y.dat");
  // Repair done: the file is deleted, the id stays and serves no record.
  EXPECT_EQ(report.repair_finished(1), 9);
  EXPECT_EQ(report.repair_finished(2), 0);
  EXPECT_FALSE(exists(dir.path() + "/new.br"));
  EXPECT_EQ(read_record(report, id, 0).result, 2);
}

// The service replaces its report by writing a new file and deleting the
// old one; both may carry the same time.
TEST(BadFileReport, AReportWithTheSameTimeReplacesOneThatIsGone) {
  agent_test::TempDir dir;
  put_report(dir.path(), "first.br", "\"/a\" 10 5 1:1\n", 1000);
  BadFileReport report(dir.path());
  int32_t id = 0;
  ASSERT_EQ(read_record(report, id, 0).name, "/a");
  ASSERT_EQ(unlink((dir.path() + "/first.br").c_str()), 0);
  put_report(dir.path(), "second.br", "\"/b\" 10 5 1:1\n", 1000);
  int32_t stale = id;
  EXPECT_EQ(read_record(report, stale, 0).result, 9);
  id = 0;
  EXPECT_EQ(read_record(report, id, 0).name, "/b");
  EXPECT_STREQ(report.name(id), (dir.path() + "/second.br").c_str());
  // A same-time file beside a current report that still exists is older news.
  put_report(dir.path(), "third.br", "\"/c\" 10 5 1:1\n", 1000);
  EXPECT_EQ(read_record(report, id, 0).name, "/b");
}

}  // namespace
