// FailingDigest: while it lives, the digest of every file id fails (the
// crypto library refusing), so tests see what each request does with a
// name that has no file id. Make it while no request runs; it puts MD5
// back when it goes. Header-only.
#pragma once

#include <atomic>

#include "storage/access/core/file_id.h"

namespace access_test {

class FailingDigest {
 public:
  FailingDigest() { set_file_id_digest(&refuse); }
  ~FailingDigest() { set_file_id_digest(nullptr); }
  FailingDigest(const FailingDigest&) = delete;
  FailingDigest& operator=(const FailingDigest&) = delete;

  // Digests asked for since any FailingDigest was made.
  static int asked() { return asked_.load(); }

 private:
  static bool refuse(const void*, size_t, uint8_t*) {
    ++asked_;
    return false;
  }
  static inline std::atomic<int> asked_{0};
};

}  // namespace access_test
