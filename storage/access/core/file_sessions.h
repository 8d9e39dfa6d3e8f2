// The manager's sessions that change files on several nodes at once.
//
// Creation: one CreateFileSession asks the ring nodes after the file's id
// whether the file exists (the lookup's creation mode chooses the targets),
// sends one create per target, creates a missing directory on a target
// and retries there, and answers once when every target has answered:
// 0 when one target succeeded (17 when one reported the file existing),
// else the last target's error.
//
// Deletion: one DeleteFileSession looks the file up, closes the storage
// handles the handle cache still holds for it, sends a delete to the first
// six ring nodes from the file id and answers once: 0, 2 when no node had
// the file, else the last failure (312 when the last answer was 312).
//
// Both live from their start until their completion was called; answers
// come on storage-agent threads and are counted atomically, so exactly one
// answer finishes a session. The manager waits for them when it goes.
#pragma once

#include <cstdint>

#include "storage/access/asyn_node_access_intf.h"

class Manager;

// The delete completion of DeleteFileHelper (the manager's relay books the
// space change).
class IDFHDeleteFileCB {
 public:
  virtual void on_delete_file(int32_t error, const char* name, uint64_t file_length) = 0;

 protected:
  ~IDFHDeleteFileCB() = default;
};

struct FileCreateRequest {
  const char* name = nullptr;  // checked by the slot
  uint8_t copies = 0;
  const void* create_options = nullptr;  // 24-byte storage strategy, or null (all zero)
  int32_t slice_kind = 0;
  uint64_t file_length = 0;
  uint64_t context = 0;
  int32_t timeout = 0;
  // asyn_create_write_file only:
  ICAACreateWriteFileCB* write_cb = nullptr;
  const char* data = nullptr;
  uint32_t data_length = 0;
  void* creation_argument = nullptr;
  // asyn_create_file only:
  ICAACreateFileCB* create_cb = nullptr;
};

// Starts a creation; the completion named in the request is called once.
void start_create_session(Manager& manager, const FileCreateRequest& request);

// Starts a deletion of `name`; `cb` is called once (22 at once for a bad
// name or time-out 0).
void start_delete_session(Manager& manager, const char* name, IDFHDeleteFileCB* cb, uint8_t delete_mode,
                          int32_t timeout);
