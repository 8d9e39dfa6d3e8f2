// ZkWait: one ZooKeeper manager answer (get, create or set) waited for on
// the calling thread. Only for threads that are not ZooKeeper completion
// threads (start, the access-time thread, synchronous callers). Private to
// the provider.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "storage/common/sa_error.h"
#include "storage/provider/zk_types.h"

namespace provider {

class ZkWait final : public IGetNodeDataNT, public ICreateNodeNT, public ISetNodeDataNT {
 public:
  void on_get_node_data(int error, const char*, const char* data, int length, int32_t version, void*) override {
    settle(error, data, length, version);
  }
  void on_create_node(int error, const char*, void*, const char*, int) override { settle(error, nullptr, 0, 0); }
  void on_set_node_data(int error, const char*, void*) override { settle(error, nullptr, 0, 0); }
  int wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return settled_; });
    return error_;
  }
  // Valid after wait().
  const std::string& data() const { return data_; }
  int32_t version() const { return version_; }

 private:
  void settle(int error, const char* data, int length, int32_t version) {
    std::lock_guard lock(mutex_);
    error_ = error;
    if (data != nullptr && length > 0) data_.assign(data, static_cast<size_t>(length));
    version_ = version;
    settled_ = true;
    done_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable done_;
  bool settled_ = false;               // guarded by mutex_
  int error_ = static_cast<int>(sa_err::kFailure);  // guarded by mutex_
  std::string data_;                   // guarded by mutex_
  int32_t version_ = -1;               // guarded by mutex_
};

}  // namespace provider
