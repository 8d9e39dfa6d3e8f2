// A limit on the size of the files this process writes, for one scope (a
// test's), to see what a writer does when a write fails with EFBIG. The
// signal such a write raises is ignored meanwhile, so the write fails as
// it does for a program that ignores it. The limit is process-wide: other
// files the process grows meanwhile (its logs) stop growing at it too.
// The limit and the signal's handling before it are restored when the
// object goes away.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace base_test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &before_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = before_;
    limit.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Whether the limit was set.
  bool usable() const { return set_; }

 private:
  rlimit before_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool set_ = false;
};

}  // namespace base_test
