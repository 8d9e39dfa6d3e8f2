// StreamWriter: writes one stream directory of a recording, "%d_%d_%d"
// with its data files "N.data" (records: 32-byte header and body) and their
// index files "N.idx" (32-byte index records). A new file pair starts when
// the data file has grown past a size, at a point the caller allows.
//
// Not thread-safe; one writer per stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "recfeed/record_format.h"
#include "recfeed/recording_name.h"

namespace recwriter {

struct IndexFlags {
  bool indexed = true;  // write an index record for this data record
  bool key_point = false;
  bool first = false;
  bool end = false;
};

class StreamWriter {
 public:
  // `recording_dir` is the local directory of the recording; files are
  // rotated once a data file reaches `max_data_bytes` (0: never).
  StreamWriter(std::string recording_dir, recfeed::StreamKey key, uint64_t max_data_bytes,
               uint32_t first_file_id = 1, std::string index_extension = "idx");
  ~StreamWriter();
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Appends a record (header.body_length is set from `length`, which must
  // not exceed the body limit). False with `error` on an I/O failure.
  bool append(recfeed::DataRecordHeader header, const uint8_t* body, size_t length,
              const IndexFlags& flags, std::string& error);
  // Adds an index record as given, pointing into the current data file.
  bool add_index(const recfeed::IndexRecord& record, std::string& error);
  // Starts a new file pair when the current data file is full.
  bool maybe_rotate(std::string& error);
  // Starts a new file pair now.
  bool rotate(std::string& error);
  bool close(std::string& error);

  const recfeed::StreamKey& key() const { return key_; }
  uint32_t file_id() const { return file_id_; }
  uint64_t data_offset() const { return data_offset_; }
  uint64_t records() const { return records_; }
  const std::string& directory() const { return dir_; }

 private:
  bool open_files(std::string& error);
  bool close_files(std::string& error);

  std::string dir_;
  recfeed::StreamKey key_;
  uint64_t max_data_bytes_;
  uint32_t file_id_;
  std::string index_extension_;
  FILE* data_ = nullptr;
  FILE* index_ = nullptr;
  uint64_t data_offset_ = 0;
  uint64_t records_ = 0;
};

// Creates every missing directory of `path` (mode 0755).
bool make_dirs(const std::string& path, std::string& error);

}  // namespace recwriter
