// NodeProviderAPI: the synchronous provider (IVelFSProvider) over one
// NodeProvider, exported by libNodeProvider.so. Made by
// create_velfs_provider / create_velfs_provider2 and released by
// destroy_velfs_provider (node_provider_api.h), each holding one reference
// to the provider. Copies share the provider without a reference of their
// own. Thread-safety: any number of threads at once; never call it from a
// provider completion (it would wait for itself).
#pragma once

#include <cstdint>

#include "storage/provider/node_provider_api.h"
#include "storage/provider/velfs_provider.h"

class NodeProvider;

class NODEPROVIDER_API NodeProviderAPI final : public IVelFSProvider {
 public:
  // `provider` must outlive the object; `user`: at most 15 bytes are kept.
  NodeProviderAPI(NodeProvider* provider, const char* user);
  NodeProviderAPI(const NodeProviderAPI& other);
  NodeProviderAPI& operator=(const NodeProviderAPI& other);
  ~NodeProviderAPI() = default;

  const char* user() const { return user_; }
  NodeProvider* provider() const { return provider_; }

  int create_file(const char* path, VLCreationDisposition disposition, uint64_t* handle, bool is_dir) override;
  int close_file(uint64_t handle) override;
  int read_file(uint64_t handle, char* buffer, uint64_t offset, uint32_t length, uint32_t* read) override;
  void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, IVelfsReadFileNT* done,
                      uint64_t context) override;
  int write_file(uint64_t handle, const char* buffer, uint64_t offset, uint32_t length, uint32_t* written) override;
  void asyn_write_file(uint64_t handle, uint64_t offset, const char* buffer, uint32_t length, IVelfsWriteFileNT* done,
                       uint64_t context) override;
  int get_file_info(const char* path, VLDirContent::Entry* entry, int flag) override;
  int set_file_size(const char* path, uint64_t size) override;
  int del_file(const char* path) override;
  int del_dir(const char* path) override;
  int move_file(const char* existing, const char* new_path, bool replace) override;
  int get_dir_entries(const char* path, VLDirContent* content) override;
  int get_disk_free(VLDiskFree* space) override;
  int change_passwd(const char* old_password, const char* new_password) override;
  int get_access(const char* path, char* owner, uint32_t* owner_rights, uint32_t* other_rights,
                 bool* is_dir) override;
  int change_access(const char* path, bool change_owner, const char* new_owner, bool set_owner_rights,
                    uint32_t owner_rights, bool set_other_rights, uint32_t other_rights, int flag) override;
  int make_softlink(const char* link, const char* target, int flag) override;

  // Whether `handle` is one of create_file's directory handles.
  static bool is_directory_handle(uint64_t handle) { return (handle >> 60) == 0x2; }

 private:
  NodeProvider* provider_;
  char user_[16];
};
