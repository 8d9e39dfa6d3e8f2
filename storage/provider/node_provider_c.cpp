/*
 * Runs user administration over one process-wide provider held in a lazily made singleton. Making
 * and ending the provider take the write lock; the user calls take the read lock and hold it until
 * their answer has arrived, so the provider cannot be deleted under them. Each user call checks
 * its arguments, passes a stack-allocated answer object to an asynchronous provider call, blocks
 * on it and returns the result as a plain error number.
 */
#include "storage/provider/node_provider_c.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/gmhelper/gm_rw_lock.h"
#include "storage/common/answer_latch.h"
#include "storage/common/sa_error.h"
#include "storage/provider/node_provider.h"
#include "storage/provider/provider_log.h"

namespace {

// A macro rather than a function, so that __LINE__ gives the line of the logging call.
#define c_log(level, function, ...) \
  xlog((level), kProviderLogMask, "NODE_PROVIDER", (function), "node_provider_c", __LINE__, __VA_ARGS__)

constexpr int kUserExists = 332;

int err(uint32_t code) { return static_cast<int>(code); }

struct Admin {
  GMRWLock lock;
  NodeProvider* provider = nullptr;  // guarded by lock
};
Admin& admin() {
  // Never deleted, so the lock is still valid for calls made while static objects are being
  // destroyed at exit.
  static Admin* one = new Admin;  // lives as long as the process
  return *one;
}

// Bytes of a quota in GiB; false for one that is not a positive finite
// number of bytes.
bool quota_bytes(double gib, uint64_t& bytes) {
  // The upper limit keeps the cast defined: 16.0e9 GiB is about 1.72e19 bytes, below the 2^64
  // (about 1.84e19) that uint64_t can hold. A quota of 1.5 gives 1610612736 bytes; one of 1e-10
  // passes here but truncates to 0 bytes and is refused below.
  if (!std::isfinite(gib) || gib <= 0.0 || gib > 16.0e9) return false;
  bytes = static_cast<uint64_t>(gib * 1073741824.0);
  return bytes > 0;
}

// One answer to a user call: the provider's callback settles the latch and wait() returns the code
// on the calling thread. Objects live on the caller's stack, so a function must not return between
// handing one over and wait() coming back.
class Wait final : public IAddUserNT, public IDeleteUserNT, public IChUserInfoNT, public IShowUserNT {
 public:
  void on_add_user(int ret, const char*, const char*, uint64_t) override { latch_.settle(ret); }
  void on_delete_user(int ret, const char*, uint64_t) override { latch_.settle(ret); }
  void on_change_user(int ret, const char*, const char*, uint64_t, uint64_t) override { latch_.settle(ret); }
  void on_show_users(int ret, const std::vector<UserInfo>& got, uint64_t) override {
    latch_.settle(ret, [&] { users = got; });
  }
  int wait() { return latch_.wait(); }
  std::vector<UserInfo> users;  // set under the latch

 private:
  AnswerLatch latch_;
};

}  // namespace

extern "C" {

void* start(const char* host, uint16_t port, const char* user, const char* password, int flag_a, int flag_b,
            int* error, const char* config_dir) {
  Admin& a = admin();
  // Held for the whole login, so two callers starting at once cannot both make a provider; the
  // second waits and then gets the first one's.
  GMWriteGuard guard(a.lock);
  if (error != nullptr) *error = 0;
  // The arguments are not looked at in this case: a different host or user has no effect until
  // stop has run.
  if (a.provider != nullptr) return a.provider;
  if (host == nullptr || user == nullptr || password == nullptr) {
    if (error != nullptr) *error = err(sa_err::kInvalid);
    return nullptr;
  }
  auto* made = new (std::nothrow) NodeProvider();
  if (made == nullptr) {
    if (error != nullptr) *error = err(sa_err::kNoMemory);
    return nullptr;
  }
  NodeProvider::StartArgs args;
  args.host = host;
  args.port = port;
  args.user = user;
  args.password = password;
  args.relative_paths = flag_a != 0;
  args.quick_listing = flag_b != 0;
  args.check_login = true;  // the administrator proves who it is
  args.config_dir = config_dir != nullptr ? config_dir : "";
  args.mapped = false;
  if (const char* root = std::getenv("REPLAYER_ROOT_INITIAL_PASSWORD"); root != nullptr && *root != '\0')
    args.root_initial_password = root;
  const int e = made->start(args);
  if (e != 0) {
    c_log(3, "start", "fail to start node provider for %s: %s", user, sa_error_text(e) ? sa_error_text(e) : "");
    delete made;
    if (error != nullptr) *error = e;
    return nullptr;
  }
  a.provider = made;
  return made;
}

void stop() {
  Admin& a = admin();
  GMWriteGuard guard(a.lock);
  if (a.provider == nullptr) return;
  a.provider->stop();
  delete a.provider;
  a.provider = nullptr;
}

int add_user(void*, const char* name, const char* password, const char* description, double quota_gib) {
  Admin& a = admin();
  GMReadGuard guard(a.lock);
  uint64_t quota = 0;
  if (a.provider == nullptr || name == nullptr || password == nullptr || !quota_bytes(quota_gib, quota))
    return err(sa_err::kInvalid);
  Wait w;
  a.provider->asyn_add_user(name, password, description, quota, &w);
  const int e = w.wait();
  // The provider's general codes are turned into user-specific ones here only; del_user and
  // ch_user pass on what they get.
  if (e == err(sa_err::kNoEntry)) return err(sa_err::kNoSuchUser);
  if (e == err(sa_err::kExists)) return kUserExists;
  return e;
}

int del_user(void*, const char* name) {
  Admin& a = admin();
  GMReadGuard guard(a.lock);
  if (a.provider == nullptr || name == nullptr) return err(sa_err::kInvalid);
  Wait w;
  a.provider->asyn_delete_user(name, &w);
  return w.wait();
}

int ch_user(void*, const char* name, const char* password, const char* description, double quota_gib) {
  Admin& a = admin();
  GMReadGuard guard(a.lock);
  uint64_t quota = 0;
  if (a.provider == nullptr || name == nullptr) return err(sa_err::kInvalid);
  // Exactly 0 skips the conversion and leaves quota at 0, which stands for "keep the old value"; a
  // negative or non-finite quota is refused.
  if (quota_gib != 0.0 && !quota_bytes(quota_gib, quota)) return err(sa_err::kInvalid);
  Wait w;
  // No old password here: only root may change users through this door.
  a.provider->asyn_change_user(name, password, description, quota, false, nullptr, &w);
  return w.wait();
}

UserInfo* get_users(void* unused, int* count, int* error) {
  Admin& a = admin();
  GMReadGuard guard(a.lock);
  // With a null pointer among the arguments nothing is written through the others, so the null
  // result comes without an error code.
  if (a.provider == nullptr || count == nullptr || error == nullptr) {
    c_log(3, "get_users", "g_c_api_provider=%p , num = %p ret = %p", static_cast<void*>(a.provider),
          static_cast<void*>(count), static_cast<void*>(error));
    return nullptr;
  }
  (void)unused;
  c_log(0, "get_users", "begin get users");
  Wait w;
  a.provider->asyn_show_users(&w, 0);
  *error = w.wait();
  *count = 0;
  c_log(0, "get_users", "end get users %s. num:%d", sa_error_text(*error) ? sa_error_text(*error) : "",
        static_cast<int>(w.users.size()));
  // Null with *error 0 means that there are no users; only a non-zero *error marks a failure.
  if (*error != 0 || w.users.empty()) return nullptr;
  auto* out = new (std::nothrow) UserInfo[w.users.size()];
  if (out == nullptr) {
    *error = err(sa_err::kNoMemory);
    return nullptr;
  }
  // A raw byte copy, so UserInfo must stay trivially copyable: no strings or other owning members.
  std::memcpy(out, w.users.data(), w.users.size() * sizeof(UserInfo));
  *count = static_cast<int>(w.users.size());
  return out;
}

// Must match the array new in get_users; deleting null does nothing.
void destory_mem(UserInfo* buffer) { delete[] buffer; }

}  // extern "C"
