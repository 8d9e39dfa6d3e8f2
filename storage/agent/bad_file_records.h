// The records of a bad-file report that the exports hand out (interface
// records, natural alignment): one damaged file and its missing slices.
// Freed only by release_bad_file_report.
#pragma once

#include <cstddef>
#include <cstdint>

struct MissSlice {
  int32_t slice_index;
  int32_t disk;
};
static_assert(sizeof(MissSlice) == 8);

struct BadFile {
  char name[512];
  uint64_t file_size;
  int32_t slice_size;
  uint32_t slice_count;
  MissSlice* slices;
};
static_assert(sizeof(BadFile) == 536 && offsetof(BadFile, file_size) == 512 && offsetof(BadFile, slice_size) == 520 &&
              offsetof(BadFile, slice_count) == 524 && offsetof(BadFile, slices) == 528);

