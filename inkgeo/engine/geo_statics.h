// Traffic figures of the engine, logged about once a second (messages) or
// every four seconds (bytes per kind). GEO_MsgStatic has no lock: each one
// is used by one thread. GEO_CallBackLenStatic is called from several
// threads and locks itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

class GEO_MsgStatic {
 public:
  explicit GEO_MsgStatic(const char* name);
  // Adds `count` messages of `bytes` bytes; once more than 1000 ms of the
  // window have passed, logs the rates per second and starts a new window.
  // `now` is GetTickMs() (a parameter so that tests step it).
  void pushMsgCount(int32_t count, int32_t bytes, int64_t now);
  void pushMsgCount(int32_t count, int32_t bytes);

 private:
  int32_t count_ = 0;
  int64_t window_start_;
  int32_t bytes_ = 0;
  std::string name_;
};

class GEO_CallBackLenStatic {
 public:
  enum Kind : int32_t { kIncremental = 0, kWhole = 1, kRelayed = 2, kReceived = 3 };
  GEO_CallBackLenStatic();
  // Adds `bytes` to the total of `kind` (0-3; others add nothing); every
  // 4000 ms logs the byte rates and clears the totals.
  void NotifyDataLen(int32_t kind, uint32_t bytes);

 private:
  std::mutex mutex_;
  int32_t window_start_;    // guarded by mutex_
  uint32_t totals_[4] = {};  // guarded by mutex_
};
