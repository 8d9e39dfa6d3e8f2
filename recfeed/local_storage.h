// LocalDirStorage: IStorageAccess over a directory tree on this machine.
//
// The recording's absolute paths ("/V2.0/64/123456/1001_1_100/7.data") are
// taken below a root directory. Completions run on the object's own worker
// threads, never inside the issuing call. Paths with a ".." component or
// any other way out of the root are refused (sa_err::kInvalid).
//
// Operations issued before start or after stop complete at once, on the
// calling thread, with sa_err::kBadHandle.
//
// For tests it also counts what it was asked, can hold every completion
// until released, and can fail chosen operations. Thread-safe. The
// destructor (or stop) waits for the workers; every queued operation still
// completes first, so no completion is lost.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "recfeed/storage_access.h"

namespace recfeed {

class LocalDirStorage final : public IStorageAccess {
 public:
  struct ReadCall {
    std::string path;
    uint64_t offset;
    uint32_t length;
  };
  struct Counters {
    uint32_t opens = 0;
    uint32_t reads = 0;
    uint32_t closes = 0;
    uint32_t lists = 0;
    uint32_t open_handles = 0;
    uint32_t max_open_handles = 0;  // opens issued and not yet closed, at most
  };

  explicit LocalDirStorage(std::string root, unsigned workers = 4);
  ~LocalDirStorage() override;

  // Starts the workers; the login text is not used (always 0).
  int start(const std::string& login) override;
  void stop() override;

  void asyn_open_file(const std::string& path, IOpenFileNT* nt, uint64_t context,
                      uint32_t timeout_ms) override;
  void asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length, IReadFileNT* nt,
                      uint64_t context, uint32_t timeout_ms) override;
  void asyn_close_file(uint64_t handle, ICloseFileNT* nt, uint64_t context,
                       uint32_t timeout_ms) override;
  void asyn_list_dir(const std::string& path, IContentDirNT* nt, uint64_t context,
                     uint32_t timeout_ms) override;

  // Test switches. A fault matches a path that ends with `suffix`.
  void fail_open(const std::string& suffix, int error);
  void fail_read(const std::string& suffix, uint64_t offset, int error);
  void fail_list(const std::string& suffix, int error);
  void clear_faults();
  // While held, operations queue and their completions do not run: every
  // kind, or only opens.
  enum class Hold { kAll, kOpens };
  void hold(Hold what = Hold::kAll);
  void release();
  // Waits until at least n operations (opens only: n opens) are queued;
  // returns how many.
  size_t wait_queued(size_t n, Hold what = Hold::kAll);
  Counters counters() const;
  std::vector<ReadCall> reads() const;
  void clear_log();

 private:
  struct OpenFile {
    int fd;
    std::string path;
  };
  struct Job {
    bool open;
    std::function<void()> run;
  };
  // False when no worker runs (the job is dropped, the caller answers).
  bool post(bool open, std::function<void()> job);
  bool runnable(const Job& job) const;
  void worker();
  bool local_path(const std::string& path, std::string& out) const;
  int fault(const std::map<std::string, int>& faults, const std::string& path) const;
  // The injected fault for `path`, or its local name (0); kInvalid for a
  // path that leaves the root.
  int resolve(const std::map<std::string, int>& faults, const std::string& path,
              std::string& local);

  const std::string root_;
  const unsigned worker_count_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable queued_;
  std::deque<Job> jobs_;     // guarded by mutex_
  bool held_ = false;        // guarded by mutex_
  bool opens_held_ = false;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> threads_;
  std::map<uint64_t, OpenFile> files_;       // guarded by mutex_
  uint64_t next_handle_ = 1;                 // guarded by mutex_
  std::map<std::string, int> open_faults_;   // guarded by mutex_
  std::map<std::string, int> list_faults_;   // guarded by mutex_
  std::map<std::pair<std::string, uint64_t>, int> read_faults_;  // guarded by mutex_
  Counters counters_;                        // guarded by mutex_
  std::vector<ReadCall> read_log_;           // guarded by mutex_
};

}  // namespace recfeed
