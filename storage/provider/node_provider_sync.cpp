/*
 * Turns the provider's asynchronous calls into blocking ones. A call builds an answer object on
 * its stack, passes it to the provider, waits on its latch and then copies the results out. Long
 * reads and writes are cut into pieces issued one after another, and file creation is put together
 * from separate create, truncate and open calls. The two asynchronous methods use small heap
 * objects instead, which pass the answer on and delete themselves. The wrapper itself keeps just
 * the provider pointer and the user name, which decides the quota and access rules.
 */
#include "storage/provider/node_provider_sync.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "storage/common/answer_latch.h"
#include "storage/common/sa_error.h"
#include "storage/provider/node_provider.h"
#include "storage/provider/provider_log.h"
#include "storage/provider/provider_paths.h"

using namespace provider;

namespace {

// Passed anew with each provider call that takes a limit, so a method that makes several calls in
// a row can take a multiple of it. The password, mode and owner calls are made without one.
constexpr uint32_t kTimeoutMs = 20000;
// Largest piece, 1 MiB, that read_file and write_file ask for in one provider call.
constexpr uint32_t kPiece = 1u << 20;
// Everything for owner and group, nothing for others. create_file passes it for plain files as
// well as for directories.
constexpr uint32_t kDirectoryMode = 0770;

// A macro so that __LINE__ is the caller's line; the tag in the log is "node_provider_api", not
// this file's name.
#define api_log(level, function, ...) \
  xlog((level), kProviderLogMask, "NODE_PROVIDER", (function), "node_provider_api", __LINE__, __VA_ARGS__)

// One answer of any slot the synchronous calls use, waited for on the
// caller's thread. Read data go straight into the caller's buffer.
class Sync final : public ICreateFileNT,
                   public IOpenFileNT,
                   public IReadFileNT,
                   public IWriteFileNT,
                   public ICloseFileNT,
                   public ITruncateFileNT,
                   public IRenameFileNT,
                   public IGetFileAttrNT,
                   public IDeleteFileNT,
                   public ICreateDirNT,
                   public IDeleteEmptyDirNT,
                   public IContentDirNT,
                   public ICPGetDiskFreeNT,
                   public IMakeSoftlinkNT,
                   public IChUserInfoNT,
                   public IGetFileModNT,
                   public IVLChmodNT,
                   public IVLChownNT {
 public:
  explicit Sync(char* read_into = nullptr, uint32_t read_room = 0) : read_into_(read_into), read_room_(read_room) {}

  void on_create_file(int ret, const char*, uint64_t) override { latch_.settle(ret); }
  void on_open_file(int ret, const char*, uint64_t got, unsigned, uint64_t) override {
    latch_.settle(ret, [&] { handle = got; });
  }
  void on_read_file(int ret, uint64_t, const char* data, uint64_t, unsigned, unsigned resp_len, uint64_t) override {
    latch_.settle(ret, [&] {
      // The answer's length is cut to the room given, so an overlong answer cannot write past the
      // caller's buffer; an answer without data counts as 0 bytes.
      const uint32_t n = data != nullptr ? std::min<uint32_t>(resp_len, read_room_) : 0;
      if (n > 0) std::memcpy(read_into_, data, n);
      count = n;
    });
  }
  void on_write_file(int ret, uint64_t, uint64_t, unsigned req_len, unsigned resp_len, uint64_t) override {
    // Never more than was asked for. write_file relies on this: a larger count would push its
    // total past the length, and the unsigned subtraction for the next piece would wrap.
    latch_.settle(ret, [&] { count = std::min(resp_len, req_len); });
  }
  void on_close_file(int ret, uint64_t, uint64_t) override { latch_.settle(ret); }
  void on_truncate_file(int ret, const char*, uint64_t, uint64_t) override { latch_.settle(ret); }
  void on_rename_file(int ret, const char*, const char*, uint64_t) override { latch_.settle(ret); }
  void on_get_file_attr(int ret, const char*, const VLDirContent::Entry* got, uint64_t) override {
    latch_.settle(ret, [&] {
      // A null result leaves the default-constructed entry in place, and that is what the caller
      // then gets.
      if (got != nullptr) entry = *got;
    });
  }
  void on_delete_file(int ret, const char*, uint64_t) override { latch_.settle(ret); }
  void on_create_dir(int ret, const char*, uint64_t) override { latch_.settle(ret); }
  void on_delete_empty_dir(int ret, const char*, uint64_t) override { latch_.settle(ret); }
  void on_list_dir(int ret, const char*, const VLDirContent* got, uint64_t) override {
    latch_.settle(ret, [&] {
      if (got != nullptr) content = *got;
    });
  }
  void on_get_disk_free(int ret, const VLDiskFree* got, uint64_t) override {
    latch_.settle(ret, [&] {
      if (got != nullptr) space = *got;
    });
  }
  void on_make_softlink(int ret, const char*, const char*, uint64_t) override { latch_.settle(ret); }
  void on_change_user(int ret, const char*, const char*, uint64_t, uint64_t) override { latch_.settle(ret); }
  void on_get_file_mod(int ret, const char*, const char* got_owner, unsigned got_mode, bool got_is_dir,
                       uint64_t) override {
    latch_.settle(ret, [&] {
      owner = got_owner != nullptr ? got_owner : "";
      mode = got_mode;
      is_dir = got_is_dir;
    });
  }
  void on_chmod(int ret, const char*, unsigned, uint64_t) override { latch_.settle(ret); }
  void on_chown(int ret, const char*, const char*, uint64_t) override { latch_.settle(ret); }

  // Blocks until a callback has settled the latch. The object must stay alive until then, because
  // the provider holds a plain pointer to it.
  int wait() { return latch_.wait(); }

  // Results, set under the latch; valid after wait().
  uint64_t handle = 0;
  uint32_t count = 0;
  VLDirContent::Entry entry;
  VLDirContent content;
  VLDiskFree space;
  std::string owner;
  unsigned mode = 0;
  bool is_dir = false;

 private:
  // The caller's memory, not owned; read_file points it at the place where the current piece
  // belongs.
  char* const read_into_;
  const uint32_t read_room_;
  AnswerLatch latch_;
};

// Directory handles: 0010 in the top four bits, a process-wide counter in
// bits 32 to 59, the low half of the time the counter (re)started below.
uint64_t new_directory_handle() {
  static std::mutex mutex;
  static uint64_t counter = 0;   // guarded by mutex
  static uint32_t started = 0;   // guarded by mutex
  std::lock_guard lock(mutex);
  // The counter must fit in 28 bits or it would spill into the top four. After 0x0FFFFFFE has been
  // handed out the counter is 0x0FFFFFFF, so the next call starts again from 0 with a new time in
  // the low half, which keeps the new handles apart from the old ones.
  if (started == 0 || counter > 0x0FFFFFFEu) {
    counter = 0;
    started = static_cast<uint32_t>(std::time(nullptr));
  }
  const uint64_t value = counter++;
  // With a start time of 0x65000000, the first handle is 0x2000000065000000 and the second
  // 0x2000000165000000.
  return (uint64_t{0x2} << 60) | (value << 32) | started;
}

const char* disposition_name(int32_t disposition) {
  switch (disposition) {
    case VL_CREATE_ALWAYS: return "VL_CREATE_ALWAYS";
    case VL_CREATE_NEW: return "VL_CREATE_NEW";
    case VL_OPEN_ALWAYS: return "VL_OPEN_ALWAYS";
    case VL_OPEN_EXISTING: return "VL_OPEN_EXISTING";
    case VL_TRUNCATE_EXISTING: return "VL_TRUNCATE_EXISTING";
    default: return "UNKONWN_VLCreationDisposition";
  }
}

// Passes one read answer from the provider's interface on to the caller's and then deletes itself.
// It must be made with new and answered exactly once: a second answer would use freed memory, and
// with none the object would stay allocated. done is not owned and has to live until the answer
// comes.
class ReadForward final : public IReadFileNT {
 public:
  ReadForward(IVelfsReadFileNT* done) : done_(done) {}
  void on_read_file(int ret, uint64_t handle, const char* data, uint64_t offset, unsigned req_len, unsigned resp_len,
                    uint64_t context) override {
    done_->on_read_file(ret, handle, data, offset, req_len, resp_len, context);
    delete this;
  }

 private:
  IVelfsReadFileNT* const done_;
};

// The same one-shot forwarding for writes, with the same rules on allocation and lifetime as
// ReadForward.
class WriteForward final : public IWriteFileNT {
 public:
  WriteForward(IVelfsWriteFileNT* done) : done_(done) {}
  void on_write_file(int ret, uint64_t handle, uint64_t offset, unsigned req_len, unsigned resp_len,
                     uint64_t context) override {
    done_->on_write_file(ret, handle, offset, req_len, resp_len, context);
    delete this;
  }

 private:
  IVelfsWriteFileNT* const done_;
};

}  // namespace

NodeProviderAPI::NodeProviderAPI(NodeProvider* provider, const char* user) : provider_(provider), user_{} {
  // user_ is zeroed first and its last byte is never written, so a name that is too long is cut
  // but still terminated.
  if (user != nullptr) std::strncpy(user_, user, sizeof user_ - 1);
}

// The copy shares the provider pointer without adding a reference, so it is usable only as long as
// another holder keeps the provider alive.
NodeProviderAPI::NodeProviderAPI(const NodeProviderAPI& other) : provider_(other.provider_) {
  std::memcpy(user_, other.user_, sizeof user_);
}

// As with the copy constructor, no reference is taken on the new provider or dropped on the old
// one.
NodeProviderAPI& NodeProviderAPI::operator=(const NodeProviderAPI& other) {
  provider_ = other.provider_;
  std::memcpy(user_, other.user_, sizeof user_);
  return *this;
}

// Creates or opens a path as the disposition says. For files, VL_CREATE_ALWAYS and VL_OPEN_ALWAYS
// return kExists when the file was already there and has been opened, so that code comes with a
// usable handle. From VL_CREATE_NEW the same code is a failure and *handle stays 0.
int NodeProviderAPI::create_file(const char* path, VLCreationDisposition disposition, uint64_t* handle,
                                 bool is_dir) {
  if (path == nullptr || handle == nullptr) return err(sa_err::kInvalid);
  api_log(0, "NodeProviderAPI::create_file", "%s %s is dir:%d", path, disposition_name(disposition), is_dir ? 1 : 0);
  *handle = 0;
  // The disposition is not used for directories: the directory is simply created, and an existing
  // one is reported through the provider's error. The handle is a local number, filled in whatever
  // the answer, so callers must go by the return value.
  if (is_dir) {
    Sync made;
    provider_->asyn_create_dir(path, &made, kDirectoryMode, 0, kTimeoutMs);
    const int e = made.wait();
    *handle = new_directory_handle();
    return e;
  }
  // Creation yields no handle, so each path that creates a file has to open it afterwards.
  auto create = [&] {
    Sync s;
    FileCreateOptions options;
    provider_->asyn_create_file(path, &s, &options, kDirectoryMode, 3, -1, 0, 0, kTimeoutMs);
    return s.wait();
  };
  auto open = [&] {
    Sync s;
    provider_->asyn_open_file(path, 6, &s, 0, kTimeoutMs);
    const int e = s.wait();
    if (e == 0) *handle = s.handle;
    return e;
  };
  auto truncate = [&] {
    Sync s;
    provider_->asyn_truncate_file(path, &s, 0, 0, kTimeoutMs);
    return s.wait();
  };
  const int exists = static_cast<int>(sa_err::kExists);
  switch (disposition) {
    case VL_CREATE_ALWAYS: {
      int e = create();
      if (e == 0) return open();
      // Only "already exists" leads on to truncation; another error is final.
      if (e != exists) return e;
      e = truncate();
      if (e != 0) return e;
      e = open();
      // The file is now empty and open; kExists tells the caller that it was there before.
      return e == 0 ? exists : e;
    }
    case VL_OPEN_ALWAYS: {
      int e = open();
      if (e == 0) return exists;
      // Creation is tried only when the path was not found. Other errors, such as refused access,
      // go back unchanged instead of being hidden by a failing create.
      if (e != static_cast<int>(sa_err::kNoEntry) && e != static_cast<int>(sa_err::kPathNotFound)) return e;
      e = create();
      return e == 0 ? open() : e;
    }
    case VL_OPEN_EXISTING:
      return open();
    case VL_TRUNCATE_EXISTING: {
      // Truncation comes first and fails if it cannot be done, so no handle is opened to a file
      // that still has its old content.
      const int e = truncate();
      return e == 0 ? open() : e;
    }
    case VL_CREATE_NEW:
    // An unknown disposition is handled like VL_CREATE_NEW, the choice that leaves an existing
    // file alone.
    default: {
      const int e = create();
      return e == 0 ? open() : e;
    }
  }
}

int NodeProviderAPI::close_file(uint64_t handle) {
  // Directory handles are made up in create_file and were never given to the provider, so there is
  // nothing to close there.
  if (is_directory_handle(handle)) return 0;
  Sync s;
  provider_->asyn_close_file(handle, &s, 0, kTimeoutMs);
  return s.wait();
}

// Reads up to length bytes in pieces, each waited for before the next is sent. *read holds the
// bytes gathered so far on errors too, and reaching the end of the file is returned as kEndOfFile
// rather than 0, so a caller must look at *read even when the result is not 0.
int NodeProviderAPI::read_file(uint64_t handle, char* buffer, uint64_t offset, uint32_t length, uint32_t* read) {
  api_log(0, "NodeProviderAPI::read_file", "handle %llu, offset %llu len %u", static_cast<unsigned long long>(handle),
          static_cast<unsigned long long>(offset), length);
  if (read != nullptr) *read = 0;
  // Tested before the pointers, so an empty read succeeds even with a null buffer.
  if (length < 1) return 0;
  if (buffer == nullptr || read == nullptr) return err(sa_err::kInvalid);
  uint32_t total = 0;
  while (total < length) {
    // A length of 2621440 (2.5 MiB) is read as 1048576, 1048576 and 524288 bytes. After a short
    // answer the next piece starts where the data ended, not at the next piece boundary.
    const uint32_t piece = std::min(kPiece, length - total);
    Sync s(buffer + total, piece);
    provider_->asyn_read_file(handle, offset + total, piece, &s, 0xFFFFFFFFu, true, 2, false, 0, kTimeoutMs);
    const int e = s.wait();
    if (e != 0 && e != static_cast<int>(sa_err::kEndOfFile)) {
      *read = total;
      return e;
    }
    // Done before the end-of-file return, because that answer can carry the file's last bytes.
    total += s.count;
    if (e != 0) {
      *read = total;
      return e;
    }
    // A short answer without the end of the file would loop forever.
    if (s.count == 0) break;
  }
  *read = total;
  return 0;
}

void NodeProviderAPI::asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, IVelfsReadFileNT* done,
                                     uint64_t context) {
  api_log(0, "NodeProviderAPI::asyn_read_file", "handle %llu offset %llu len %u",
          static_cast<unsigned long long>(handle), static_cast<unsigned long long>(offset), length);
  // Sent as one request, without the splitting read_file does; done gets the provider's answer
  // unchanged, with the caller's context.
  provider_->asyn_read_file(handle, offset, length, new ReadForward(done), 0, true, 2, false, context, kTimeoutMs);
}

// Writes in pieces of at most kPiece, each waited for before the next. On failure *written tells
// how many bytes were acknowledged, so a caller can go on from offset + *written. Unlike
// read_file, a length of 0 is refused.
int NodeProviderAPI::write_file(uint64_t handle, const char* buffer, uint64_t offset, uint32_t length,
                                uint32_t* written) {
  api_log(0, "NodeProviderAPI::write_file", "handle:%llu buf:%p offset:%llu req-len :%u",
          static_cast<unsigned long long>(handle), static_cast<const void*>(buffer),
          static_cast<unsigned long long>(offset), length);
  if (written != nullptr) *written = 0;
  if (buffer == nullptr || length == 0 || written == nullptr) return err(sa_err::kInvalid);
  uint32_t total = 0;
  int e = 0;
  while (total < length) {
    const uint32_t piece = std::min(kPiece, length - total);
    Sync s;
    provider_->asyn_write_file(handle, offset + total, buffer + total, piece, &s, 0, kTimeoutMs);
    e = s.wait();
    if (e != 0) {
      api_log(3, "NodeProviderAPI::write_file", "write_file handle:%llx, offset: %lld, written_len: %d, err: %d",
              static_cast<unsigned long long>(handle), static_cast<long long>(offset + total),
              static_cast<int>(total), e);
      break;
    }
    if (s.count == 0) {
      e = static_cast<int>(sa_err::kFailure);  // no progress: never a silent success
      break;
    }
    // A partly accepted piece moves on by the acknowledged bytes only, and the rest is sent again
    // with the next one.
    total += s.count;
  }
  *written = total;
  return e;
}

void NodeProviderAPI::asyn_write_file(uint64_t handle, uint64_t offset, const char* buffer, uint32_t length,
                                      IVelfsWriteFileNT* done, uint64_t context) {
  provider_->asyn_write_file(handle, offset, buffer, length, new WriteForward(done), context, kTimeoutMs);
}

int NodeProviderAPI::get_file_info(const char* path, VLDirContent::Entry* entry, int) {
  if (path == nullptr || entry == nullptr) return err(sa_err::kInvalid);
  api_log(0, "NodeProviderAPI::get_file_info", "filename:%s ", path);
  Sync s;
  provider_->asyn_get_file_attr(path, &s, 0, kTimeoutMs);
  // The entry is copied out after a failure as well, so its content means something only when 0 is
  // returned.
  const int e = s.wait();
  *entry = s.entry;
  std::printf("NodeProviderAPI::get_file_info() ret:%d, name:%s\n", e, path);
  return e;
}

int NodeProviderAPI::set_file_size(const char* path, uint64_t size) {
  if (path == nullptr) return err(sa_err::kInvalid);
  api_log(0, "NodeProviderAPI::set_file_size", "filename %s size %llu", path, static_cast<unsigned long long>(size));
  Sync s;
  provider_->asyn_truncate_file(path, &s, size, 0, kTimeoutMs);
  const int e = s.wait();
  // Success is logged at level 1 and failure at level 3.
  api_log(e == 0 ? 1 : 3, "NodeProviderAPI::set_file_size", "ret:%d, name:%s", e, path);
  return e;
}

int NodeProviderAPI::del_file(const char* path) {
  if (path == nullptr) return err(sa_err::kInvalid);
  api_log(0, "NodeProviderAPI::del_file", "filename %s", path);
  Sync s;
  provider_->asyn_delete_file(path, &s, 1, 0, kTimeoutMs);
  const int e = s.wait();
  std::printf("NodeProviderAPI::del_file()->delete file: %d, name:%s\n", e, path);
  return e;
}

int NodeProviderAPI::del_dir(const char* path) {
  if (path == nullptr) return err(sa_err::kInvalid);
  api_log(0, "NodeProviderAPI::del_dir", "dir name %s", path);
  Sync s;
  provider_->asyn_delete_empty_dir(path, &s, 0, kTimeoutMs);
  const int e = s.wait();
  std::printf("NodeProviderAPI::del_dir()->delete dir: %d, name:%s\n", e, path);
  return e;
}

int NodeProviderAPI::move_file(const char* existing, const char* new_path, bool replace) {
  if (existing == nullptr || new_path == nullptr) return err(sa_err::kInvalid);
  api_log(0, "NodeProviderAPI::move_file", "%s -> %s replace %d", existing, new_path, replace ? 1 : 0);
  Sync s;
  provider_->asyn_rename_file(existing, new_path, replace, &s, 0, kTimeoutMs);
  const int e = s.wait();
  std::printf("NodeProviderAPI::move_file(): ret:%d, existname:%s, newname:%s\n", e, existing, new_path);
  return e;
}

int NodeProviderAPI::get_dir_entries(const char* path, VLDirContent* content) {
  if (path == nullptr || content == nullptr) return err(sa_err::kInvalid);
  api_log(0, "NodeProviderAPI::get_dir_entries", "%s", path);
  Sync s;
  provider_->asyn_list_dir(path, &s, 0, kTimeoutMs);
  // On failure *content is still overwritten, with an empty default object unless the answer
  // brought a listing.
  const int e = s.wait();
  *content = s.content;
  return e;
}

// Reports the system's figures to root, and to other users the tighter of their quota and the
// system's space. With a quota of 100 GiB, 30 used, and a system with 500 total and 50 free, the
// quota leaves 70 free, but the answer is 100 total and 50 free. On failure *space is not touched.
int NodeProviderAPI::get_disk_free(VLDiskFree* space) {
  if (space == nullptr) return err(sa_err::kInvalid);
  Sync s;
  provider_->asyn_get_disk_free(&s, 0, kTimeoutMs);
  int e = s.wait();
  if (e != 0) return e;
  VLDiskFree got = s.space;
  if (std::strcmp(user_, "root") != 0) {
    UserInfo info;
    e = provider_->get_user_info(user_, &info);
    if (e != 0) {
      api_log(3, "NodeProviderAPI::get_disk_free", "fail to get user info. username:%s error:%s", user_, text_of(e));
      return e;
    }
    VLDiskFree user;
    user.total_bytes = info.quota;
    // Checked before subtracting: the values are unsigned, so going over the quota would otherwise
    // wrap to a huge free size.
    if (info.used > info.quota) {
      api_log(3, "NodeProviderAPI::get_disk_free", "username:%s total size %llu bytes < used size %llu bytes", user_,
              static_cast<unsigned long long>(info.quota), static_cast<unsigned long long>(info.used));
      user.total_free_bytes = 0;
    } else {
      user.total_free_bytes = info.quota - info.used;
    }
    user.free_bytes_available = user.total_free_bytes;
    if (got.total_bytes < user.total_bytes) {
      // The message says that the system's total space is smaller than the user's quota.
      api_log(2, "NodeProviderAPI::get_disk_free", "系统总空间:%llu bytes 小于用户配额:%llu bytes",
              static_cast<unsigned long long>(got.total_bytes), static_cast<unsigned long long>(user.total_bytes));
      user.total_bytes = got.total_bytes;
    }
    if (got.total_free_bytes < user.total_free_bytes) {
      // The message says that the system's free space is smaller than what is left of the user's
      // quota.
      api_log(2, "NodeProviderAPI::get_disk_free", "系统总空闲空间:%llu bytes 小于用户可用配额:%llu bytes",
              static_cast<unsigned long long>(got.total_free_bytes),
              static_cast<unsigned long long>(user.total_free_bytes));
      user.total_free_bytes = got.total_free_bytes;
      user.free_bytes_available = got.total_free_bytes;
    }
    got = user;
  }
  *space = got;
  return 0;
}

int NodeProviderAPI::change_passwd(const char* old_password, const char* new_password) {
  if (old_password == nullptr || new_password == nullptr) return err(sa_err::kInvalid);
  Sync s;
  // The true flag goes with the old password, whereas the administration interface passes false
  // and no old password. The null description and the quota 0 are the "keep" values, so only the
  // password changes.
  provider_->asyn_change_user(user_, new_password, nullptr, 0, true, old_password, &s);
  const int e = s.wait();
  // The password itself is never printed.
  std::printf("NodeProviderAPI::change_passwd() ret:%d user:%s\n", e, user_);
  return e;
}

// Splits a path's mode into owner and other rights, each 0 to 7; a mode of 0750 gives 7 and 0, and
// the group digit is not reported. Nothing is written to the outputs on failure.
int NodeProviderAPI::get_access(const char* path, char* owner, uint32_t* owner_rights, uint32_t* other_rights,
                                bool* is_dir) {
  if (path == nullptr || owner == nullptr || owner_rights == nullptr || other_rights == nullptr || is_dir == nullptr)
    return err(sa_err::kInvalid);
  Sync s;
  provider_->asyn_get_file_mod(path, &s, 0);
  const int e = s.wait();
  if (e != 0) return e;
  // owner must have room for 16 bytes. Clearing it and copying at most 15 keeps it terminated,
  // with a longer name cut.
  std::memset(owner, 0, 16);
  std::strncpy(owner, s.owner.c_str(), 15);
  *owner_rights = (s.mode >> 6) & 7u;
  *other_rights = s.mode & 7u;
  *is_dir = s.is_dir;
  return 0;
}

// Changes rights and owner, each only if its flag is set. The path's owner or root may set rights,
// but only root may give the path to someone else. The present rights are read first, both for the
// ownership test and to fill in the half that is not being set.
int NodeProviderAPI::change_access(const char* path, bool change_owner, const char* new_owner, bool set_owner_rights,
                                   uint32_t owner_rights, bool set_other_rights, uint32_t other_rights, int) {
  char owner[16];
  uint32_t current_owner_rights = 0, current_other_rights = 0;
  bool is_dir = false;
  int e = get_access(path, owner, &current_owner_rights, &current_other_rights, &is_dir);
  if (e != 0) return e;
  const bool root = std::strcmp(user_, "root") == 0;
  if (std::strcmp(owner, user_) != 0 && !root) return err(sa_err::kAccess);
  if (set_owner_rights || set_other_rights) {
    // The group digit is written as 0. With a present mode of 0750 and only the other rights set,
    // to 4, this gives 7 * 64 + 4 = 452, which is 0704.
    const uint32_t mode = (set_owner_rights ? owner_rights & 7u : current_owner_rights) * 64 +
                          (set_other_rights ? other_rights & 7u : current_other_rights);
    std::string normal;
    if (!normalise(path, normal)) return err(sa_err::kInvalid);
    Sync s;
    provider_->asyn_vl_chmod(normal.c_str(), mode, is_dir, &s, 0);
    e = s.wait();
    if (e != 0) return e;
  }
  // The mode change above has already been made by now, so an error from here on does not mean
  // that nothing was changed.
  if (!change_owner) return 0;
  if (!root) return err(sa_err::kAccess);
  if (new_owner == nullptr) return err(sa_err::kInvalid);
  // At most 14 characters, so an accepted name fits whole in the 16-byte owner buffers used with
  // get_access.
  if (std::strlen(new_owner) >= 15) return static_cast<int>(sa_err::kNameTooLong);
  Sync s;
  provider_->asyn_vl_chown(is_dir, path, new_owner, &s);
  return s.wait();
}

int NodeProviderAPI::make_softlink(const char* link, const char* target, int flag) {
  // Null is replaced for the log only, since formatting a null pointer with %s is undefined.
  api_log(0, "NodeProviderAPI::make_softlink", "%s -> %s", link != nullptr ? link : "", target != nullptr ? target : "");
  Sync s;
  // The provider takes the target before the link, the reverse of this method's own order.
  provider_->asyn_make_softlink(target, link, flag != 0, &s, 0, kTimeoutMs);
  return s.wait();
}
