#include "corekit/process/process_info.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;  // 1970-01-01 in 100-ns units since 1601
constexpr uint64_t kFileTimePerSecond = 10000000ull;

// Seconds since 1970 at boot, from the "btime" line of /proc/stat; 0 when
// unreadable.
uint64_t read_boot_time() {
  FILE* file = std::fopen("/proc/stat", "re");
  if (!file) return 0;
  char line[256];
  uint64_t boot = 0;
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, "btime ", 6) == 0) {
      boot = std::strtoull(line + 6, nullptr, 10);
      break;
    }
  }
  std::fclose(file);
  return boot;
}

uint64_t boot_time() {
  static const uint64_t boot = read_boot_time();
  return boot;
}

// The start of process `pid` in clock ticks since boot (field 22 of its
// stat file); false when the process does not exist or the file is not as
// expected. The command name in field 2 may hold any character, so fields
// are counted from its closing parenthesis.
bool read_start_ticks(uint64_t pid, uint64_t& ticks) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%llu/stat", (unsigned long long)pid);
  FILE* file = std::fopen(path, "re");
  if (!file) return false;
  char text[1024];
  size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[length] = '\0';
  const char* field = std::strrchr(text, ')');
  if (!field) return false;
  // After ") " come field 3 (state) to field 22 (starttime).
  for (int number = 2; number < 22; ++number) {
    field = std::strchr(field + 1, ' ');
    if (!field) return false;
  }
  char* end = nullptr;
  ticks = std::strtoull(field + 1, &end, 10);
  return end != field + 1;
}

bool read_create_time(uint64_t pid, uint64_t& create_time) {
  uint64_t ticks = 0;
  if (!read_start_ticks(pid, ticks)) return false;
  static const uint64_t ticks_per_second = uint64_t(sysconf(_SC_CLK_TCK));
  create_time = kUnixEpochAsFileTime + boot_time() * kFileTimePerSecond +
                ticks / ticks_per_second * kFileTimePerSecond +
                ticks % ticks_per_second * kFileTimePerSecond / ticks_per_second;
  return true;
}

}  // namespace

void XProcessInfo::clear() {
  pid = 0;
  create_time = 0;
}

XProcessAllInfo::XProcessAllInfo() = default;
XProcessAllInfo::XProcessAllInfo(const XProcessAllInfo& other) = default;
XProcessAllInfo::~XProcessAllInfo() = default;
XProcessAllInfo& XProcessAllInfo::operator=(const XProcessAllInfo& other) = default;

void XProcessAllInfo::clear() { processes.clear(); }

void get_process_info(XProcessInfo& info) {
  info.pid = uint64_t(getpid());
  if (!read_create_time(info.pid, info.create_time)) info.create_time = 0;
}

XProcessAllInfo* new_all_process_info() { return new (std::nothrow) XProcessAllInfo; }

void release_all_process_info(const XProcessAllInfo* table) { delete table; }

void get_all_process_info(XProcessAllInfo* table) {
  if (!table) return;
  table->clear();
  DIR* dir = opendir("/proc");
  if (!dir) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    unsigned long long pid = std::strtoull(entry->d_name, &end, 10);
    if (pid == 0 || *end != '\0' || entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    uint64_t create_time = 0;
    if (read_create_time(pid, create_time)) table->processes[pid] = create_time;
  }
  closedir(dir);
}

bool exist_process(const XProcessInfo& info, XProcessAllInfo* table) {
  if (table) {
    auto found = table->processes.find(info.pid);
    return found != table->processes.end() && found->second == info.create_time;
  }
  uint64_t create_time = 0;
  return info.pid != 0 && read_create_time(info.pid, create_time) && create_time == info.create_time;
}
