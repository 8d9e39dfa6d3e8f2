// Writer-made recordings for the feed's tests: the real ffmpeg-made media of
// tools/recwriter cut into a recording in a temporary directory, read back
// through LocalDirStorage.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "avcore/testing/temp_dir.h"
#include "recfeed/record_format.h"
#include "recfeed/recording_name.h"
#include "recfeed/local_storage.h"
#include "tools/recwriter/recording_writer.h"
#include "tools/recwriter/stream_writer.h"

namespace recfeed_test {

inline const recwriter::MediaSources& media() {
  static const recwriter::MediaSources loaded = [] {
    recwriter::MediaPaths paths = recwriter::media_paths_in(RECWRITER_MEDIA_DIR);
    recwriter::MediaSources m;
    std::string error;
    if (!recwriter::load_media(paths, m, error)) ADD_FAILURE() << error;
    return m;
  }();
  return loaded;
}

// A recording written into a fresh directory and a started storage over it.
struct WrittenFixture {
  explicit WrittenFixture(const recwriter::RecordingPlan& plan, unsigned workers = 4)
      : WrittenFixture(plan, media(), workers) {}
  // The same with media of the test's own.
  WrittenFixture(const recwriter::RecordingPlan& plan, const recwriter::MediaSources& sources,
                 unsigned workers = 4) {
    std::string error;
    if (!recwriter::write_recording(dir.path(), plan, sources, written, error)) {
      ADD_FAILURE() << error;
    }
    storage = std::make_unique<recfeed::LocalDirStorage>(dir.path(), workers);
    storage->start("");
  }
  avtest::TempDir dir;
  recwriter::WrittenRecording written;
  std::unique_ptr<recfeed::LocalDirStorage> storage;
};

inline recwriter::RecordingPlan small_plan(uint64_t seed = 3, int participants = 2,
                                           uint32_t duration_ms = 20000) {
  recwriter::RecordingPlan plan;
  plan.seed = seed;
  plan.participants = participants;
  plan.duration_ms = duration_ms;
  return plan;
}

// The records of a local data file (`file` under `root`), parsed straight
// from disk.
struct DiskRecord {
  uint64_t time;
  uint64_t offset;
  std::string file;
  std::string body;
  uint32_t message_id = 0;
};
inline std::vector<DiskRecord> disk_records(const std::string& root, const std::string& file) {
  std::string bytes = avtest::read_file(root + file);
  std::vector<DiskRecord> out;
  size_t at = 0;
  while (at + recfeed::kDataHeaderSize <= bytes.size()) {
    recfeed::DataRecordHeader h =
        recfeed::decode_data_header(reinterpret_cast<const uint8_t*>(bytes.data() + at));
    out.push_back({h.record_time, at, file, bytes.substr(at + recfeed::kDataHeaderSize, h.body_length),
                   h.message_id});
    at += recfeed::kDataHeaderSize + h.body_length;
  }
  EXPECT_EQ(at, bytes.size());
  return out;
}

// Every record of a written recording, file by file.
inline std::vector<DiskRecord> all_records(const std::string& root,
                                           const recwriter::WrittenRecording& written) {
  std::vector<DiskRecord> all;
  for (const auto& s : written.streams) {
    for (uint32_t id = 1; id <= s.files; ++id) {
      auto records = disk_records(root, recfeed::make_data_file_name(written.directory, s.key.user_id,
                                                                     s.key.media_type,
                                                                     s.key.resource_id, id));
      all.insert(all.end(), records.begin(), records.end());
    }
  }
  return all;
}

}  // namespace recfeed_test
