// The user and access-right operations of NodeProvider (not slots of
// IVelFSAsynProvider): their record and completion interfaces. Each
// completion is called exactly once, on the calling thread for a refusal,
// else on a ZooKeeper thread; texts are valid only during the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One user as the user list and the user read hand it out (320 bytes).
struct UserInfo {
  char name[16];
  char address[16];
  int64_t create_time;
  int64_t access_time;
  char description[256];
  uint64_t quota;
  uint64_t used;
};
static_assert(sizeof(UserInfo) == 320);
static_assert(offsetof(UserInfo, create_time) == 32);
static_assert(offsetof(UserInfo, description) == 48);
static_assert(offsetof(UserInfo, quota) == 304);

class IAddUserNT {
 public:
  // `password` is always null: a password is never handed back.
  virtual void on_add_user(int ret, const char* name, const char* password, uint64_t context) = 0;

 protected:
  ~IAddUserNT() = default;
};
class IDeleteUserNT {
 public:
  virtual void on_delete_user(int ret, const char* name, uint64_t context) = 0;

 protected:
  ~IDeleteUserNT() = default;
};
class IChUserInfoNT {
 public:
  // `new_password` is always null: a password is never handed back.
  virtual void on_change_user(int ret, const char* new_password, const char* new_description, uint64_t quota,
                              uint64_t context) = 0;

 protected:
  ~IChUserInfoNT() = default;
};
class IShowUserNT {
 public:
  virtual void on_show_users(int ret, const std::vector<UserInfo>& users, uint64_t context) = 0;

 protected:
  ~IShowUserNT() = default;
};
class IGetFileModNT {
 public:
  // owner null, mode 0 and is_dir false on failure.
  virtual void on_get_file_mod(int ret, const char* path, const char* owner, unsigned mode, bool is_dir,
                               uint64_t context) = 0;

 protected:
  ~IGetFileModNT() = default;
};
class IVLChmodNT {
 public:
  virtual void on_chmod(int ret, const char* path, unsigned mode, uint64_t context) = 0;

 protected:
  ~IVLChmodNT() = default;
};
class IVLChownNT {
 public:
  virtual void on_chown(int ret, const char* path, const char* new_owner, uint64_t context) = 0;

 protected:
  ~IVLChownNT() = default;
};
