// IVelFSAsynProvider: the asynchronous face of the cluster file system
// (files, directories, soft links). NodeProvider (node_provider.h) is its
// one implementation; callers get it through create_velfs_asyn_provider
// (node_provider_api.h).
//
// Every slot returns at once and calls its completion exactly once: a
// refusal (bad arguments, a refused right, an unknown handle) on the
// calling thread before the slot returns, everything else on a ZooKeeper
// client thread, a thread of the ZooKeeper manager or a NodeAccess
// completion thread. The caller's context comes back unchanged; texts and
// data handed to a completion are valid only during the call. Paths are at
// most 1023 bytes, "/" or "\" separated; completions get the normalised
// copy ("\" runs become one "/", one trailing separator dropped).
//
// Handles: the 64-bit handle NodeAccess gave on open, valid for read,
// write and close from on_open_file until the on_close_file of its close.
//
// Thread-safety: any slot from any thread, any number at a time, also from
// inside a completion; completion objects must be usable from any thread.
#pragma once

#include <cstdint>

#include "storage/common/velfs_completions.h"

// The create-options record handed through to NodeAccess's create.
struct FileCreateOptions {
  uint32_t word0 = 256;
  uint32_t word1 = 1;
  uint64_t word2 = 0;
  uint64_t word3 = 0;
};
static_assert(sizeof(FileCreateOptions) == 24);

struct VLDiskFree {
  uint64_t free_bytes_available = 0;
  uint64_t total_free_bytes = 0;
  uint64_t total_bytes = 0;
};

// One element of asyn_write_file_2's buffer list.
struct VLWriteBuffer {
  uint64_t length;
  const char* data;
};
static_assert(sizeof(VLWriteBuffer) == 16);

class ICreateFileNT {
 public:
  virtual void on_create_file(int ret, const char* path, uint64_t context) = 0;

 protected:
  ~ICreateFileNT() = default;
};
class IWriteFileNT {
 public:
  virtual void on_write_file(int ret, uint64_t handle, uint64_t offset, unsigned req_len, unsigned resp_len,
                             uint64_t context) = 0;

 protected:
  ~IWriteFileNT() = default;
};
class IWriteFile2NT {
 public:
  virtual void on_write_file2(int ret, uint64_t handle, uint64_t offset, const VLWriteBuffer* buffers, int count,
                              unsigned resp_len, uint64_t context) = 0;

 protected:
  ~IWriteFile2NT() = default;
};
class ITruncateFileNT {
 public:
  virtual void on_truncate_file(int ret, const char* path, uint64_t new_len, uint64_t context) = 0;

 protected:
  ~ITruncateFileNT() = default;
};
class IRenameFileNT {
 public:
  virtual void on_rename_file(int ret, const char* old_path, const char* new_path, uint64_t context) = 0;

 protected:
  ~IRenameFileNT() = default;
};
class IGetFileAttrNT {
 public:
  virtual void on_get_file_attr(int ret, const char* path, const VLDirContent::Entry* entry, uint64_t context) = 0;

 protected:
  ~IGetFileAttrNT() = default;
};
class IDeleteFileNT {
 public:
  virtual void on_delete_file(int ret, const char* path, uint64_t context) = 0;

 protected:
  ~IDeleteFileNT() = default;
};
class ICreateDirNT {
 public:
  virtual void on_create_dir(int ret, const char* path, uint64_t context) = 0;

 protected:
  ~ICreateDirNT() = default;
};
class IDeleteEmptyDirNT {
 public:
  virtual void on_delete_empty_dir(int ret, const char* path, uint64_t context) = 0;

 protected:
  ~IDeleteEmptyDirNT() = default;
};
class IDeleteDirNT {
 public:
  virtual void on_delete_dir(int ret, const char* path, uint64_t context) = 0;

 protected:
  ~IDeleteDirNT() = default;
};
class ICPGetDiskFreeNT {
 public:
  virtual void on_get_disk_free(int ret, const VLDiskFree* space, uint64_t context) = 0;

 protected:
  ~ICPGetDiskFreeNT() = default;
};
class IMakeSoftlinkNT {
 public:
  virtual void on_make_softlink(int ret, const char* target, const char* link, uint64_t context) = 0;

 protected:
  ~IMakeSoftlinkNT() = default;
};

class IVelFSAsynProvider {
 public:
  virtual void asyn_create_file(const char* path, ICreateFileNT* done, const FileCreateOptions* options,
                                uint32_t mode, uint8_t copies, int32_t slice_type, uint64_t initial_length,
                                uint64_t context, uint32_t timeout) = 0;
  // access: 1 read, 2 write, anything else read and write.
  virtual void asyn_open_file(const char* path, int32_t access, IOpenFileNT* done, uint64_t context,
                              uint32_t timeout) = 0;
  virtual void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, IReadFileNT* done,
                              uint32_t preread_size, bool cache, uint32_t priority, bool check_data,
                              uint64_t context, uint32_t timeout) = 0;
  // The data stay the caller's until the completion has run.
  virtual void asyn_write_file(uint64_t handle, uint64_t offset, const char* data, uint32_t length,
                               IWriteFileNT* done, uint64_t context, uint32_t timeout) = 0;
  virtual void asyn_write_file_2(uint64_t handle, uint64_t offset, const VLWriteBuffer* buffers, int32_t count,
                                 IWriteFile2NT* done, uint64_t context, uint32_t timeout) = 0;
  virtual void asyn_close_file(uint64_t handle, ICloseFileNT* done, uint64_t context, uint32_t timeout) = 0;
  virtual void asyn_truncate_file(const char* path, ITruncateFileNT* done, uint64_t new_length, uint64_t context,
                                  uint32_t timeout) = 0;
  virtual void asyn_rename_file(const char* old_path, const char* new_path, bool replace, IRenameFileNT* done,
                                uint64_t context, uint32_t timeout) = 0;
  virtual void asyn_get_file_attr(const char* path, IGetFileAttrNT* done, uint64_t context, uint32_t timeout) = 0;
  virtual void asyn_delete_file(const char* path, IDeleteFileNT* done, uint8_t delete_mode, uint64_t context,
                                uint32_t timeout) = 0;
  virtual void asyn_create_dir(const char* path, ICreateDirNT* done, int32_t mode, uint64_t context,
                               uint32_t timeout) = 0;
  virtual void asyn_delete_empty_dir(const char* path, IDeleteEmptyDirNT* done, uint64_t context,
                                     uint32_t timeout) = 0;
  virtual void asyn_list_dir(const char* path, IContentDirNT* done, uint64_t context, uint32_t timeout) = 0;
  virtual void asyn_delete_dir(const char* path, IDeleteDirNT* done, uint64_t context, uint32_t timeout) = 0;
  virtual void asyn_get_disk_free(ICPGetDiskFreeNT* done, uint64_t context, uint32_t timeout) = 0;
  // target and link: "user:/path" each.
  virtual void asyn_make_softlink(const char* target, const char* link, bool is_dir, IMakeSoftlinkNT* done,
                                  uint64_t context, uint32_t timeout) = 0;

 protected:
  ~IVelFSAsynProvider() = default;
};
