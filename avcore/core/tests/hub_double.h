// The counts of the codec hub stand-in, when the stand-in is the hub this
// test runs against (absent from the real hub: then `available` is false).
#pragma once

#include <dlfcn.h>

namespace avtest {

struct HubCounts {
  bool available = false;
  int setLogFun = 0;
  int enter = 0;
  int leave = 0;
  void (*message)(const char*, ...) = nullptr;
};

inline HubCounts hub_counts() {
  struct Record {
    int setLogFun, enter, leave;
    void (*message)(const char*, ...);
  };
  using Counts = Record (*)();
  auto counts = reinterpret_cast<Counts>(dlsym(RTLD_DEFAULT, "CodecHubDoubleCounts"));
  if (counts == nullptr) return {};
  Record r = counts();
  return {true, r.setLogFun, r.enter, r.leave, r.message};
}

}  // namespace avtest
