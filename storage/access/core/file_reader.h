// FileReader: reads of one open cluster file. Each read is one
// ReadFileSession: it asks the file item table for the file's nodes in
// access order, then node after node for a storage-agent handle (the handle
// cache) and sends the read there; a node that fails hands the read to the
// next one. Only the first node tried is asked to read ahead.
//
// Outcomes: 0 or 302 (end of file, with the bytes read) from the first node
// that answers so; 22 from the agent ends the read at once; a stale handle
// (9) is re-opened on the same node at most kStaleReopens times, then the
// next node is tried; when no node is left the read gets the last read
// error, or 320 when no read was answered at all.
//
// Completions run exactly once, on the thread that delivered the last
// answer (or inside the call for 314 and 12). Data are the agent's, valid
// during the call only. Thread-safe; any number of reads may run at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/access/core/file_item_tab.h"
#include "storage/access/core/in_flight.h"

class IFRReadFileCB {
 public:
  virtual void on_fr_read_file(int32_t error, uint64_t handle, const char* name, uint64_t offset, const char* data,
                               int32_t requested, int32_t read, bool force_check, uint64_t context) = 0;

 protected:
  ~IFRReadFileCB() = default;
};

// What the readers share; must outlive every reader and read (the manager
// waits for `reads` before it goes).
struct ReaderServices {
  FileItemTab& items;
  AgentHolder& agents;
  InFlight& reads;
};

struct ReadRequest {
  uint64_t offset = 0;
  int32_t length = 0;
  bool cache = false;
  int32_t preread = 0;  // -1: the file's slice size
  int32_t priority = 0;
  bool force_check = false;
  uint64_t context = 0;
  // Set only by init's own read: it ends once a handle is open, without
  // reading (a caller's read of the same shape is a real read).
  bool warm_up = false;
};

class FileReader : public IFRReadFileCB, public std::enable_shared_from_this<FileReader> {
 public:
  static constexpr int kStaleReopens = 2;

  FileReader(ReaderServices services, uint64_t handle);

  // Stores the name's store path and file id and starts the warm-up read
  // (which only learns the nodes and opens a handle). 22 for a name of 256
  // characters or more, sa_err::kFailure when the file id cannot be
  // computed (nothing started).
  int32_t init(uint32_t cluster_id, const char* name);

  void asyn_read_file(const ReadRequest& request, IFRReadFileCB* cb);

  uint64_t handle() const { return handle_; }
  const std::string& name() const { return name_; }
  const std::string& store_path() const { return store_path_; }
  const Id128& file_id() const { return file_id_; }
  uint32_t cluster_id() const { return cluster_id_; }
  uint32_t number() const { return number_; }
  uint32_t next_request_number() { return ++requests_; }

  // The warm-up read's answer.
  void on_fr_read_file(int32_t error, uint64_t handle, const char* name, uint64_t offset, const char* data,
                       int32_t requested, int32_t read, bool force_check, uint64_t context) override;

  ReaderServices services;

 private:
  const uint64_t handle_;
  const uint32_t number_;
  std::string name_;
  std::string store_path_;
  Id128 file_id_;
  uint32_t cluster_id_ = 0;
  std::atomic<uint32_t> requests_{0};
};

// Pre-read size of a slice kind: 0 → 8 KiB, 1 → 64 KiB, 2 → 256 KiB, else
// 1 MiB.
uint32_t slice_size_of(int32_t slice_kind);
