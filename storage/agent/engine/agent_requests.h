// Request classes of the engine: the wire messages with the local marks the
// engine keeps with a request (never sent), and the adapters between
// completion interfaces.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "storage/agent/sa_callbacks.h"

// A read and the form of its completion.
class AgentReadReq : public FileReadReq {
 public:
  enum Form : uint8_t { kPlain = 0, kObject = 1 };
  uint8_t form = kPlain;
};

// A write, and which completion it reports through.
class AgentWriteReq : public FileWriteReq {
 public:
  enum Form : uint8_t { kOneBuffer = 0, kList = 1, kMultiTarget = 2, kMappingBlock = 3 };
  uint8_t form = kOneBuffer;
};

// Most parts one listing may come in. A service that keeps answering
// "not complete" ends the listing with a broken-reply error instead of
// keeping the agent busy for ever.
inline constexpr uint32_t kMaxListParts = 4096;

// A listing and the map that collects its parts. The request travels again
// for every part; `parts` counts the parts received, and the request keeps
// the creation time of its first part, so the caller's time-out covers the
// whole listing.
class AgentListReq : public DirGetContentReq {
 public:
  SADirMap entries;
  uint32_t parts = 0;
};

// asyn_get_file_len: an attribute query whose answer becomes a length.
class GetFileAttrForLen : public ISAGetFileAttr {
 public:
  explicit GetFileAttrForLen(ISAGetFileLenCB* cb) : cb_(cb) {}
  void on_get_file_attr(uint32_t error, const char* path, const FileAttr* attr, void* context) override {
    const uint32_t result = error == 0 && attr != nullptr && attr->entry_flag != 0 ? 2 : error;
    if (cb_ != nullptr) cb_->on_get_file_len(result, path, attr != nullptr ? attr->length : 0, context);
    delete this;
  }

 private:
  ISAGetFileLenCB* cb_;
};

// A late open's handles are closed with this completion, which only deletes
// itself.
class ClearTimeoutTaskCB : public ISACloseFileCB {
 public:
  void on_close_file(uint32_t, uint64_t, void*) override { delete this; }
};
