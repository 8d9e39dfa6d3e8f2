// MonitorClt: attaches the agent to a local monitor server: at start a UDP
// socket and the 4096-byte block the server publishes under the name
// "Global\MonitorSvrKeeper_001" (a file of the private runtime directory),
// at stop both are released. Nothing is sent or read; the block's absence
// is normal (logged, and the agent runs).
//
// start and stop are called by the agent's init and uninit only.
#pragma once

#include <cstdint>
#include <mutex>

class MonitorClt {
 public:
  MonitorClt() = default;
  ~MonitorClt() { stop(); }
  MonitorClt(const MonitorClt&) = delete;
  MonitorClt& operator=(const MonitorClt&) = delete;

  // False only when the socket cannot be made.
  bool start();
  // Maps the block once; true when mapped.
  bool get_ipport();
  void stop();
  bool mapped() const { return view_ != nullptr; }
  // The block behind its 16-byte head while mapped (the monitor server's
  // layout), else null. Valid until stop().
  const uint8_t* data() const { return view_ == nullptr ? nullptr : static_cast<const uint8_t*>(view_) + 16; }

 private:
  std::mutex lock_;
  bool running_ = false;
  void* view_ = nullptr;
  int socket_ = -1;
};
