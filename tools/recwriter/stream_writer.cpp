/*
 * Appends records to one stream's data file and writes matching index records beside it. Files are
 * created by the first write, not by the constructor, so an unused writer leaves nothing on disk.
 * data_offset_ ties the two files together: it is the place in the current data file where the
 * next record starts. Rotation closes the pair and raises the number, leaving the opening to the
 * next write.
 */
#include "tools/recwriter/stream_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace recwriter {

// Takes each prefix that ends before a slash, then the whole path: "/a/b" gives "/a", then "/a/b".
// Starting at 1 skips a leading slash, which would otherwise give an empty name.
bool make_dirs(const std::string& path, std::string& error) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "mkdir " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

StreamWriter::StreamWriter(std::string recording_dir, recfeed::StreamKey key,
                           uint64_t max_data_bytes, uint32_t first_file_id,
                           std::string index_extension)
    : dir_(std::move(recording_dir) + "/" + recfeed::make_stream_dir_name(key)),
      key_(key),
      max_data_bytes_(max_data_bytes),
      file_id_(first_file_id),
      index_extension_(std::move(index_extension)) {}

// A failure here has nowhere to go; a caller who needs to know must call close() first.
StreamWriter::~StreamWriter() {
  std::string ignored;
  close_files(ignored);
}

bool StreamWriter::open_files(std::string& error) {
  if (data_ != nullptr) return true;
  if (!make_dirs(dir_, error)) return false;
  std::string base = dir_ + "/" + std::to_string(file_id_);
  data_ = std::fopen((base + ".data").c_str(), "wb");
  index_ = std::fopen((base + "." + index_extension_).c_str(), "wb");
  if (data_ == nullptr || index_ == nullptr) {
    error = "cannot create " + base + ": " + std::strerror(errno);
    return false;
  }
  // Index offsets count from the start of their own data file.
  data_offset_ = 0;
  return true;
}

// Buffered bytes may reach the disk only in fclose, so a full disk can first show up here.
bool StreamWriter::close_files(std::string& error) {
  bool ok = true;
  if (data_ != nullptr && std::fclose(data_) != 0) ok = false;
  if (index_ != nullptr && std::fclose(index_) != 0) ok = false;
  data_ = nullptr;
  index_ = nullptr;
  if (!ok) error = "cannot write " + dir_ + ": " + std::strerror(errno);
  return ok;
}

bool StreamWriter::append(recfeed::DataRecordHeader header, const uint8_t* body, size_t length,
                          const IndexFlags& flags, std::string& error) {
  // Checked before opening, so a refused record creates no files.
  if (length > recfeed::kMaxBodyLength) {
    error = "record body too long";
    return false;
  }
  if (!open_files(error)) return false;
  header.body_length = static_cast<uint32_t>(length);
  uint8_t head[recfeed::kDataHeaderSize];
  recfeed::encode_data_header(header, head);
  if (std::fwrite(head, 1, sizeof head, data_) != sizeof head ||
      (length != 0 && std::fwrite(body, 1, length, data_) != length)) {
    error = "cannot write " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  if (flags.indexed) {
    recfeed::IndexRecord r;
    r.record_time = header.record_time;
    // Still the start of this record, since the offset advances only below. With a 32-byte header
    // and 100-byte bodies, the first two records get offsets 0 and 132.
    r.offset = data_offset_;
    r.extra = recfeed::kDataHeaderSize + length;
    r.first = flags.first ? 1 : 0;
    r.key_point = flags.key_point ? 1 : 0;
    r.end = flags.end ? 1 : 0;
    r.message_id = static_cast<uint16_t>(header.message_id);
    if (!add_index(r, error)) return false;
  }
  data_offset_ += recfeed::kDataHeaderSize + length;
  ++records_;
  return true;
}

bool StreamWriter::add_index(const recfeed::IndexRecord& record, std::string& error) {
  if (!open_files(error)) return false;
  uint8_t bytes[recfeed::kIndexRecordSize];
  recfeed::encode_index_record(record, bytes);
  if (std::fwrite(bytes, 1, sizeof bytes, index_) != sizeof bytes) {
    error = "cannot write index of " + dir_;
    return false;
  }
  return true;
}

bool StreamWriter::maybe_rotate(std::string& error) {
  // Tested between records, so a file may exceed the limit by part of its last record.
  if (max_data_bytes_ == 0 || data_ == nullptr || data_offset_ < max_data_bytes_) return true;
  return rotate(error);
}

bool StreamWriter::rotate(std::string& error) {
  if (!close_files(error)) return false;
  // Opening with "wb" under the old number would empty the finished pair.
  ++file_id_;  // the next record opens the new pair
  return true;
}

bool StreamWriter::close(std::string& error) { return close_files(error); }

}  // namespace recwriter
