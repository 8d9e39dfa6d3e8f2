/*
 * Publishes one shared block through a file in the runtime directory. The block is written through
 * a shared mapping that stays valid after the descriptor is closed. The token stored in the block
 * is compared with the object's own at destruction, which decides whether the file is removed.
 */
#include "tools/storage-service/monitor_block.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/runtime_names.h"

std::unique_ptr<MonitorBlock> MonitorBlock::create(uint32_t pid, uint64_t token, const AddrRecord& key,
                                                   plat::Error& error) {
  const std::string path = plat::runtime_object_path("mapping", kName, error);
  if (path.empty()) return nullptr;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = plat::last_error(("open " + path).c_str());
    return nullptr;
  }
  void* view = MAP_FAILED;
  // fchmod is needed because open applies its mode only to a file it creates; one left from an
  // earlier run keeps its old mode.
  if (::fchmod(fd, 0600) == 0 && ::ftruncate(fd, kSize) == 0) {
    view = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (view == MAP_FAILED) error = plat::last_error(("map " + path).c_str());
  ::close(fd);
  if (view == MAP_FAILED) return nullptr;
  auto* bytes = static_cast<uint8_t*>(view);
  // ftruncate keeps the bytes of a file that already has this size, so an earlier service's record
  // is cleared here.
  std::memset(bytes + 16, 0, kSize - 16);
  std::memcpy(bytes + 16, &key, sizeof(key));
  std::memcpy(bytes, &kMagic, 4);
  std::memcpy(bytes + 4, &pid, 4);
  std::memcpy(bytes + 8, &token, 8);
  return std::unique_ptr<MonitorBlock>(new MonitorBlock(path, bytes, token));
}

MonitorBlock::~MonitorBlock() {
  uint64_t owner = 0;
  std::memcpy(&owner, view_ + 8, 8);
  // A newer service took the block over: leave it to that one.
  if (owner == token_) ::unlink(path_.c_str());
  ::munmap(view_, kSize);
}
