/*
 * Lends blocks of files to other processes through shared memory and brings what they write back
 * to the files. A lend finds a block through cache_ or loads one into a slot that is unheld and
 * clean; give_back ends a hold and flushes with the last one. Flushing takes two locks in a fixed
 * order, the lender's mutex and then the block's lock word, and cuts out stale bytes before it
 * writes. Changes made to a file directly come in through invalidate, which uncaches the blocks
 * they touch. Sections left by dead processes are handled before new ones are made.
 */
#include "tools/storage-service/block_lender.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "storage/wire/share_mem_head.h"
#include "storage/common/sa_error.h"

namespace {

constexpr uint32_t kNoBuffer = 105;      // ENOBUFS: every block is held
constexpr uint32_t kLockWaitMs = 5000;   // a writer holds the word only while it copies

// Section numbers are unique in the process, so two services of one process
// (tests) never name the same object.
std::atomic<uint64_t> g_next_section{1};

// The service-private record in a block's header: which file and which
// 1 MiB block of it the block caches, so that the data of a killed
// service can be written back by the next one.
constexpr uint32_t kRecordAt = 6144;
constexpr uint32_t kRecordMagic = 0x42575341;  // "ASWB"
// The record is the magic (4 bytes), the path length (4), the block number (8) and then the path,
// hence the 16 bytes taken off.
constexpr uint32_t kRecordPathMax = share_mem::kHeaderSize - kRecordAt - 16;
// Keeps the record behind the 4-byte data size field, which lend writes into the same header.
static_assert(kRecordAt >= share_mem::kBlockDataSizeAt + 4);

// Gets the path from the descriptor itself, through its /proc/self/fd link, since no name is
// passed in. The path is stored without a terminating null; its length says where it ends.
void write_record(char* block, int fd, uint64_t file_block) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[kRecordPathMax];
  const ssize_t n = ::readlink(link, path, sizeof path);
  // A readlink that fills the whole buffer may have cut the path short, so it counts as no path at
  // all. A shortened path could name another file.
  const uint32_t length = n > 0 && static_cast<size_t>(n) < sizeof path ? static_cast<uint32_t>(n) : 0;
  const uint32_t magic = length != 0 ? kRecordMagic : 0;  // a path too long for the record: none
  std::memcpy(block + kRecordAt, &magic, 4);
  std::memcpy(block + kRecordAt + 4, &length, 4);
  std::memcpy(block + kRecordAt + 8, &file_block, 8);
  std::memcpy(block + kRecordAt + 16, path, length);
}

// The file and block named in `block`'s record; false when it has none.
bool read_record(const char* block, std::string& path, uint64_t& file_block) {
  uint32_t magic = 0, length = 0;
  std::memcpy(&magic, block + kRecordAt, 4);
  std::memcpy(&length, block + kRecordAt + 4, 4);
  // The length is checked before it is used, so the path copied below stays inside the header.
  if (magic != kRecordMagic || length == 0 || length >= kRecordPathMax) return false;
  std::memcpy(&file_block, block + kRecordAt + 8, 8);
  path.assign(block + kRecordAt + 16, length);
  return true;
}

// Either sign is enough: a set flag with an empty range list still counts as modified, and so does
// a listed range without the flag.
bool has_modified_data(const char* block) {
  uint64_t ranges[share_mem::kMaxRanges];
  return block[share_mem::kModifiedFlagAt] != 0 ||
         share_mem::read_ranges(block, share_mem::kModifiedRangesAt, ranges) != 0;
}

// Writes the modified ranges of `block` to `fd` at block `file_block`,
// then fdatasync. 0 or the errno of the failure.
// Writes the block bytes of `ranges` to their places in the file, then
// makes them durable; 0 or the failing call's errno.
uint32_t write_pieces_to(int fd, const char* block, uint64_t file_block, const uint64_t* ranges, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t at = share_mem::range_offset(ranges[i]);
    const uint32_t length = share_mem::range_length(ranges[i]);
    // The offset is tested first so that the subtraction after it cannot wrap around. The data
    // bytes start behind the header, so a range past kDataSize would read beyond this block.
    if (at >= share_mem::kDataSize || length > share_mem::kDataSize - at) continue;  // not ours to trust
    uint32_t done = 0;
    while (done < length) {
      // A write may take fewer bytes than asked; the loop goes on from done both in the block and
      // in the file. Block 3 with a range at 100 starts at file byte 3 * kDataSize + 100.
      const ssize_t w = ::pwrite(fd, block + share_mem::kHeaderSize + at + done, length - done,
                                 static_cast<off_t>(file_block * share_mem::kDataSize + at + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? static_cast<uint32_t>(errno) : EIO;
      done += static_cast<uint32_t>(w);
    }
  }
  // Success is reported only after the sync, because flush_locked clears the modified list on a 0
  // from here.
  return ::fdatasync(fd) == 0 ? 0 : static_cast<uint32_t>(errno);
}

uint32_t write_ranges_to(int fd, const char* block, uint64_t file_block) {
  uint64_t ranges[share_mem::kMaxRanges];
  const uint32_t n = share_mem::read_ranges(block, share_mem::kModifiedRangesAt, ranges);
  return write_pieces_to(fd, block, file_block, ranges, n);
}

// Sections of our namespace whose service is gone (a killed service cannot
// remove its own; POSIX shared memory lives in /dev/shm): their written
// data go back to their files under `root`, then they are removed. A
// section with data that could not be written stays.
void recover_orphan_sections(const std::string& root) {
  plat::Error error;
  // An empty prefix would match every name in /dev/shm, so the scan is given up then.
  const std::string prefix = share_mem::share_section_prefix(error);
  DIR* dir = prefix.empty() ? nullptr : ::opendir("/dev/shm");
  if (dir == nullptr) return;
  char* real_root = ::realpath(root.c_str(), nullptr);
  // The root is resolved because the recorded paths come from /proc links, which are resolved too.
  // The closing slash keeps a root /data/a from matching a file in /data/ab.
  const std::string under = real_root != nullptr ? std::string(real_root) + "/" : std::string();
  std::free(real_root);
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    // Only ESRCH shows that the process is gone. A kill that fails with EPERM means it exists
    // under another user, and its section is left alone.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string object = "/" + name;
    bool all_written = true;
    const int fd = ::shm_open(object.c_str(), O_RDWR | O_CLOEXEC, 0);
    struct stat st {};
    // Only sections owned by our own effective user are read, as their headers name the files to
    // be written.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && st.st_size > 0) {
      void* view = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
      if (view != MAP_FAILED) {
        const char* base = static_cast<const char*>(view);
        // Steps through whole blocks only; a tail shorter than kBlockSize is not read.
        for (off_t at = 0; at + share_mem::kBlockSize <= st.st_size; at += share_mem::kBlockSize) {
          const char* block = base + at;
          std::string path;
          uint64_t file_block = 0;
          if (!has_modified_data(block) || !read_record(block, path, file_block)) continue;
          if (under.empty() || path.compare(0, under.size(), under) != 0) {
            all_written = false;  // another service's file: left for it
            continue;
          }
          // O_NOFOLLOW refuses a path whose last part has become a symbolic link, and without
          // O_CREAT a file deleted since is not made anew. Both count as failures and keep the
          // section.
          const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
          const uint32_t failed = file < 0 ? static_cast<uint32_t>(errno) : write_ranges_to(file, block, file_block);
          if (file >= 0) ::close(file);
          if (failed != 0) {
            std::fprintf(stderr, "storage-service: data a killed service left for %s not written back: %s\n",
                         path.c_str(), std::strerror(static_cast<int>(failed)));
            all_written = false;
          }
        }
        ::munmap(view, static_cast<size_t>(st.st_size));
      }
    }
    if (fd >= 0) ::close(fd);
    // One block that failed or lies outside the root keeps the whole section, including blocks
    // already written, which a later start then writes again.
    if (all_written) ::shm_unlink(object.c_str());
  }
  ::closedir(dir);
}

}  // namespace

std::unique_ptr<BlockLender> BlockLender::create(FileStore& store, uint32_t pid, uint64_t owner, uint32_t sections,
                                                 uint16_t slots, const std::string& data_root,
                                                 uint32_t fail_write_backs, plat::Error& error) {
  if (sections == 0 || slots == 0) {
    error = {EINVAL, "a block lender needs at least one section of one block"};
    return nullptr;
  }
  // Runs before any block is loaded, so that loads read the files with the recovered data already
  // in them.
  recover_orphan_sections(data_root);
  // An owner of 0 is replaced by 1, so this lender does not take a lock word with the value 0.
  std::unique_ptr<BlockLender> lender(new BlockLender(store, owner == 0 ? 1 : owner, slots, fail_write_backs));
  const size_t size = static_cast<size_t>(slots) * share_mem::kBlockSize;
  for (uint32_t i = 0; i < sections; ++i) {
    Section s;
    s.handle = g_next_section.fetch_add(1);
    s.name = share_mem::share_section_name(pid, s.handle, error);
    if (s.name.empty()) return nullptr;
    // O_EXCL makes the call fail on an existing object instead of sharing its memory with whoever
    // made it.
    int fd = ::shm_open(s.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
      // Left by a process that had our pid before: it is dead, take the name.
      ::shm_unlink(s.name.c_str());
      fd = ::shm_open(s.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
      error = plat::last_error(("create shared section " + s.name).c_str());
      // Returning destroys the half-built lender, whose destructor unmaps and removes the sections
      // made in earlier rounds. The current one is not in sections_ yet and so must be cleaned up
      // here.
      return nullptr;
    }
    void* view = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
      view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (view == MAP_FAILED) {
      error = plat::last_error(("map shared section " + s.name).c_str());
      ::close(fd);
      ::shm_unlink(s.name.c_str());
      return nullptr;
    }
    ::close(fd);
    s.view = static_cast<char*>(view);
    s.size = size;
    lender->sections_.push_back(s);
    // Slots are appended section by section, the order that slot_of relies on when it computes a
    // position. blocks_ does not grow after this, so the positions in cache_ and pointers to slots
    // stay valid.
    for (uint32_t k = 0; k < slots; ++k) {
      Slot slot;
      slot.block = s.view + static_cast<size_t>(k) * share_mem::kBlockSize;
      slot.section = s.handle;
      slot.index_in_section = k;
      lender->blocks_.push_back(slot);
    }
  }
  return lender;
}

BlockLender::~BlockLender() {
  std::vector<bool> keep(sections_.size(), false);
  {
    std::lock_guard hold(mutex_);
    for (Slot& s : blocks_) {
      // A section is kept as a whole when even one of its blocks cannot be flushed. Subtracting
      // the first handle gives the section's position, which takes the handles of one lender as
      // consecutive.
      if (!flush_locked(s)) {
        // Its data stay in the section for the next start to write back.
        keep[s.section - sections_.front().handle] = true;
      }
      if (s.fd >= 0) ::close(s.fd);
    }
  }
  for (size_t i = 0; i < sections_.size(); ++i) {
    ::munmap(sections_[i].view, sections_[i].size);
    if (keep[i]) {
      std::fprintf(stderr, "storage-service: section %s kept: it holds data not written to their file\n",
                   sections_[i].name.c_str());
    } else {
      ::shm_unlink(sections_[i].name.c_str());
    }
  }
}

// Reverses address_of: the section handle is above bit 16, the slot number plus one below it, so a
// low part of 0 is no block. With a first handle of 4 and 8 slots, address 327683 is section 5,
// index 3, and yields blocks_[1 * 8 + 2], the slot at 10. Null for an address outside this
// lender's sections.
BlockLender::Slot* BlockLender::slot_of(uint64_t block_address) {
  const uint64_t section = block_address >> 16;
  const uint64_t index = (block_address & 0xFFFF);
  if (sections_.empty() || index == 0 || index > slots_ || section < sections_.front().handle) return nullptr;
  const uint64_t ordinal = section - sections_.front().handle;
  if (ordinal >= sections_.size()) return nullptr;
  return &blocks_[ordinal * slots_ + (index - 1)];
}

uint32_t BlockLender::lend(uint64_t handle, uint64_t index, BlockDesc& out, char*& block, uint32_t holder) {
  // The lender works on its own descriptor, so a block can still be written back after the
  // borrower's handle is closed. Each path below must close it or hand it to the slot.
  const int fd = store_.duplicate_fd(handle);
  if (fd < 0) return sa_err::kBadHandle;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const uint32_t e = static_cast<uint32_t>(errno);
    ::close(fd);
    return e;
  }
  // Keyed by device and inode, so two handles open on the same file share one block.
  const FileKey key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  std::lock_guard hold(mutex_);
  Slot* slot = nullptr;
  if (auto it = cache_.find({key, index}); it != cache_.end()) {
    slot = &blocks_[it->second];
    ::close(fd);
  } else {
    // The least recently used block that nobody holds and that holds no
    // written data (a block whose write-back failed gets another try).
    for (Slot& s : blocks_) {
      // The age test comes before the flush, so a dirty block is written only if it would replace
      // the present pick. With last uses 7, 3 and 5 the pick goes from 7 to 3 and the block at 5
      // is not flushed. Slots never lent have 0 and go first.
      if (s.holds == 0 && (slot == nullptr || s.last_use < slot->last_use) && (!dirty(s) || flush_locked(s))) {
        slot = &s;
      }
    }
    if (slot == nullptr) {
      ::close(fd);
      return kNoBuffer;
    }
    // The old cache entry must go before the data are overwritten. If the read below fails, the
    // slot is left free, with no key pointing to half-loaded data.
    drop_locked(*slot);
    char* data = slot->block + share_mem::kHeaderSize;
    uint32_t got = 0;
    while (got < share_mem::kDataSize) {
      const ssize_t n = ::pread(fd, data + got, share_mem::kDataSize - got,
                                static_cast<off_t>(index * share_mem::kDataSize + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const uint32_t e = static_cast<uint32_t>(errno);
        ::close(fd);
        return e;
      }
      // The end of the file is not an error: a block partly or wholly past it is lent with zeros
      // for the rest, and the existing list covers just the bytes read.
      if (n == 0) break;
      got += static_cast<uint32_t>(n);
    }
    std::memset(data + got, 0, share_mem::kDataSize - got);
    // Clears the header left by the former file, its ranges and record included, but not the first
    // kGuardSize bytes. The size, the existing range and the record must therefore be written
    // after this.
    char* head = slot->block + share_mem::kGuardSize;
    std::memset(head, 0, share_mem::kHeaderSize - share_mem::kGuardSize);
    const uint32_t size = share_mem::kDataSize;
    std::memcpy(slot->block + share_mem::kBlockDataSizeAt, &size, 4);
    if (got > 0) {
      const uint64_t all = share_mem::make_range(0, got);
      share_mem::write_ranges(slot->block, share_mem::kExistingRangesAt, &all, 1);
    }
    write_record(slot->block, fd, index);
    slot->key = key;
    slot->file_block = index;
    // From here the slot owns the descriptor, and drop_locked or the destructor closes it.
    slot->fd = fd;
    slot->cached = true;
    cache_[{key, index}] = static_cast<size_t>(slot - blocks_.data());
  }
  // Holds are counted twice, in total and by process: the total decides when the block may be
  // reused, the other whether a process may release it.
  ++slot->holds;
  ++slot->holders[holder];
  slot->last_use = ++use_clock_;
  out = BlockDesc();
  out.numa_node = 0;
  out.block_address = address_of(*slot);
  out.view_offset = static_cast<uint64_t>(slot->index_in_section) * share_mem::kBlockSize;
  out.section_handle = slot->section;
  out.block_size = share_mem::kDataSize;
  block = slot->block;
  return 0;
}

// Returns true once the hold is taken back, even if the flush that follows fails; that error is
// kept in the slot for flush_error to find.
bool BlockLender::give_back(uint64_t block_address, uint32_t holder) {
  std::lock_guard hold(mutex_);
  Slot* s = slot_of(block_address);
  if (s == nullptr || s->holds == 0) return false;
  auto mine = s->holders.find(holder);
  if (mine == s->holders.end()) return false;
  // An entry is removed at 0, so a further release by the same process is refused even while
  // others hold the block.
  if (--mine->second == 0) s->holders.erase(mine);
  // A block that invalidate took out of the cache is dropped with its last hold. One still cached
  // stays loaded for the next lend.
  if (--s->holds == 0 && flush_locked(*s) && !s->cached) drop_locked(*s);
  return true;
}

uint32_t BlockLender::flush_error(uint64_t handle) {
  const int fd = store_.duplicate_fd(handle);
  if (fd < 0) return 0;
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  // A handle that cannot be resolved gives 0, the same answer as a file without a failure.
  if (!known) return 0;
  return flush_error_of(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

uint32_t BlockLender::flush_error_of(uint64_t dev, uint64_t ino) {
  std::lock_guard hold(mutex_);
  // Every block of the file counts: one that was written back does not
  // make another one's failure go away.
  for (const Slot& s : blocks_) {
    // An error counts only while the block still has modified data, so one whose written ranges
    // were all cut away no longer reports it.
    if (s.write_back_error != 0 && s.key.dev == dev && s.key.ino == ino && dirty(s)) return s.write_back_error;
  }
  return 0;
}

std::vector<BlockLender::BlockUsage> BlockLender::usage(uint64_t dev, uint64_t ino) const {
  std::lock_guard hold(mutex_);
  std::vector<BlockUsage> out;
  for (const Slot& s : blocks_) {
    // Uncached blocks are listed too while they keep their descriptor, as when they are still held
    // or wait for a write-back.
    if (s.fd < 0 && s.holds == 0) continue;
    // Both values 0 mean no filter; if either is set, both must match.
    if ((dev != 0 || ino != 0) && (s.key.dev != dev || s.key.ino != ino)) continue;
    BlockUsage u;
    u.dev = s.key.dev;
    u.ino = s.key.ino;
    u.file_block = s.file_block;
    u.address = address_of(s);
    u.holds = s.holds;
    uint64_t ranges[share_mem::kMaxRanges];
    u.modified_ranges = share_mem::read_ranges(s.block, share_mem::kModifiedRangesAt, ranges);
    const uint32_t n = share_mem::read_ranges(s.block, share_mem::kExistingRangesAt, ranges);
    for (uint32_t i = 0; i < n; ++i) u.existing_bytes += share_mem::range_length(ranges[i]);
    out.push_back(u);
  }
  return out;
}

void BlockLender::flush_dirty() {
  std::lock_guard hold(mutex_);
  for (Slot& s : blocks_) {
    // A stale block kept only for its data goes once they are written.
    if (flush_locked(s) && s.holds == 0 && !s.cached) drop_locked(s);
  }
}

// A slot without a descriptor has no file to write to, so whatever its header says does not count.
bool BlockLender::dirty(const Slot& s) { return s.fd >= 0 && has_modified_data(s.block); }

// Expects mutex_ to be held and takes the block's lock word itself, for which it can wait up to
// kLockWaitMs while other calls on the lender wait too. On failure the modified ranges stay, so
// calling it again is the retry.
bool BlockLender::flush_locked(Slot& s) {
  if (!dirty(s)) return true;
  if (!share_mem::lock(s.block, owner_, kLockWaitMs)) {
    std::fprintf(stderr, "storage-service: block %llu stays locked by %llx; its data are not written yet\n",
                 static_cast<unsigned long long>(address_of(s)),
                 static_cast<unsigned long long>(share_mem::lock_owner(s.block)));
    return false;
  }
  // Bytes written to the file directly since are newer than the block's.
  if (!apply_stale_locked(s)) {
    share_mem::unlock(s.block);
    return false;
  }
  uint32_t failed = 0;
  // Asked again because cutting the stale parts may have removed all that was modified, or already
  // written it. The file is then not touched, and a pending test failure is not used up.
  if (!has_modified_data(s.block)) {
    failed = 0;
  } else if (fail_write_backs_ > 0) {
    --fail_write_backs_;
    failed = EIO;
  } else {
    failed = write_ranges_to(s.fd, s.block, s.file_block);
  }
  s.write_back_error = failed;
  // The ranges and the flag are cleared while the lock word is still held, so a holder that takes
  // the word for its writes cannot have a new range wiped out here.
  if (failed == 0) {
    share_mem::write_ranges(s.block, share_mem::kModifiedRangesAt, nullptr, 0);
    s.block[share_mem::kModifiedFlagAt] = 0;
  } else {
    std::fprintf(stderr, "storage-service: writing shared block %llu back failed (%s); kept for another try\n",
                 static_cast<unsigned long long>(address_of(s)), std::strerror(static_cast<int>(failed)));
  }
  share_mem::unlock(s.block);
  return failed == 0;
}

void BlockLender::drop_locked(Slot& s) {
  // Erases only while cached: after an invalidate another slot may hold the same file and block,
  // and its entry under the same key must stay.
  if (s.cached) cache_.erase({s.key, s.file_block});
  s.cached = false;
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.stale.clear();
}

void BlockLender::invalidate(uint64_t handle, uint64_t offset, uint64_t length) {
  if (length == 0) return;
  const int fd = store_.duplicate_fd(handle);
  if (fd < 0) return;
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!known) return;
  // Blocks are matched by file and not by handle, so a change made through one handle also reaches
  // blocks lent through another.
  const FileKey key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  const uint64_t end = offset + length;
  std::lock_guard hold(mutex_);
  for (Slot& s : blocks_) {
    if (s.fd < 0 || !(s.key == key)) continue;
    const uint64_t base = s.file_block * share_mem::kDataSize;
    // A block that only touches the changed bytes is skipped, since both ends are exclusive.
    if (base >= end || base + share_mem::kDataSize <= offset) continue;
    // Offsets are turned into block offsets and clipped. With 1 MiB blocks, a change of 1 MiB at
    // 1.5 MiB cuts [524288, 1048576) from block 1 and [0, 524288) from block 2.
    if (dirty(s)) forget_written_locked(s, offset > base ? offset - base : 0, std::min<uint64_t>(end - base, share_mem::kDataSize));
    if (s.cached) cache_.erase({s.key, s.file_block});
    s.cached = false;
    // A held block keeps its memory and descriptor until give_back. One left dirty waits for a
    // flush that succeeds and is then dropped by flush_dirty.
    if (s.holds == 0 && !dirty(s)) drop_locked(s);
  }
}

void BlockLender::forget_written_locked(Slot& s, uint64_t from, uint64_t to) {
  if (from >= to) return;
  // Kept sorted and apart: overlapping or touching cuts merge.
  auto& stale = s.stale;
  uint32_t lo = static_cast<uint32_t>(from), hi = static_cast<uint32_t>(to);
  auto it = stale.begin();
  while (it != stale.end() && it->second < lo) ++it;
  // Takes in each cut that overlaps or touches the new one. With [0, 10) and [20, 30) stored,
  // adding [10, 20) gives lo 0 and hi 30, and one cut [0, 30) remains.
  while (it != stale.end() && it->first <= hi) {
    lo = std::min(lo, it->first);
    hi = std::max(hi, it->second);
    it = stale.erase(it);
  }
  stale.insert(it, {lo, hi});
  if (!share_mem::lock(s.block, owner_, kLockWaitMs)) return;  // its holder writes still: applied before a write-back
  // The result can be ignored: on failure the cuts stay in s.stale, and flush_locked applies them
  // before it writes.
  apply_stale_locked(s);
  share_mem::unlock(s.block);
}

bool BlockLender::apply_stale_locked(Slot& s) {
  if (s.stale.empty()) return true;
  uint64_t ranges[share_mem::kMaxRanges];
  const uint32_t n = share_mem::read_ranges(s.block, share_mem::kModifiedRangesAt, ranges);
  // What stays of each range outside every stale part.
  std::vector<uint64_t> kept;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t lo = share_mem::range_offset(ranges[i]);
    const uint64_t hi = lo + share_mem::range_length(ranges[i]);
    // Relies on the cuts being sorted and apart. A range from 100 to 500 with the cut [200, 300)
    // keeps 100 bytes at 100, moves lo to 300 and then keeps 200 bytes at 300.
    for (const auto& [cut_from, cut_to] : s.stale) {
      if (cut_to <= lo) continue;
      if (cut_from >= hi) break;
      if (cut_from > lo) kept.push_back(share_mem::make_range(static_cast<uint32_t>(lo), static_cast<uint32_t>(cut_from - lo)));
      lo = std::max<uint64_t>(lo, cut_to);
      if (lo >= hi) break;
    }
    if (lo < hi) kept.push_back(share_mem::make_range(static_cast<uint32_t>(lo), static_cast<uint32_t>(hi - lo)));
  }
  // A cut in the middle of a range turns one piece into two, which is how the list can outgrow its
  // limit.
  if (kept.size() > share_mem::kMaxRanges) {
    // More pieces than the list holds: they go to the file now (none of
    // them lies in a stale part), and the block is clean.
    uint32_t failed = EIO;
    if (fail_write_backs_ > 0) {
      --fail_write_backs_;
    } else {
      failed = write_pieces_to(s.fd, s.block, s.file_block, kept.data(), static_cast<uint32_t>(kept.size()));
    }
    s.write_back_error = failed;
    if (failed != 0) {
      std::fprintf(stderr, "storage-service: writing shared block %llu back failed (%s); kept for another try\n",
                   static_cast<unsigned long long>(address_of(s)), std::strerror(static_cast<int>(failed)));
      // Nothing was changed up to here, so the next flush starts from the same ranges and cuts.
      return false;
    }
    kept.clear();
  }
  share_mem::write_ranges(s.block, share_mem::kModifiedRangesAt, kept.data(), static_cast<uint32_t>(kept.size()));
  // With no range left there is nothing to write back, so an earlier failure no longer matters
  // either.
  if (kept.empty()) {
    s.block[share_mem::kModifiedFlagAt] = 0;
    s.write_back_error = 0;
  }
  // The cuts are forgotten only once the shortened list is in the block; later writes by a holder
  // are newer than these cuts and must not be lost to them.
  s.stale.clear();
  return true;
}

void BlockLender::forget_unheld() {
  std::lock_guard hold(mutex_);
  for (Slot& s : blocks_) {
    // The flush comes first in the test, so held blocks are written back as well; they are just
    // not dropped.
    if (flush_locked(s) && s.holds == 0) drop_locked(s);
  }
}

void BlockLender::reset() {
  std::lock_guard hold(mutex_);
  for (Slot& s : blocks_) {
    // Holds are cleared even when the flush fails, so a release that comes in later for an old
    // hold is refused.
    s.holds = 0;
    s.holders.clear();
    if (flush_locked(s)) {
      drop_locked(s);
    } else if (s.cached) {
      // Kept for its data only, out of the cache: written back later.
      cache_.erase({s.key, s.file_block});
      // The slot keeps its descriptor and its modified data, and being dirty it is not reused by
      // lend until a flush succeeds. With no hold and no cache entry, flush_dirty drops it after
      // that.
      s.cached = false;
    }
  }
}

// Needs no mutex, as sections_ is filled in create and not changed afterwards. Handles were given
// out in rising order, so the result is sorted as it stands.
std::vector<MappingRecord> BlockLender::sections_after(uint64_t after, bool& finished) const {
  std::vector<MappingRecord> out;
  for (const Section& s : sections_) {
    if (s.handle > after) out.push_back(MappingRecord{0, s.handle});
  }
  // The whole rest is returned in one call, so there is no further part to ask for, even when the
  // list is empty.
  finished = true;
  return out;
}

uint32_t BlockLender::holds() const {
  std::lock_guard hold(mutex_);
  uint32_t n = 0;
  // Adds up holds and not blocks: one block lent three times counts as 3.
  for (const Slot& s : blocks_) n += s.holds;
  return n;
}
