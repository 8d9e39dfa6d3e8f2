// ZkReply: one answer of the ZooKeeper manager (get, create, delete or
// rename), waited for by the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "storage/provider/zk_types.h"

namespace provider_test {

class ZkReply : public IGetNodeDataNT, public ICreateNodeNT, public IDeleteNodeNT, public IRenameNodeNT {
 public:
  void on_get_node_data(int error, const char*, const char* data, int length, int32_t, void*) override {
    settle(error, data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string());
  }
  void on_create_node(int error, const char*, void*, const char*, int) override { settle(error); }
  void on_delete_node(int error, const char*, void*) override { settle(error); }
  void on_rename_node(int error, const char*, const char*, void*) override { settle(error); }
  // The answer's error, once it came; kNoAnswer (and a test failure) when
  // none came within a safety net of 120 s (not a measured time: requests
  // here have budgets of 20 s at most).
  static constexpr int kNoAnswer = -999;
  int wait() {
    std::unique_lock guard(mutex_);
    if (!done_.wait_for(guard, std::chrono::seconds(120), [&] { return settled_; })) {
      ADD_FAILURE() << "the ZooKeeper manager never answered";
      return kNoAnswer;
    }
    return error_;
  }
  // A read's bytes (after wait()).
  std::string data() {
    std::lock_guard guard(mutex_);
    return data_;
  }

 private:
  void settle(int error, std::string data = {}) {
    std::lock_guard guard(mutex_);
    error_ = error;
    data_ = std::move(data);
    settled_ = true;
    done_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable done_;
  bool settled_ = false;  // guarded by mutex_
  int error_ = -1;        // guarded by mutex_
  std::string data_;      // guarded by mutex_
};

}  // namespace provider_test
