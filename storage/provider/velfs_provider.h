// IVelFSProvider: the synchronous face of the cluster file system. Every
// operation starts the matching IVelFSAsynProvider slot with a 20000 ms
// time-out and waits for its answer (never longer: the time-out below
// ends it), then returns the slot's error number (0 success). Null path
// arguments give 22. NodeProviderAPI (node_provider_sync.h) is its one
// implementation; any number of threads may use one object at once, never
// from inside a provider completion.
#pragma once

#include <cstdint>

#include "storage/common/velfs_completions.h"
#include "storage/provider/velfs_asyn_provider.h"

enum VLCreationDisposition : int32_t {
  VL_CREATE_ALWAYS = 0,
  VL_CREATE_NEW = 1,
  VL_OPEN_ALWAYS = 2,
  VL_OPEN_EXISTING = 3,
  VL_TRUNCATE_EXISTING = 4,
};

// Completion of asyn_read_file: the provider's IReadFileNT arguments.
class IVelfsReadFileNT {
 public:
  virtual void on_read_file(int ret, uint64_t handle, const char* data, uint64_t offset, unsigned req_len,
                            unsigned resp_len, uint64_t context) = 0;

 protected:
  ~IVelfsReadFileNT() = default;
};

// Completion of asyn_write_file: the provider's IWriteFileNT arguments.
class IVelfsWriteFileNT {
 public:
  virtual void on_write_file(int ret, uint64_t handle, uint64_t offset, unsigned req_len, unsigned resp_len,
                             uint64_t context) = 0;

 protected:
  ~IVelfsWriteFileNT() = default;
};

class IVelFSProvider {
 public:
  // Files: by disposition (0 create always: 17 and a handle when the file
  // existed and was emptied; 2 open always: 17 and a handle when it
  // existed). Directories (is_dir): made with missing parents; *handle is
  // a directory handle whatever the result.
  virtual int create_file(const char* path, VLCreationDisposition disposition, uint64_t* handle, bool is_dir) = 0;
  // A directory handle: 0 at once.
  virtual int close_file(uint64_t handle) = 0;
  // Reads `length` bytes in pieces of at most 1 MiB; 302 at the end of the
  // file with *read the bytes read so far.
  virtual int read_file(uint64_t handle, char* buffer, uint64_t offset, uint32_t length, uint32_t* read) = 0;
  virtual void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, IVelfsReadFileNT* done,
                              uint64_t context) = 0;
  // Writes in pieces of at most 1 MiB; stops at the first error.
  virtual int write_file(uint64_t handle, const char* buffer, uint64_t offset, uint32_t length,
                         uint32_t* written) = 0;
  virtual void asyn_write_file(uint64_t handle, uint64_t offset, const char* buffer, uint32_t length,
                               IVelfsWriteFileNT* done, uint64_t context) = 0;
  virtual int get_file_info(const char* path, VLDirContent::Entry* entry, int flag) = 0;
  virtual int set_file_size(const char* path, uint64_t size) = 0;
  virtual int del_file(const char* path) = 0;
  // An empty directory only.
  virtual int del_dir(const char* path) = 0;
  virtual int move_file(const char* existing, const char* new_path, bool replace) = 0;
  virtual int get_dir_entries(const char* path, VLDirContent* content) = 0;
  // The cluster's space, bounded by the user's quota (root: the cluster's).
  virtual int get_disk_free(VLDiskFree* space) = 0;
  virtual int change_passwd(const char* old_password, const char* new_password) = 0;
  // owner: at least 16 bytes; rights: 3-bit sums of 4 read, 2 write, 1.
  virtual int get_access(const char* path, char* owner, uint32_t* owner_rights, uint32_t* other_rights,
                         bool* is_dir) = 0;
  virtual int change_access(const char* path, bool change_owner, const char* new_owner, bool set_owner_rights,
                            uint32_t owner_rights, bool set_other_rights, uint32_t other_rights, int flag) = 0;
  // link and target: "user:/path" each; flag non-zero: a directory link.
  virtual int make_softlink(const char* link, const char* target, int flag) = 0;

 protected:
  ~IVelFSProvider() = default;
};
