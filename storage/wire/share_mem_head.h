// Shared memory between the storage agent and the local storage service:
// the one place where both sides meet.
//
// How a block is lent. The service keeps file blocks in sections of shared
// memory. A section is a POSIX shared-memory object of mode 0600, created
// and owned by the service, named after the private runtime directory and
// the user (share_section_name): another user cannot open it (mode 0600),
// and two installations of one user (two runtime directories) never meet.
// The agent opens the object by name, checks that it belongs to this user
// and is closed to others, and maps the lent block. The "section handle" of
// the wire messages is the section's number inside the service (never 0);
// the service process id and the section number make the name. We chose
// named objects over descriptors passed on the local socket because the
// transports read framed messages without ancillary data, and a name lets
// the agent cache and prefetch sections independently of the connection
// that lent a block. No process is ever opened by id.
//
// Block layout (offsets from the block start; kBlockSize bytes per block,
// blocks of a section back to back, so every block starts on a page):
//   0     4096  guard page, made inaccessible in the agent's views
//   4096  1     contiguous flag (service): a write makes the existing list
//               one range from 0
//   4097  1     modified flag: set by a writer after it recorded its range
//   4104  8     lock word: 0 free, else the holder's instance id
//   4112  800   existing ranges (100 entries): bytes that hold file data
//   4912  800   modified ranges (100 entries): bytes written by clients
//   5712  4     last write tick (u32)
//   5720  4     block data size (u32, service), 1 MiB
//   8192  1 MiB data
// A range entry is a u64: low 32 bits offset in the data area, high 32 bits
// length. A list is sorted, holds no overlapping or touching ranges and ends
// with an all-zero entry (a full list of 100 has none).
//
// Thread-safety: the range lists are changed only under the block's lock
// word, which every writer (agents and the service) takes; the functions
// below that change them must be called under it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace share_mem {

inline constexpr uint32_t kBlockSize = 0x102000;
inline constexpr uint32_t kGuardSize = 4096;
inline constexpr uint32_t kHeaderSize = 8192;
inline constexpr uint32_t kDataSize = 0x100000;
inline constexpr uint32_t kMaxRanges = 100;

inline constexpr uint32_t kContiguousFlagAt = 4096;
inline constexpr uint32_t kModifiedFlagAt = 4097;
inline constexpr uint32_t kLockWordAt = 4104;
inline constexpr uint32_t kExistingRangesAt = 4112;
inline constexpr uint32_t kModifiedRangesAt = 4912;
inline constexpr uint32_t kLastWriteTickAt = 5712;
inline constexpr uint32_t kBlockDataSizeAt = 5720;
static_assert(kModifiedRangesAt == kExistingRangesAt + 8 * kMaxRanges);
static_assert(kLastWriteTickAt == kModifiedRangesAt + 8 * kMaxRanges);
static_assert(kLockWordAt % 8 == 0 && kBlockSize % kGuardSize == 0);

inline constexpr uint64_t make_range(uint32_t offset, uint32_t length) {
  return static_cast<uint64_t>(length) << 32 | offset;
}
inline constexpr uint32_t range_offset(uint64_t range) { return static_cast<uint32_t>(range); }
inline constexpr uint32_t range_length(uint64_t range) { return static_cast<uint32_t>(range >> 32); }

// The name of section `section` of the service with process id `pid`
// ("/replayer.<uid>.<hash of the runtime directory>.sa.<pid>.<section>");
// empty with `error` set when the runtime directory is unusable.
std::string share_section_name(uint32_t pid, uint64_t section, plat::Error& error);
// The start that every section name of this user and runtime directory
// shares, without the leading "/" ("replayer.<uid>.<hash>.sa."); empty with
// `error` set as above. The process id follows it.
std::string share_section_prefix(plat::Error& error);

// Opens section `name` for reading and writing and checks that it is ours
// (owner uid, no access for group and others) and at least `min_size` bytes
// long. The descriptor, or -1 with `error` set (nothing left open).
int open_section(const std::string& name, uint64_t min_size, plat::Error& error);

// ---- the block header ----

// The block data size the service wrote, or 0 when the header holds none
// or one above kDataSize: such a block is broken, and nothing in it may be
// read or written.
uint32_t block_data_size(const char* block);

// Takes the lock word for `owner` (not 0): compare-exchange 0 -> owner,
// 1 ms pause after every 100 failed tries. Gives up after `max_wait_ms`
// (a writer that died holding the word cannot hang the caller) and returns
// false; the word is then left as it was.
bool lock(char* block, uint64_t owner, uint32_t max_wait_ms);
void unlock(char* block);
// The owner of the lock word now (0: free).
uint64_t lock_owner(const char* block);

// The entries of the list at `list_at` (kExistingRangesAt or
// kModifiedRangesAt) into `out` (room for kMaxRanges); the count.
uint32_t read_ranges(const char* block, uint32_t list_at, uint64_t* out);
// Replaces the list at `list_at` by `n` entries; entries that already hold
// their value are not written again, so a reader of the old list never sees
// a torn one.
void write_ranges(char* block, uint32_t list_at, const uint64_t* ranges, uint32_t n);

// Merges `range` into the `n` entries of `list` (sorted or not): the result
// in `out` (room for kMaxRanges), sorted, coalesced (touching ranges merge).
// False when the list would need more than kMaxRanges entries before
// coalescing.
bool merge_range(const uint64_t* list, uint32_t n, uint64_t range, uint64_t* out, uint32_t& out_n);

// Records [offset, offset + length) as written: clamps it to the block data
// size, merges it into the modified list and the existing list (or, with
// the contiguous flag, makes the existing list one range from 0). The
// recorded length, or 0 when the length is 0, the offset lies beyond the
// data or a list would overflow (nothing is changed then). Call under the
// lock word.
uint32_t add_modified_range(char* block, uint32_t offset, uint32_t length);

}  // namespace share_mem
