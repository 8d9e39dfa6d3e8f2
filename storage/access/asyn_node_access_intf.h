// IAsynNodeAccess: the cluster access library's one interface: every file
// content operation of the cluster file system, turned into storage-agent
// requests on the nodes that hold the file. create_asyn_nodeaccess_agent
// (node_access_api.h) hands out the process's one implementation.
//
// Contract of every operation: it returns nothing and calls exactly one
// completion exactly once; the caller's context comes back unchanged. A
// refused request (bad arguments) completes with 22 on the caller's thread
// before the call returns, except asyn_create_file and
// asyn_create_write_file, whose refusal runs on a worker thread of the
// library. An operation on a handle that is not open completes with 9
// there, one that needs the storage agent and finds none with 314. A
// request on a path whose file id cannot be computed (the digest failed)
// completes with 300 (sa_err::kFailure) the way a refusal does, and nothing
// of it reaches a node.
// Everything else completes on the thread that delivered the last answer
// from below (a storage-agent completion thread or a thread of this
// library): a completion must not block.
//
// Cluster handles: bits 63..58 are the kind (12 read only, 13 write only,
// 14 read and write), bits 57..0 a sequence number starting at 1; 0 is
// never a handle. Access modes: 4 read, 2 write, 6 read and write.
//
// Space: every change a write, an end-of-file change or a delete makes to
// a file's length is booked to one user (the user path: that user's
// ZooKeeper record, "/sys/users/<name>"), and a write's growth is refused
// with 122 when it would pass that user's quota. Opens for writing and
// end-of-file changes name the user; every write on a handle goes to the
// user its open named. Several users may work through the one manager of
// the process at once, each with its own requests. A null or empty user
// path at open or end-of-file change means the default user of
// set_user_path (node_access_api.h).
//
// Read data belong to the storage agent and are valid only during the
// completion call. Error 302 on a read is the end of the file: the read
// length counts the bytes delivered.
//
// Thread-safety: any thread may call any operation at any time between
// start_node_access and stop_node_access, also concurrently and from
// inside completions.
#pragma once

#include <cstdint>
#include <vector>

// One element of a write's buffer list.
struct ClusterBufferRecord {
  uint32_t length;
  const char* data;
};

// A node of a file as the attribute query reports it.
struct ClusterFileNode {
  char address[48];      // the storage address as text, "a.b.c.d:port"
  uint32_t node_number;  // the node's small number
};

// The attributes of a cluster file; valid only during the completion call.
struct ClusterFileAttr {
  uint64_t file_len = 0;
  uint64_t attr_a = 0;  // kept word 2
  uint64_t attr_b = 0;  // update time (cluster clock, ms)
  uint64_t attr_c = 0;  // kept word 1
  uint64_t attr_d = 0;  // kept word 3
  uint8_t attr_e = 0;   // copy count
  uint8_t attr_f = 0;   // low byte of the slice kind
  uint8_t attr_g = 0;   // kept byte 1
  uint8_t attr_h = 0;   // kept byte 2
  uint8_t attr_i = 0;   // kept byte 3
  uint64_t attr_j = 0;  // kept word 4
  std::vector<ClusterFileNode> nodes;
};

class ICAACreateFileCB {
 public:
  virtual void on_create_file(uint32_t error, const char* path, int32_t slice_kind, uint64_t file_length,
                              uint8_t copies, uint64_t context) = 0;

 protected:
  ~ICAACreateFileCB() = default;
};

class ICAACreateWriteFileCB {
 public:
  virtual void on_create_write_file(uint32_t error, const char* path, int32_t slice_kind, uint64_t file_length,
                                    uint8_t copies, void* creation_argument, const char* data,
                                    uint32_t data_length, uint32_t written, uint64_t context) = 0;

 protected:
  ~ICAACreateWriteFileCB() = default;
};

class ICAAOpenFileCB {
 public:
  virtual void on_open_file(uint32_t error, const char* path, int32_t mode, uint64_t handle, uint32_t block_size,
                            uint64_t context) = 0;

 protected:
  ~ICAAOpenFileCB() = default;
};

class ICAACloseFileCB {
 public:
  virtual void on_close_file(uint32_t error, uint64_t handle, uint64_t context) = 0;

 protected:
  ~ICAACloseFileCB() = default;
};

class ICAAWriteFileCB {
 public:
  virtual void on_write_file(uint32_t error, uint64_t handle, const char* data, uint64_t offset, uint32_t requested,
                             uint32_t written, uint64_t context) = 0;

 protected:
  ~ICAAWriteFileCB() = default;
};

class ICAAWriteFileCB2 {
 public:
  virtual void on_write_file2(uint32_t error, uint64_t handle, const ClusterBufferRecord* buffers, uint32_t count,
                              uint64_t offset, uint32_t requested, uint32_t written, uint64_t context) = 0;

 protected:
  ~ICAAWriteFileCB2() = default;
};

class ICAAReadFileCB {
 public:
  virtual void on_read_file(uint32_t error, uint64_t handle, const char* data, uint64_t offset, uint32_t requested,
                            uint32_t read, bool force_check, uint64_t context) = 0;

 protected:
  ~ICAAReadFileCB() = default;
};

class ICAADeleteFileCB {
 public:
  virtual void on_delete_file(uint32_t error, const char* path, uint64_t context) = 0;

 protected:
  ~ICAADeleteFileCB() = default;
};

class ICAAFileExistCB {
 public:
  virtual void on_file_exist(uint32_t error, const char* path, bool exists, uint64_t context) = 0;

 protected:
  ~ICAAFileExistCB() = default;
};

class ICAAGetfilelenCB {
 public:
  virtual void on_get_file_len(uint32_t error, const char* path, uint64_t length, uint64_t context) = 0;

 protected:
  ~ICAAGetfilelenCB() = default;
};

class ICAAGetFileAttrCB {
 public:
  virtual void on_get_file_attr(uint32_t error, const char* path, const ClusterFileAttr* attr,
                                uint64_t context) = 0;

 protected:
  ~ICAAGetFileAttrCB() = default;
};

class ICAAQueryBlockValidInfoCB {
 public:
  virtual void on_query_block_valid_info(uint32_t error, const char* path, uint32_t first_block, uint8_t bits,
                                         uint64_t context) = 0;

 protected:
  ~ICAAQueryBlockValidInfoCB() = default;
};

class ICAASetEndOfFileCB {
 public:
  virtual void on_set_end_of_file(uint32_t error, const char* path, uint64_t new_length, uint64_t context) = 0;

 protected:
  ~ICAASetEndOfFileCB() = default;
};

class ICAAGetClusterSpaceInfoCB {
 public:
  virtual void on_get_cluster_space_info(uint32_t error, uint64_t free_bytes, uint64_t total_bytes,
                                         uint64_t context) = 0;

 protected:
  ~ICAAGetClusterSpaceInfoCB() = default;
};

class IAsynNodeAccess {
 public:
  virtual void asyn_create_file(const char* path, ICAACreateFileCB* cb, const void* create_options,
                                int32_t slice_kind, uint64_t file_length, uint8_t copies, uint64_t context,
                                int32_t timeout) = 0;
  // `user_path`: whose space the writes on the handle are (see above).
  virtual void asyn_create_open_file(const char* user_path, const char* path, int32_t mode, ICAAOpenFileCB* cb,
                                     int32_t slice_kind, uint64_t file_length, uint8_t copies, uint64_t context,
                                     int32_t timeout) = 0;
  virtual void asyn_create_write_file(const char* path, uint64_t file_length, int32_t slice_kind, uint8_t copies,
                                      void* creation_argument, const char* data, uint32_t data_length,
                                      ICAACreateWriteFileCB* cb, uint64_t context, int32_t timeout) = 0;
  // `user_path`: whose space the writes on the handle are (see above);
  // a read-only open ignores it.
  virtual void asyn_open_file(const char* user_path, const char* path, int32_t mode, ICAAOpenFileCB* cb,
                              uint8_t copies, uint64_t context, int32_t timeout) = 0;
  virtual void asyn_close_file(uint64_t handle, ICAACloseFileCB* cb, uint64_t context) = 0;
  virtual void asyn_write_file(uint64_t handle, uint64_t offset, const char* data, uint32_t length,
                               ICAAWriteFileCB* cb, uint64_t context, int32_t timeout) = 0;
  virtual void asyn_write_file_2(uint64_t handle, uint64_t offset, const ClusterBufferRecord* buffers,
                                 uint32_t count, ICAAWriteFileCB2* cb, uint64_t context, int32_t timeout) = 0;
  virtual void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, ICAAReadFileCB* cb, bool cache,
                              uint32_t preread_size, uint32_t priority, bool force_check, uint64_t context,
                              int32_t timeout) = 0;
  // `user_path`: whom the freed space is booked to; null books it to
  // nobody.
  virtual void asyn_delete_file(const char* user_path, const char* path, ICAADeleteFileCB* cb, uint8_t mode,
                                uint64_t context, int32_t timeout) = 0;
  virtual void asyn_file_exist(const char* path, ICAAFileExistCB* cb, uint64_t context, int32_t timeout) = 0;
  virtual void asyn_get_file_len(const char* path, ICAAGetfilelenCB* cb, uint64_t context, int32_t timeout) = 0;
  virtual void asyn_get_file_attr(const char* path, ICAAGetFileAttrCB* cb, uint64_t context, int32_t timeout) = 0;
  // `path` is kept (not copied) until the completion.
  virtual void asyn_query_block_valid_info(const char* path, uint32_t first_block, ICAAQueryBlockValidInfoCB* cb,
                                           uint64_t context, int32_t timeout) = 0;
  // `user_path`: whose space the length change is (see above).
  virtual void asyn_set_end_of_file(const char* user_path, const char* path, uint64_t new_length,
                                    ICAASetEndOfFileCB* cb, uint64_t context, int32_t timeout) = 0;
  virtual void asyn_get_cluster_space_info(ICAAGetClusterSpaceInfoCB* cb, uint64_t context) = 0;

 protected:
  ~IAsynNodeAccess() = default;
};
