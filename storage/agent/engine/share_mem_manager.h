// ShareMemManager: maps the shared-memory blocks that the local storage
// service lends for local reads and writes. This build has its start and
// stop and the process-wide count of mapped blocks; the lending paths come
// with the local transport. With no local service lending memory, start
// succeeds and every mapping fails (the read or write then reports 300).
//
// start and stop are called by the agent's init and uninit; map_block and
// release_view from any thread.
#pragma once

#include <atomic>
#include <cstdint>

struct MappedBlock {
  char* address = nullptr;
  void* view = nullptr;
};

class ShareMemManager {
 public:
  // Copies the configuration's switches; true when running (also when it
  // ran already).
  bool start();
  void stop();
  bool running() const { return running_.load(); }

  bool map_block(MappedBlock& out, uint64_t identity, uint32_t service_pid, uint8_t node, uint64_t section_handle,
                 uint64_t block_offset, bool read);
  void release_view(MappedBlock& block);
  void set_slot_count(uint16_t count);
  static uint32_t mapped_count();

 private:
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> slot_count_{0};
  bool handle_save_ = false, handle_prefetch_ = false, handle_recycle_ = false;
  bool view_save_ = false, view_big_view_ = false, view_recycle_ = false;
};
