#include "storage/agent/engine/share_mem_manager.h"

#include "storage/agent/agent_config.h"
#include "storage/agent/agent_log.h"

namespace {
std::atomic<uint32_t> g_mapped{0};
}  // namespace

bool ShareMemManager::start() {
  if (running_.load()) return true;
  const AgentConfig& c = AgentConfig::instance();
  handle_save_ = c.m_handle_save;
  handle_prefetch_ = c.m_handle_prefetch;
  handle_recycle_ = c.m_handle_recycle;
  view_save_ = c.m_view_save;
  view_big_view_ = c.m_view_big_view;
  view_recycle_ = c.m_view_recycle;
  running_.store(true);
  return true;
}

void ShareMemManager::stop() { running_.store(false); }

bool ShareMemManager::map_block(MappedBlock& out, uint64_t, uint32_t service_pid, uint8_t, uint64_t section_handle,
                                uint64_t, bool) {
  out = MappedBlock();
  agent_log(2, "ShareMemManager::map_block", "no shared memory of service %u to map section %llu", service_pid,
            static_cast<unsigned long long>(section_handle));
  return false;
}

void ShareMemManager::release_view(MappedBlock& block) {
  if (block.view == nullptr) return;
  g_mapped.fetch_sub(1);
  block = MappedBlock();
}

void ShareMemManager::set_slot_count(uint16_t count) {
  uint16_t expected = 0;
  slot_count_.compare_exchange_strong(expected, count);
}

uint32_t ShareMemManager::mapped_count() { return g_mapped.load(); }
