// ZkWait: one ZooKeeper manager answer (get, create or set) waited for on
// the calling thread. Only for threads that are not ZooKeeper completion
// threads (start, the access-time thread, synchronous callers). Private to
// the provider.
#pragma once

#include <cstdint>
#include <string>

#include "storage/common/answer_latch.h"
#include "storage/provider/zk_types.h"

namespace provider {

class ZkWait final : public IGetNodeDataNT, public ICreateNodeNT, public ISetNodeDataNT {
 public:
  void on_get_node_data(int error, const char*, const char* data, int length, int32_t version, void*) override {
    latch_.settle(error, [&] {
      if (data != nullptr && length > 0) data_.assign(data, static_cast<size_t>(length));
      version_ = version;
    });
  }
  void on_create_node(int error, const char*, void*, const char*, int) override { latch_.settle(error); }
  void on_set_node_data(int error, const char*, void*) override { latch_.settle(error); }
  int wait() { return latch_.wait(); }
  // Valid after wait().
  const std::string& data() const { return data_; }
  int32_t version() const { return version_; }

 private:
  AnswerLatch latch_;
  std::string data_;      // set under the latch
  int32_t version_ = -1;  // set under the latch
};

}  // namespace provider
