/*
 * Names and opens the shared-memory sections and keeps the header of each lent block: its lock
 * word and its two range lists. A writer takes lock(), calls add_modified_range() and then
 * unlock(). In between, the lists are copied out with read_ranges(), merged in local arrays by
 * merge_range() and stored by write_ranges(), so a failed merge never reaches shared memory. Other
 * processes map the same bytes, so offsets, the range format and the order of stores are a
 * contract with them.
 */
#include "storage/wire/share_mem_head.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/dirs.h"
#include "storage/wire/agent_log.h"

namespace share_mem {
namespace {

// 64-bit FNV-1a. The result becomes part of the section names, so whoever creates a section must
// compute exactly the same value. The loop takes unsigned char so that bytes from 0x80 up are not
// sign-extended.
uint64_t fnv1a(const std::string& text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Atomic view of the word inside the mapping. atomic_ref needs 8-byte alignment, which holds
// because kLockWordAt is a multiple of 8 and blocks start on a page.
std::atomic_ref<uint64_t> lock_word(char* block) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(block + kLockWordAt));
}

void log_ranges(const uint64_t* list, uint32_t n) {
  if (n == 0) {
    agent_log(3, "log_ranges", "range is empty");
    return;
  }
  std::string line;
  for (uint32_t i = 0; i < n; ++i) {
    char item[48];
    std::snprintf(item, sizeof item, "%d %d:%d ", static_cast<int>(i), static_cast<int>(range_offset(list[i])),
                  static_cast<int>(range_length(list[i])));
    line += item;
    // Entry 0 gets a line of its own, then lines end at 20, 40 and so on; the rest goes out after
    // the loop.
    if (i == 0 || i % 20 == 0) {
      agent_log(3, "log_ranges", "%s", line.c_str());
      line.clear();
    }
  }
  if (!line.empty()) agent_log(3, "log_ranges", "%s", line.c_str());
}

}  // namespace

std::string share_section_prefix(plat::Error& error) {
  const std::string dir = plat::runtime_dir(error);
  if (dir.empty()) return {};
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "replayer.%u.%016llx.sa.", static_cast<unsigned>(::geteuid()),
                static_cast<unsigned long long>(fnv1a(dir)));
  return prefix;
}

std::string share_section_name(uint32_t pid, uint64_t section, plat::Error& error) {
  const std::string prefix = share_section_prefix(error);
  if (prefix.empty()) return {};
  return "/" + prefix + std::to_string(pid) + "." + std::to_string(section);
}

int open_section(const std::string& name, uint64_t min_size, plat::Error& error) {
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    // The error is taken before any close(), which could change errno.
    error = plat::last_error(("open shared section " + name).c_str());
    return -1;
  }
  struct stat st {};
  // The checks use the open descriptor, not the name, so they hold for the very object that will
  // be mapped.
  if (::fstat(fd, &st) != 0) {
    error = plat::last_error(("stat shared section " + name).c_str());
    ::close(fd);
    return -1;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    error = {EACCES, "shared section " + name + " is not ours or is open to others"};
    ::close(fd);
    return -1;
  }
  // Touching mapped pages beyond the end of the object would raise SIGBUS, so a short section is
  // refused here.
  if (static_cast<uint64_t>(st.st_size) < min_size) {
    error = {ERANGE, "shared section " + name + " is shorter than the block it lends"};
    ::close(fd);
    return -1;
  }
  return fd;
}

uint32_t block_data_size(const char* block) {
  uint32_t size = 0;
  std::memcpy(&size, block + kBlockDataSizeAt, 4);
  return size > kDataSize ? 0 : size;
}

// The lock is not recursive: a holder that calls again waits until the timeout. An owner of 0
// would exchange 0 for 0 and report success without taking anything.
bool lock(char* block, uint64_t owner, uint32_t max_wait_ms) {
  const uint64_t begin = plat::monotonic_ms();
  for (uint32_t tries = 1;; ++tries) {
    // Reset on each try, because a failed exchange stores the current holder here, and the next
    // try would then replace that holder.
    uint64_t expected = 0;
    if (lock_word(block).compare_exchange_strong(expected, owner, std::memory_order_acquire)) return true;
    // The clock is read only on every 100th try, so even a max_wait_ms of 0 makes 100 attempts.
    if (tries % 100 == 0) {
      if (plat::monotonic_ms() - begin >= max_wait_ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// Stores 0 without looking at the owner, so only the holder may call it. The release pairs with
// the acquire in lock(), which shows the next holder all list changes made before.
void unlock(char* block) { lock_word(block).store(0, std::memory_order_release); }

uint64_t lock_owner(const char* block) { return lock_word(const_cast<char*>(block)).load(); }

uint32_t read_ranges(const char* block, uint32_t list_at, uint64_t* out) {
  uint32_t n = 0;
  for (; n < kMaxRanges; ++n) {
    std::memcpy(&out[n], block + list_at + 8 * n, 8);
    // The terminator is copied to `out` as well but not counted; a full list stops at kMaxRanges
    // instead.
    if (out[n] == 0) break;
  }
  return n;
}

void write_ranges(char* block, uint32_t list_at, const uint64_t* ranges, uint32_t n) {
  uint64_t old[kMaxRanges];
  const uint32_t m = read_ranges(block, list_at, old);
  auto put = [&](uint32_t i, uint64_t value) { std::memcpy(block + list_at + 8 * i, &value, 8); };
  if (n > m) {
    // Growing: the new end first, then back to front, stopping where the
    // entries already agree.
    if (n < kMaxRanges) put(n, 0);
    // For [A, C] becoming [A, B, C], the terminator goes to slot 3, C to slot 2 and B to slot 1,
    // and the loop stops at the unchanged A. Until B lands, a forward reader sees C twice but
    // loses no entry.
    for (uint32_t i = n; i-- > 0;) {
      if (i < m && old[i] == ranges[i]) break;
      put(i, ranges[i]);
    }
    return;
  }
  for (uint32_t i = 0; i < n; ++i) put(i, ranges[i]);
  // With 100 entries there is no slot for a terminator; writing one would overwrite the field
  // behind the list.
  if (n < kMaxRanges) put(n, 0);
}

bool merge_range(const uint64_t* list, uint32_t n, uint64_t range, uint64_t* out, uint32_t& out_n) {
  // Counted before coalescing, so a full list is refused even if the new range would only join an
  // existing entry.
  if (n + 1 > kMaxRanges) {
    agent_log(3, "ShareMemHead::merge_range", "dest_range_count =%d .overflow", static_cast<int>(n + 1));
    return false;
  }
  uint64_t copy[kMaxRanges + 1];
  uint32_t k = 0;
  bool inserted = false;
  bool descending = false;
  uint32_t last = 0;
  auto add = [&](uint64_t r) {
    if (k > 0 && range_offset(r) < last) descending = true;
    last = range_offset(r);
    copy[k++] = r;
  };
  for (uint32_t i = 0; i < n; ++i) {
    if (!inserted && range_offset(list[i]) >= range_offset(range)) {
      add(range);
      inserted = true;
    }
    add(list[i]);
  }
  if (!inserted) add(range);
  // Sorted input skips this insertion sort; it runs only when add() met an offset lower than the
  // one before.
  if (descending) {
    for (uint32_t i = 1; i < k; ++i) {
      const uint64_t v = copy[i];
      uint32_t j = i;
      for (; j > 0 && range_offset(copy[j - 1]) > range_offset(v); --j) copy[j] = copy[j - 1];
      copy[j] = v;
    }
  }
  out_n = 0;
  for (uint32_t i = 0; i < k;) {
    uint64_t start = range_offset(copy[i]);
    uint64_t end = start + range_length(copy[i]);
    uint32_t j = i + 1;
    // `<=` also joins ranges that merely touch: [0, 10) and [20, 30) plus [10, 20) become the
    // single range [0, 30).
    for (; j < k && range_offset(copy[j]) <= end; ++j) {
      const uint64_t e = static_cast<uint64_t>(range_offset(copy[j])) + range_length(copy[j]);
      if (e > end) end = e;
    }
    out[out_n++] = make_range(static_cast<uint32_t>(start), static_cast<uint32_t>(end - start));
    i = j;
  }
  return true;
}

uint32_t add_modified_range(char* block, uint32_t offset, uint32_t length) {
  if (length == 0) {
    agent_log(3, "ShareMemHead::add_modified_range", "len is 0.");
    return 0;
  }
  const uint32_t size = block_data_size(block);
  // A broken header gives size 0, so every offset is refused here.
  if (offset >= size) {
    agent_log(3, "ShareMemHead::add_modified_range", "offset %u beyond the block data size %u", offset, size);
    return 0;
  }
  // With a size of 1048576, a write of 1000 bytes at 1048000 is recorded as 576 bytes; the sum is
  // 64-bit so that it cannot wrap.
  if (static_cast<uint64_t>(offset) + length > size) length = size - offset;
  const uint64_t range = make_range(offset, length);
  uint64_t modified[kMaxRanges], merged_modified[kMaxRanges];
  uint32_t mn = read_ranges(block, kModifiedRangesAt, modified), merged_mn = 0;
  if (!merge_range(modified, mn, range, merged_modified, merged_mn)) {
    agent_log(3, "ShareMemHead::add_modified_range", "modified ranges overflow");
    log_ranges(modified, mn);
    return 0;
  }
  uint64_t existing[kMaxRanges];
  const uint32_t en = read_ranges(block, kExistingRangesAt, existing);
  if (block[kContiguousFlagAt] != 0) {
    uint64_t end = static_cast<uint64_t>(offset) + length;
    for (uint32_t i = 0; i < en; ++i) {
      const uint64_t e = static_cast<uint64_t>(range_offset(existing[i])) + range_length(existing[i]);
      if (e > end) end = e;
    }
    // One range from 0 to the furthest end, gaps included: [0, 100) and a write of 50 bytes at 300
    // give [0, 350). One entry always fits, so this path has no overflow case for the existing
    // list.
    const uint64_t whole = make_range(0, static_cast<uint32_t>(end));
    write_ranges(block, kExistingRangesAt, &whole, 1);
    write_ranges(block, kModifiedRangesAt, merged_modified, merged_mn);
    return length;
  }
  uint64_t merged_existing[kMaxRanges];
  uint32_t merged_en = 0;
  if (!merge_range(existing, en, range, merged_existing, merged_en)) {
    agent_log(3, "ShareMemHead::add_modified_range", "existed ranges overflow.");
    log_ranges(existing, en);
    return 0;
  }
  // Both merges have succeeded by now; storing the modified list any earlier would leave it
  // changed when the existing list overflows.
  write_ranges(block, kModifiedRangesAt, merged_modified, merged_mn);
  write_ranges(block, kExistingRangesAt, merged_existing, merged_en);
  return length;
}

}  // namespace share_mem
