// MonitorBlock: the 4096-byte block the service publishes for local agents
// under the name "Global\MonitorSvrKeeper_001" (a file of mode 0600 in the
// private runtime directory, platform/runtime_names.h), which the agent's
// monitor client maps at its start.
//
// Layout: a 16-byte head (u32 magic "SSMB", u32 process id, u64 owner
// token) and behind it the service's key TCP address (24-byte address
// record); the rest is zero. The newest service of a runtime directory owns
// the block; a service removes it at its end only while it still owns it.
//
// Thread-safety: create and destruction from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "storage/common/addr_record.h"

class MonitorBlock {
 public:
  static constexpr const char* kName = "Global\\MonitorSvrKeeper_001";
  static constexpr uint32_t kSize = 4096;
  static constexpr uint32_t kMagic = 0x424D5353;  // "SSMB"

  // Null with `error` set when the block cannot be made.
  static std::unique_ptr<MonitorBlock> create(uint32_t pid, uint64_t token, const AddrRecord& key, plat::Error& error);
  ~MonitorBlock();
  MonitorBlock(const MonitorBlock&) = delete;
  MonitorBlock& operator=(const MonitorBlock&) = delete;

 private:
  MonitorBlock(std::string path, uint8_t* view, uint64_t token) : path_(std::move(path)), view_(view), token_(token) {}
  std::string path_;
  uint8_t* view_;
  uint64_t token_;
};
