// Controls of the stand-in recording feed (fake_feed.so), looked up by the
// tests with dlsym on the module the coordinator loaded.
//   fake_feed_take_calls: the exports called since the last take, as
//     "name[:argument]" lines; returns the text's length.
//   fake_feed_on_push_thread: runs job(arg) on the push thread that dp_start
//     starts; dp_stop ends that thread and waits for it, as the real feed does.
//   fake_feed_wait_started: waits until dp_start started the push thread.
//   fake_feed_refuse_seeks: dp_set_palytime refuses every seek (true) or
//     accepts it (false, the default).
//   fake_feed_during_seek: runs job(arg) once, inside the next
//     dp_set_palytime on the asking thread, before the answer is read (a
//     seek whose answer comes late).
//   fake_feed_seeks_taken: how many seeks dp_set_palytime accepted so far,
//     and where the last of them goes (-1 before any).
//   fake_feed_cmd / fake_feed_data: call the stored callbacks on the
//     caller's thread.
#pragma once

#include <dlfcn.h>

#include "recfeed/rec_feed_api.h"

using FakeFeedTakeCalls = int (*)(char* out, int size);
using FakeFeedOnPushThread = bool (*)(void (*job)(void*), void* arg);
using FakeFeedWaitStarted = void (*)();
using FakeFeedRefuseSeeks = void (*)(bool refuse);
using FakeFeedDuringSeek = void (*)(void (*job)(void*), void* arg);
using FakeFeedSeeksTaken = int (*)(int* last_seconds);
using FakeFeedCmd = void (*)(int code, void* payload);
using FakeFeedData = void (*)(const DpFrameInfo* info, const void* data, int length);

#if defined(FAKE_FEED_PATH)
namespace player_test {
// A control of the stand-in feed the coordinator loaded (null when it is
// not loaded).
template <typename T>
T feed_symbol(const char* name) {
  void* module = dlopen(FAKE_FEED_PATH, RTLD_NOW | RTLD_NOLOAD);
  T symbol = module != nullptr ? reinterpret_cast<T>(dlsym(module, name)) : nullptr;
  if (module != nullptr) dlclose(module);
  return symbol;
}
}  // namespace player_test
#endif
