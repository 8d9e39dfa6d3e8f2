// The OpenGL driver loaded on a thread of its own while the player starts
// (the cluster login, the feed's first frames), instead of on the first
// render's thread once the first picture is already there: a software
// driver takes a good part of a second to load. The connection the
// warm-up opens stays open for the process's life, so the driver stays
// loaded for the renders' own connections.
//
// One object, on the GUI thread, in main; its destructor waits for the
// thread (it does nothing without a display or without GLX).
#pragma once

#include <thread>

class GlWarmUp {
 public:
  GlWarmUp();
  ~GlWarmUp();
  GlWarmUp(const GlWarmUp&) = delete;
  GlWarmUp& operator=(const GlWarmUp&) = delete;

 private:
  std::thread thread_;
};
