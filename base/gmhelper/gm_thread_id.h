// GMThreadID: a thread id value; 0 means none. Not synchronised: one
// value per owner.
#pragma once

#include <cstdint>

class GMThreadID {
 public:
  GMThreadID() = default;

  void reset() { id_ = 0; }
  // Becomes the calling thread's id.
  void setToCurrent();
  uint32_t value() const { return id_; }
  bool isNone() const { return id_ == 0; }
  bool isCurrent() const;

  friend bool operator==(const GMThreadID&, const GMThreadID&) = default;

 private:
  uint32_t id_ = 0;
};
