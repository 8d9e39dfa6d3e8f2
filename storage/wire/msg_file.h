// Messages that work on the service's namespace: directories (codes 1 to 8)
// and files (9 to 16, 21 to 34).
//
// Every class is a CmdHead with its fields behind the header in wire order.
// Classes named ...Cmd serve a request and its response with one layout: the
// caller passes the request code (the default) or the response code. Result
// fields hold 300 until the service fills them (DirDelCmd: 0). Strings are
// at most 259 bytes. A message object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/wire/cmd_codes.h"
#include "storage/wire/cmd_head.h"
#include "storage/wire/wire_fields.h"
#include "storage/wire/wire_records.h"

class DirCreateCmd : public FieldMessage<DirCreateCmd> {
 public:
  explicit DirCreateCmd(uint32_t code = SA_CREATE_DIR_REQ) { cmd_type = code; }
  uint32_t result = 300;
  std::string path;
  template <class F> void fields(F& f) { f(result); f(path); }
};

class DirDelCmd : public FieldMessage<DirDelCmd> {
 public:
  explicit DirDelCmd(uint32_t code = SA_DEL_DIR_REQ) { cmd_type = code; }
  uint32_t result = 0;
  std::string path;
  uint8_t delete_flag = 0;  // 0 asyn_del_dir, 1 asyn_del_dir2
  template <class F> void fields(F& f) { f(result); f(path); f(delete_flag); }
};

class DirGetContentReq : public FieldMessage<DirGetContentReq> {
 public:
  DirGetContentReq() { cmd_type = SA_LIST_DIR_REQ; }
  std::string path;
  std::string resume_dir;   // empty in the first request of a listing
  std::string resume_file;
  template <class F> void fields(F& f) { f(path); f(resume_dir); f(resume_file); }
};

struct DirEntry {
  static constexpr uint32_t kMinWireSize = 4 + 8;
  std::string name;
  uint64_t value = 0;
  template <class F> void fields(F& f) { f(name); f(value); }
};

struct FileEntry {
  static constexpr uint32_t kMinWireSize = 4 + 3 * 8 + 16;
  std::string name;
  uint64_t value1 = 0;
  uint64_t value2 = 0;
  uint64_t value3 = 0;
  InlineAttr inline_attr = {};
  template <class F> void fields(F& f) { f(name); f(value1); f(value2); f(value3); f(inline_attr); }
};

// A listing in one or more parts: the service writes as many entries as fit
// its buffer (the two counts always match what was written) and clears
// `complete` when more remain.
class DirGetContentResp : public CmdHead {
 public:
  DirGetContentResp() { cmd_type = SA_LIST_DIR_RESP; }
  uint32_t result = 300;
  uint8_t complete = 1;
  std::string path;
  std::vector<DirEntry> dirs;
  std::vector<FileEntry> files;

  // After serialize: how many entries of each list went into the message.
  uint32_t dirs_written = 0;
  uint32_t files_written = 0;

 protected:
  void write_fields(XS_Buffer& writer) override;
  void read_fields(XS_Buffer& reader) override;
};

class DirGetStatisticReq : public FieldMessage<DirGetStatisticReq> {
 public:
  DirGetStatisticReq() { cmd_type = SA_GET_DIR_STATISTIC_REQ; }
  std::string path;
  template <class F> void fields(F& f) { f(path); }
};

struct DirStatistic {
  static constexpr uint32_t kMinWireSize = 24;
  uint64_t value0 = 0;
  uint64_t value1 = 0;
  uint32_t value2 = 0;
  uint32_t value3 = 0;
  template <class F> void fields(F& f) { f(value0); f(value1); f(value2); f(value3); }
};

class DirGetStatisticResp : public FieldMessage<DirGetStatisticResp> {
 public:
  DirGetStatisticResp() { cmd_type = SA_GET_DIR_STATISTIC_RESP; }
  uint32_t result = 300;
  std::string path;
  DirStatistic statistic;
  template <class F> void fields(F& f) { f(result); f(path); f(statistic); }
};

class FileCreateCmd : public FieldMessage<FileCreateCmd> {
 public:
  explicit FileCreateCmd(uint32_t code = SA_CREATE_FILE_REQ) { cmd_type = code; }
  uint32_t result = 300;
  std::string path;
  uint64_t file_length = 0;
  uint8_t create_kind = 0;  // 0 asyn_create_file, 1 asyn_create_file2, 2 asyn_create_open_file
  uint8_t inline_present = 0;
  uint64_t handle = 0;      // kind 2: the opened file's handle in the response
  uint64_t instance_id = 0;
  uint32_t process_id = 0;
  uint32_t file_type = 3;
  StorageStrategy strategy;
  uint32_t open_value = 0;
  uint8_t create_flag = 1;
  InlineAttr inline_attr = {};
  template <class F> void fields(F& f) {
    f(result); f(path); f(file_length); f(create_kind); f(inline_present); f(handle); f(instance_id);
    f(process_id); f(file_type); f(strategy); f(open_value); f(create_flag); f(inline_attr);
  }
};

class FileDeleteCmd : public FieldMessage<FileDeleteCmd> {
 public:
  explicit FileDeleteCmd(uint32_t code = SA_DEL_FILE_REQ) { cmd_type = code; }
  uint32_t result = 300;
  std::string path;
  uint8_t delete_flag = 0;
  template <class F> void fields(F& f) { f(result); f(path); f(delete_flag); }
};

class FileOpenCmd : public FieldMessage<FileOpenCmd> {
 public:
  explicit FileOpenCmd(uint32_t code = SA_OPEN_FILE_REQ) { cmd_type = code; }
  std::vector<uint32_t> results;  // one per target; the first is the open's
  std::string path;
  std::vector<uint64_t> handles;  // one per target
  uint32_t process_id = 0;
  uint64_t owner_id = 0;
  uint32_t open_value = 0;
  std::vector<AddrRecord> targets;
  uint8_t cluster = 0;
  template <class F> void fields(F& f) {
    f(results); f(path); f(handles); f(process_id); f(owner_id); f(open_value); f(targets); f(cluster);
  }
};

class FileCloseCmd : public FieldMessage<FileCloseCmd> {
 public:
  explicit FileCloseCmd(uint32_t code = SA_CLOSE_FILE_REQ) { cmd_type = code; }
  uint32_t result = 300;
  uint64_t handle = 0;
  uint64_t instance_id = 0;
  template <class F> void fields(F& f) { f(result); f(handle); f(instance_id); }
};

class FileFlushCmd : public FieldMessage<FileFlushCmd> {
 public:
  explicit FileFlushCmd(uint32_t code = SA_FLUSH_FILE_REQ) { cmd_type = code; }
  uint32_t result = 300;
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
  template <class F> void fields(F& f) { f(result); f(path); f(offset); f(length); }
};

class FileMoveCmd : public FieldMessage<FileMoveCmd> {
 public:
  explicit FileMoveCmd(uint32_t code = SA_MOVE_FILE_REQ) { cmd_type = code; }
  uint32_t result = 300;
  std::string source;
  std::string destination;
  uint8_t move_flag = 0;
  template <class F> void fields(F& f) { f(result); f(source); f(destination); f(move_flag); }
};

class FileSetEndCmd : public FieldMessage<FileSetEndCmd> {
 public:
  explicit FileSetEndCmd(uint32_t code = SA_SET_ENF_OF_FILE_REQ) { cmd_type = code; }
  uint32_t result = 300;
  std::string path;
  uint64_t end_of_file = 0;
  uint8_t inline_present = 0;
  uint8_t cluster = 0;
  InlineAttr inline_attr = {};
  template <class F> void fields(F& f) { f(result); f(path); f(end_of_file); f(inline_present); f(cluster); f(inline_attr); }
};

class FileSetAttrReq : public FieldMessage<FileSetAttrReq> {
 public:
  FileSetAttrReq() { cmd_type = SA_SET_FILE_ATTR_REQ; }
  std::string path;
  uint32_t offset = 0;  // into the 16-byte inline block; offset + length <= 16
  uint32_t length = 0;
  uint8_t cluster = 0;
  uint8_t cluster_option = 0;
  InlineAttr bytes = {};  // the first `length` bytes are the new value
  template <class F> void fields(F& f) { f(path); f(offset); f(length); f(cluster); f(cluster_option); f(bytes); }
};

class FileSetAttrResp : public FieldMessage<FileSetAttrResp> {
 public:
  FileSetAttrResp() { cmd_type = SA_SET_FILE_ATTR_RESP; }
  uint32_t result = 300;
  std::string path;
  uint32_t value_a = 0;
  uint32_t value_b = 0;
  uint8_t cluster = 0;
  InlineAttr inline_attr = {};
  template <class F> void fields(F& f) { f(result); f(path); f(value_a); f(value_b); f(cluster); f(inline_attr); }
};

class FileGetAttrReq : public FieldMessage<FileGetAttrReq> {
 public:
  FileGetAttrReq() { cmd_type = SA_GET_FILE_ATTR_REQ; }
  std::string path;
  template <class F> void fields(F& f) { f(path); }
};

// The attribute record travels field by field, 64 bytes, in this order:
// u64 at 8, 16, 24, 32; u32 at 68; u8 at 0, 2, 48; u64 at 40; u8 at 1; the
// 16 bytes at 49.
class FileGetAttrResp : public FieldMessage<FileGetAttrResp> {
 public:
  FileGetAttrResp() { cmd_type = SA_GET_FILE_ATTR_RESP; }
  uint32_t result = 300;
  FileAttr attr;
  std::string path;
  template <class F> void fields(F& f) {
    f(result);
    f(attr.length); f(attr.value16); f(attr.value24); f(attr.value32); f(attr.value68);
    f(attr.entry_flag); f(attr.flag2); f(attr.flag48); f(attr.value40); f(attr.flag1); f(attr.inline_attr);
    f(path);
  }
};

// Size of the extended attribute area of a file.
inline constexpr uint32_t kExtAttrArea = 128;

class FileSetExtAttrReq : public CmdHead {
 public:
  FileSetExtAttrReq() { cmd_type = SA_SET_FILE_EXT_ATTR_REQ; }
  std::string path;
  uint32_t offset = 0;  // offset + value.size() <= 128
  std::vector<uint8_t> value;  // travels as u32 length and the raw bytes

 protected:
  void write_fields(XS_Buffer& writer) override;
  void read_fields(XS_Buffer& reader) override;
};

class FileSetExtAttrResp : public FieldMessage<FileSetExtAttrResp> {
 public:
  FileSetExtAttrResp() { cmd_type = SA_SET_FILE_EXT_ATTR_RESP; }
  uint32_t result = 300;
  std::string path;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  template <class F> void fields(F& f) { f(result); f(path); f(value1); f(value2); }
};

class FileGetExtAttrReq : public FieldMessage<FileGetExtAttrReq> {
 public:
  FileGetExtAttrReq() { cmd_type = SA_GET_FILE_EXT_ATTR_REQ; }
  std::string path;
  uint32_t offset = 0;
  uint32_t length = 0;
  template <class F> void fields(F& f) { f(path); f(offset); f(length); }
};

// The attribute bytes follow the fields and are counted in the body length.
// A writer sets `data_length` and sends that many bytes behind the fields;
// a reader checks data_length <= 128 and <= the bytes that remain, and
// points `data` at them inside the receive buffer (no copy).
class FileGetExtAttrResp : public CmdHead {
 public:
  FileGetExtAttrResp() { cmd_type = SA_GET_FILE_EXT_ATTR_RESP; }
  uint32_t result = 300;
  std::string path;
  uint32_t value = 0;
  uint32_t unread = 0;
  uint32_t data_length = 0;
  const uint8_t* data = nullptr;

 protected:
  void write_fields(XS_Buffer& writer) override;
  void read_fields(XS_Buffer& reader) override;
  uint32_t body_extra() const override { return data_length; }
};
