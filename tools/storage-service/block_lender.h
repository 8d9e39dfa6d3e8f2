// BlockLender: the service's file blocks in shared memory, lent to local
// agents for reads and writes in place (layout and naming:
// storage/wire/share_mem_head.h).
//
// A block caches one 1 MiB block of one file (by device and inode). A lend
// finds the cached block or loads a free one from the file (its existing
// list then names the bytes the file holds), and counts a hold for the
// borrowing process; that process gives it back with a block release (a
// release by a process that holds no hold of the block is refused). Data
// that agents wrote (the modified list) reach the file when the last hold
// of the block is given back, or earlier when flush_dirty() runs (the
// handler calls it before every request that reads or changes files
// another way), always under the block's lock word, then fdatasync.
//
// A block that holds written data is never reused, dropped or forgotten
// before its data reached the file: a write-back that fails leaves the
// block as it is and is tried again at the next flush; the failure is kept
// for the file (flush_error) until a write-back of it succeeds. Unheld
// clean blocks are reused, least recently used first; when none is left a
// lend fails with 105.
//
// Each lent block's header also names the file and the block it caches
// (service-private bytes behind the shared fields). At start, sections left
// by a service that was killed (its process gone) are written back from
// those names — only into files under this service's data root — and then
// removed; a section whose data could not all be written stays for a later
// start.
//
// Known weakness: blocks lent to an agent that dies without giving them
// back stay held until the service restarts.
//
// Thread-safety: every call from any thread (one mutex inside).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "storage/wire/wire_records.h"
#include "tools/storage-service/file_store.h"

class BlockLender {
 public:
  // `sections` sections of `slots` blocks each, named after `pid`;
  // `owner` is the value the service puts in a lock word. Null with `error`
  // set when a section cannot be made (nothing left behind).
  // `data_root` is the store's root (sections of killed services are
  // written back only into files under it); `fail_write_backs` makes that
  // many first write-backs fail with EIO (a fault switch for tests).
  static std::unique_ptr<BlockLender> create(FileStore& store, uint32_t pid, uint64_t owner, uint32_t sections,
                                             uint16_t slots, const std::string& data_root, uint32_t fail_write_backs,
                                             plat::Error& error);
  ~BlockLender();  // flushes, unmaps and removes the sections
  BlockLender(const BlockLender&) = delete;
  BlockLender& operator=(const BlockLender&) = delete;

  // Lends block `index` (bytes index * 1 MiB onwards) of the file open as
  // `handle` to process `holder`: 0 with `out` describing it and `block`
  // its address here; 9 unknown handle, 105 no free block, or the file's
  // read error.
  uint32_t lend(uint64_t handle, uint64_t index, BlockDesc& out, char*& block, uint32_t holder);
  // Takes one hold of `holder` back; false (nothing changes) for an unknown
  // address or one that `holder` does not hold.
  bool give_back(uint64_t block_address, uint32_t holder);
  // Writes every block's modified bytes to its file (failures stay for the
  // next flush, see above).
  void flush_dirty();
  // The error of a failed write-back of the file open as `handle` whose
  // block still waits, or 0 (once every block of the file was written).
  uint32_t flush_error(uint64_t handle);
  // The same for the file with device `dev` and inode `ino`.
  uint32_t flush_error_of(uint64_t dev, uint64_t ino);
  // After bytes [offset, offset + length) of `handle`'s file changed
  // without the blocks: cached copies are dropped (held ones when their
  // last hold ends), and written data of those bytes still waiting in a
  // block (its write-back failed) are forgotten: they are older than the
  // change and never later overwrite it.
  void invalidate(uint64_t handle, uint64_t offset, uint64_t length);
  // Flushes, then forgets every cached block nobody holds (after a change
  // of a file's size).
  void forget_unheld();
  // A restart: flushes, then forgets every hold and every cached block.
  void reset();

  // Section handles above `after`, in order; `finished` when none follow.
  std::vector<MappingRecord> sections_after(uint64_t after, bool& finished) const;
  uint16_t slots() const { return slots_; }
  // Holds outstanding now.
  uint32_t holds() const;

  // What one block in use (cached or held) holds, for the memory-usage
  // queries.
  struct BlockUsage {
    uint64_t dev = 0, ino = 0;  // the file
    uint64_t file_block = 0;    // its 1 MiB block number
    uint64_t address = 0;       // the block address lent out
    uint32_t holds = 0;
    uint32_t modified_ranges = 0;
    uint32_t existing_bytes = 0;
  };
  // Every block in use, by section and slot; with `dev`/`ino` not 0 only
  // those of that file.
  std::vector<BlockUsage> usage(uint64_t dev = 0, uint64_t ino = 0) const;
  size_t section_count() const { return sections_.size(); }

 private:
  struct FileKey {
    uint64_t dev = 0, ino = 0;
    auto operator<=>(const FileKey&) const = default;
  };
  struct Slot {
    char* block = nullptr;
    uint64_t section = 0;
    uint32_t index_in_section = 0;
    FileKey key;
    uint64_t file_block = 0;
    int fd = -1;  // our own descriptor of the cached file; -1: free
    uint32_t holds = 0;
    bool cached = false;  // found by key (false: free, or stale and held)
    uint64_t last_use = 0;
    std::map<uint32_t, uint32_t> holders;  // process -> holds
    uint32_t write_back_error = 0;  // of its last write-back; 0 once one succeeded
    // Block bytes [from, to) written to the file directly after the block's
    // own data, sorted and apart: their written ranges are stale. Applied
    // under the block's lock word (a busy word keeps them here), always
    // before the block's data are written back.
    std::vector<std::pair<uint32_t, uint32_t>> stale;
  };
  struct Section {
    uint64_t handle = 0;
    char* view = nullptr;
    size_t size = 0;
    std::string name;
  };
  BlockLender(FileStore& store, uint64_t owner, uint16_t slots, uint32_t fail_write_backs)
      : store_(store), owner_(owner), slots_(slots), fail_write_backs_(fail_write_backs) {}
  static uint64_t address_of(const Slot& s) { return s.section << 16 | (s.index_in_section + 1); }
  Slot* slot_of(uint64_t block_address);
  // True when the block holds no written data any more (written back now,
  // or nothing to write).
  bool flush_locked(Slot& s);
  // Drops the written ranges of block bytes [from, to) (offsets in its data
  // area), under the block's lock word: at once, or, while the word is
  // busy, before the block's next write-back.
  void forget_written_locked(Slot& s, uint64_t from, uint64_t to);
  // Applies `s.stale` to the written ranges; the block's lock word is held.
  // When what stays would need more ranges than the block's list holds, it
  // is written back first. False (the ranges and `s.stale` unchanged) when
  // that write-back failed.
  bool apply_stale_locked(Slot& s);
  static bool dirty(const Slot& s);
  // Forgets the block's file; only for a clean block.
  void drop_locked(Slot& s);
  uint32_t write_back(int fd, const char* block, uint64_t file_block);

  FileStore& store_;
  const uint64_t owner_;
  const uint16_t slots_;
  std::vector<Section> sections_;
  mutable std::mutex mutex_;
  std::vector<Slot> blocks_;                                     // guarded by mutex_
  std::map<std::pair<FileKey, uint64_t>, size_t> cache_;         // guarded by mutex_
  uint64_t use_clock_ = 0;                                       // guarded by mutex_
  uint32_t fail_write_backs_;                                    // guarded by mutex_
};
