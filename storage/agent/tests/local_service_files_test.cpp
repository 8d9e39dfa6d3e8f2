// What the agent reads from the local storage service besides its replies,
// end to end against our service in this process: the monitor block the
// monitor client maps, and the bad-file report files the repair exports
// read.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "storage/agent/block_agent_api.h"
#include "storage/agent/engine/monitor_clt.h"
#include "storage/agent/tests/agent_fixture.h"

namespace {

using agent_test::Service;
using agent_test::TempDir;

// The program's runtime directory (the one configure() picks when another
// test ran first). The agent settings are left alone: an agent of an
// earlier test may still be reading them.
void use_runtime_dir() {
  static TempDir runtime;  // removed when the program ends
  if (getenv("REPLAYER_RUNTIME_DIR") == nullptr) setenv("REPLAYER_RUNTIME_DIR", runtime.path().c_str(), 1);
}

TEST(MonitorClt, MapsTheBlockTheServicePublishes) {
  use_runtime_dir();
  Service service;
  MonitorClt monitor;
  ASSERT_TRUE(monitor.start());
  ASSERT_TRUE(monitor.mapped());
  AddrRecord key;
  std::memcpy(&key, monitor.data(), sizeof(key));
  EXPECT_EQ(key, service.address());  // the service's key address, behind the head
  EXPECT_TRUE(monitor.get_ipport());  // mapped once; a second call keeps it
  const uint8_t* data = monitor.data();
  EXPECT_TRUE(monitor.get_ipport());
  EXPECT_EQ(monitor.data(), data);
  monitor.stop();
  EXPECT_FALSE(monitor.mapped());
  EXPECT_EQ(monitor.data(), nullptr);
  monitor.stop();  // not running: nothing to do
}

TEST(MonitorClt, WithoutTheBlockStartSucceedsUnmappedAndMapsOnceTheServiceIsUp) {
  use_runtime_dir();
  MonitorClt monitor;
  {
    ServiceOptions options;
    options.monitor_block = false;
    Service quiet(options);
    ASSERT_TRUE(monitor.start());  // the block's absence is normal
    EXPECT_FALSE(monitor.mapped());
    EXPECT_FALSE(monitor.get_ipport());
  }
  Service service;
  EXPECT_TRUE(monitor.get_ipport());
  ASSERT_TRUE(monitor.mapped());
  AddrRecord key;
  std::memcpy(&key, monitor.data(), sizeof(key));
  EXPECT_EQ(key, service.address());
  monitor.stop();
}

TEST(MonitorClt, TheMappingOutlivesTheServiceThatPublishedIt) {
  use_runtime_dir();
  MonitorClt monitor;
  {
    Service service;
    ASSERT_TRUE(monitor.start());
    ASSERT_TRUE(monitor.mapped());
  }
  // The service removed its block's name; our view stays readable.
  EXPECT_NE(monitor.data(), nullptr);
  AddrRecord key;
  std::memcpy(&key, monitor.data(), sizeof(key));
  monitor.stop();
  EXPECT_FALSE(monitor.mapped());
}

// Reports through the exports: the exports read the folder under
// $REPLAYER_SS_BASE as it is at their first call, so every test of this
// program that uses them shares one base.
const std::string& report_base() {
  static TempDir base;  // removed when the program ends
  setenv("REPLAYER_SS_BASE", base.path().c_str(), 1);
  return base.path();
}

std::vector<std::string> reports_in(const std::string& folder) {
  std::vector<std::string> out;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".br") == 0) out.push_back(folder + "/" + name);
  }
  closedir(dir);
  return out;
}

// A service whose data root holds `files` (path, size) and that reports
// `damaged` of them.
std::unique_ptr<StorageService> start_damaged(const TempDir& root, const std::vector<std::pair<std::string, size_t>>& files,
                                              const std::vector<std::string>& damaged) {
  for (const auto& [path, size] : files) {
    const std::string full = root.path() + "/data" + path;
    const std::string dir = full.substr(0, full.rfind('/'));
    (void)!system(("mkdir -p '" + dir + "'").c_str());
    std::ofstream(full) << std::string(size, 'd');
  }
  ServiceOptions options;
  options.data_dir = root.path() + "/data";
  options.ss_base = report_base();
  options.readiness_events = false;
  options.monitor_block = false;
  options.faults.damaged_files = damaged;
  plat::Error error;
  auto service = StorageService::start(options, error);
  EXPECT_NE(service, nullptr) << error.message;
  return service;
}

struct Record {
  std::string name;
  uint64_t size;
  int32_t slice_size;
  std::vector<std::pair<int32_t, int32_t>> slices;
  bool operator==(const Record&) const = default;
};

// Reads every record of the current report with the exports; `id` gets
// the report id.
std::vector<Record> read_report(int32_t& id) {
  std::vector<Record> out;
  id = 0;
  int32_t total = -1;
  BadFile* record = nullptr;
  int32_t result = get_bad_file_report(&id, 0, &total, &record);
  for (int32_t i = 0; result == 0; ++i) {
    Record r{record->name, record->file_size, record->slice_size, {}};
    for (uint32_t s = 0; s < record->slice_count; ++s) r.slices.push_back({record->slices[s].slice_index, record->slices[s].disk});
    out.push_back(r);
    release_bad_file_report(record);
    record = nullptr;
    result = get_bad_file_report(&id, i + 1, &total, &record);
  }
  EXPECT_EQ(result, 2);  // past the last record
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(total, static_cast<int32_t>(out.size()));
  return out;
}

TEST(BadFileReportExports, ReadRepairAndReplaceTheServicesReport) {
  const std::string folder = report_base() + "/ss_root/badfilereport";
  TempDir root;
  auto service = start_damaged(root, {{"/a.bin", 1572864}, {"/sub/b.bin", 10}, {"/fine.bin", 5}}, {"/sub/b.bin", "/a.bin"});
  ASSERT_NE(service, nullptr);
  const auto written = reports_in(folder);
  ASSERT_EQ(written.size(), 1u);

  int32_t id = 0;
  const std::vector<Record> expected = {{"/a.bin", 1572864, 1048576, {{0, 0}, {1, 0}}}, {"/sub/b.bin", 10, 1048576, {{0, 0}}}};
  EXPECT_EQ(read_report(id), expected);
  ASSERT_NE(id, 0);
  ASSERT_NE(get_bad_file_report_name(id), nullptr);
  EXPECT_EQ(std::string(get_bad_file_report_name(id)), written[0]);
  EXPECT_EQ(get_bad_file_report_name(id + 1), nullptr);
  release_bad_file_report(nullptr);  // ignored

  // A stale id is refused everywhere and leaves the report in place.
  int32_t stale = id + 7, total = 0;
  BadFile* record = nullptr;
  EXPECT_EQ(get_bad_file_report(&stale, 0, &total, &record), 9);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(repair_bad_file_finished(id + 7), 9);
  EXPECT_EQ(reports_in(folder).size(), 1u);

  // The repair deletes the report; nothing is left to read.
  EXPECT_EQ(repair_bad_file_finished(id), 0);
  EXPECT_TRUE(reports_in(folder).empty());
  int32_t same = id;
  EXPECT_EQ(get_bad_file_report(&same, 0, &total, &record), 2);
  EXPECT_EQ(total, 0);
  service.reset();

  // A newer service's report replaces it, even within one clock tick of
  // the old one: the old id is refused, a fresh read sees the new records.
  TempDir again;
  service = start_damaged(again, {{"/c.bin", 3 * 1048576}}, {"/c.bin"});
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(get_bad_file_report(&same, 0, &total, &record), 9);
  int32_t newer = 0;
  const std::vector<Record> replaced = {{"/c.bin", 3 * 1048576, 1048576, {{0, 0}, {1, 0}, {2, 0}}}};
  EXPECT_EQ(read_report(newer), replaced);
  EXPECT_GT(newer, id);
  EXPECT_EQ(repair_bad_file_finished(newer), 0);
}

}  // namespace
