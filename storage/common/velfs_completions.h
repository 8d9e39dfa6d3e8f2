// Completion interfaces of the cluster file system's asynchronous provider
// that the recording feed uses (open, read, close, list), with the listing
// record they carry. The provider and every caller share these declarations.
//
// Contract of every completion: it is called exactly once per accepted
// operation, never inside the call that issued it unless the operation is
// refused at once; pointers handed to it (paths, data, listings) belong to
// the layer below and are valid only during the call; the receiver copies
// what it keeps. Error numbers are those of sa_error.h (0 is success).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct VLDirContent {
  // One file or directory of a listing. Fields an operation does not fill
  // stay 0 or empty.
  struct Entry {
    uint64_t file_len = 0;
    int64_t create_time = 0;
    uint64_t attr_b = 0;
    uint64_t attr_d = 0;
    uint32_t attr_f = 0;
    uint32_t flags = 0;  // bit 0 directory, bit 1 soft link
    uint8_t attr_e = 0;
    uint8_t attr_g = 0;
    uint8_t attr_h = 0;
    uint8_t attr_i = 0;
    uint64_t attr_j = 0;
    std::string owner;
    std::string store_dir;
    std::string cluster_name;
    std::vector<std::string> nodes;

    static constexpr uint32_t kDirectory = 1u << 0;
    static constexpr uint32_t kSoftLink = 1u << 1;
    bool is_directory() const { return (flags & kDirectory) != 0; }
  };
  // Name (last path component) -> entry, in ascending byte order.
  std::map<std::string, Entry> entries;
};

class IOpenFileNT {
 public:
  // handle and block_size are 0 on failure.
  virtual void on_open_file(int ret, const char* path, uint64_t handle, unsigned block_size,
                            uint64_t context) = 0;

 protected:
  ~IOpenFileNT() = default;
};

class IReadFileNT {
 public:
  // `data` holds resp_len bytes. ret 302 (sa_err::kEndOfFile) means the read
  // reached the end of the file; resp_len may then be short, also 0.
  virtual void on_read_file(int ret, uint64_t handle, const char* data, uint64_t offset,
                            unsigned req_len, unsigned resp_len, uint64_t context) = 0;

 protected:
  ~IReadFileNT() = default;
};

class ICloseFileNT {
 public:
  virtual void on_close_file(int ret, uint64_t handle, uint64_t context) = 0;

 protected:
  ~ICloseFileNT() = default;
};

class IContentDirNT {
 public:
  // On failure `content` is empty (never null).
  virtual void on_list_dir(int ret, const char* path, const VLDirContent* content,
                           uint64_t context) = 0;

 protected:
  ~IContentDirNT() = default;
};
