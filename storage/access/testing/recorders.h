// Completion objects for tests of the cluster libraries: each records what
// its one call received, the thread it ran on and how many calls came, and
// lets the test wait for the call (a safety net of 30 s, not a measured
// time). Header-only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/access/asyn_node_access_intf.h"
#include "storage/access/core/file_item_tab.h"
#include "storage/access/core/file_reader.h"

namespace access_test {

// Lets a test wait for an asynchronous completion and then look at what it brought. Each recorder
// below implements one callback interface and hands arrive() a lambda that copies arguments into
// its own fields; Arrival runs the lambda under its lock, counts the call and wakes the waiters.
// The fields have no lock of their own, so a test reads them after a.wait() has returned true. A
// further call may overwrite them, while the two vectors in AccessNodesRec grow instead.
class Arrival {
 public:
  template <typename F>
  void arrive(F&& record) {
    // Recording comes before the count goes up, under one lock, so a waiter that sees the new
    // count also sees the fields. Notifying with the lock held keeps a waiter from returning, and
    // perhaps destroying the recorder, before notify_all() is done. The mutex is not recursive, so
    // record must not call back into this object.
    std::lock_guard hold(lock_);
    record();
    thread_ = std::this_thread::get_id();
    ++calls_;
    changed_.notify_all();
  }
  // The count is a running total: after wait(1), wait(2) needs one more call and returns at once
  // if that has already come. False means the time ran out.
  bool wait(int count = 1) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return calls_ >= count; });
  }
  int calls() {
    std::lock_guard hold(lock_);
    return calls_;
  }
  // The thread of the latest call; before the first it is a default id, which equals no running
  // thread.
  std::thread::id thread() {
    std::lock_guard hold(lock_);
    return thread_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::thread::id thread_;
};

struct OpenRec : ICAAOpenFileCB {
  Arrival a;
  uint32_t error = 0;
  uint64_t handle = 0;
  uint32_t block_size = 0;
  int32_t mode = 0;
  void on_open_file(uint32_t e, const char*, int32_t m, uint64_t h, uint32_t b, uint64_t) override {
    a.arrive([&] {
      error = e;
      handle = h;
      block_size = b;
      mode = m;
    });
  }
};

struct ReadRec : ICAAReadFileCB {
  Arrival a;
  uint32_t error = 0;
  uint32_t read = 0;
  uint64_t context = 0;
  std::string data;
  void on_read_file(uint32_t e, uint64_t, const char* d, uint64_t, uint32_t, uint32_t r, bool, uint64_t c) override {
    a.arrive([&] {
      error = e;
      read = r;
      context = c;
      // Copies exactly r bytes, zero bytes included, so data outlives the caller's buffer. A null
      // d gives an empty string whatever r says.
      data = d ? std::string(d, r) : std::string();
    });
  }
};

struct CloseRec : ICAACloseFileCB {
  Arrival a;
  uint32_t error = 0;
  void on_close_file(uint32_t e, uint64_t, uint64_t) override {
    a.arrive([&] { error = e; });
  }
};

struct LenRec : ICAAGetfilelenCB {
  Arrival a;
  uint32_t error = 0;
  uint64_t length = 0;
  void on_get_file_len(uint32_t e, const char*, uint64_t l, uint64_t) override {
    a.arrive([&] {
      error = e;
      length = l;
    });
  }
};

struct ExistRec : ICAAFileExistCB {
  Arrival a;
  uint32_t error = 0;
  // Starts as false, so it says something about the file only after wait() succeeded and error was
  // checked.
  bool exists = false;
  void on_file_exist(uint32_t e, const char*, bool x, uint64_t) override {
    a.arrive([&] {
      error = e;
      exists = x;
    });
  }
};

struct AttrRec : ICAAGetFileAttrCB {
  Arrival a;
  uint32_t error = 0;
  ClusterFileAttr attr;
  void on_get_file_attr(uint32_t e, const char*, const ClusterFileAttr* r, uint64_t) override {
    a.arrive([&] {
      error = e;
      // Without a result, attr keeps its earlier value, at first the defaults.
      if (r) attr = *r;
    });
  }
};

struct BlocksRec : ICAAQueryBlockValidInfoCB {
  Arrival a;
  uint32_t error = 0;
  uint8_t bits = 0;
  void on_query_block_valid_info(uint32_t e, const char*, uint32_t, uint8_t b, uint64_t) override {
    a.arrive([&] {
      error = e;
      bits = b;
    });
  }
};

struct SpaceRec : ICAAGetClusterSpaceInfoCB {
  Arrival a;
  uint32_t error = 0;
  uint64_t free_bytes = 0, total_bytes = 0;
  void on_get_cluster_space_info(uint32_t e, uint64_t f, uint64_t t, uint64_t) override {
    a.arrive([&] {
      error = e;
      free_bytes = f;
      total_bytes = t;
    });
  }
};

struct CreateRec : ICAACreateFileCB {
  Arrival a;
  uint32_t error = 0;
  void on_create_file(uint32_t e, const char*, int32_t, uint64_t, uint8_t, uint64_t) override {
    a.arrive([&] { error = e; });
  }
};

struct CreateWriteRec : ICAACreateWriteFileCB {
  Arrival a;
  uint32_t error = 0;
  uint32_t written = 0;
  void* argument = nullptr;
  void on_create_write_file(uint32_t e, const char*, int32_t, uint64_t, uint8_t, void* arg, const char*, uint32_t,
                            uint32_t w, uint64_t) override {
    a.arrive([&] {
      error = e;
      written = w;
      argument = arg;
    });
  }
};

struct WriteRec : ICAAWriteFileCB2 {
  Arrival a;
  uint32_t error = 0;
  uint32_t written = 0;
  // Only the pointer is kept, for comparison with the list the test passed; reading through it
  // needs that list still alive.
  const ClusterBufferRecord* list = nullptr;
  void on_write_file2(uint32_t e, uint64_t, const ClusterBufferRecord* l, uint32_t, uint64_t, uint32_t,
                      uint32_t w, uint64_t) override {
    a.arrive([&] {
      error = e;
      written = w;
      list = l;
    });
  }
};

struct SetEndRec : ICAASetEndOfFileCB {
  Arrival a;
  uint32_t error = 0;
  uint64_t length = 0;
  void on_set_end_of_file(uint32_t e, const char*, uint64_t l, uint64_t) override {
    a.arrive([&] {
      error = e;
      length = l;
    });
  }
};

struct DeleteRec : ICAADeleteFileCB {
  Arrival a;
  uint32_t error = 0;
  uint64_t context = 0;
  void on_delete_file(uint32_t e, const char*, uint64_t c) override {
    a.arrive([&] {
      error = e;
      context = c;
    });
  }
};

struct AccessNodesRec : IANTGetFileLenCB {
  Arrival a;
  // One entry per call here and in lists, so errors[i] and lists[i] belong together; length holds
  // just the last call's value.
  std::vector<int32_t> errors;
  std::vector<NodeList> lists;
  uint64_t length = 0;
  void on_ant_get_filelen(int32_t e, uint32_t, const char*, uint64_t l, const FileAttrRecord&, const NodeList& n,
                          uint64_t) override {
    a.arrive([&] {
      errors.push_back(e);
      lists.push_back(n);
      length = l;
    });
  }
};

struct HandleRec : IANTGetFileHandleCB {
  Arrival a;
  int32_t error = 0;
  uint64_t handle = 0;
  void on_ant_get_file_handle(int32_t e, uint64_t h, uint64_t) override {
    a.arrive([&] {
      error = e;
      handle = h;
    });
  }
};

}  // namespace access_test
