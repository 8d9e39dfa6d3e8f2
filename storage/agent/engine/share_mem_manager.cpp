/*
 * Turns the section handles and block offsets lent by the local service into mapped memory.
 * map_block checks the service identity, then get_view looks in a cache table or lets map_view
 * build the mapping, which gets its descriptor through get_handle. Handles and views are both
 * reference-counted Items: a cache table holds one reference, a borrower another, and the last
 * release_item unmaps or closes. The service lock, held shared while mapping, ties the caches to
 * one service; a change of service or a stop takes it exclusively to empty them.
 */
#include "storage/agent/engine/share_mem_manager.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "platform/clock.h"
#include "storage/wire/agent_config.h"
#include "storage/wire/agent_log.h"
#include "storage/wire/share_mem_head.h"

// A cached or single-use handle (an open section) or view (a mapping).
struct ShareMemManager::Item {
  int fd = -1;
  char* view = nullptr;
  size_t length = 0;
  // Starts with the creator's reference. A cached item counts one for its table plus one per
  // borrower, so 3 means two borrowers.
  std::atomic<uint32_t> refs{1};
  std::atomic<uint32_t> last_use{0};
};

namespace {

std::atomic<uint32_t> g_mapped{0};

// Reads one byte of every page of [from, to): brings the pages in.
void touch_pages(const char* from, const char* to) {
  for (const char* p = from; p < to; p += 4096) {
    (void)*reinterpret_cast<const volatile char*>(p);
  }
}

}  // namespace

uint32_t ShareMemManager::recycle_period(uint32_t recycle_time_ms) {
  // Integer tenth with a floor: 10000 gives 1000, while 500 would give 50 and is raised to 100.
  const uint32_t period = recycle_time_ms / 10;
  return period < 100 ? 100 : period;
}

bool ShareMemManager::start(FetchSections fetch) {
  if (running_.load()) return true;
  const AgentConfig& c = AgentConfig::instance();
  handle_save_ = c.m_handle_save;
  handle_prefetch_ = c.m_handle_prefetch;
  handle_recycle_ = c.m_handle_recycle;
  view_save_ = c.m_view_save;
  big_view_ = c.m_view_big_view;
  view_recycle_ = c.m_view_recycle;
  recycle_time_ = c.m_recycle_time;
  fetch_ = std::move(fetch);
  running_.store(true);
  if (handle_save_ && handle_prefetch_ && fetch_) fetch_(0);
  if (view_recycle_ || handle_recycle_) {
    recycler_.start([this] {
      recycler_.wait_period(recycle_period(recycle_time_));
      if (!recycler_.running()) return;
      const uint32_t now = plat::tick_count();
      if (view_recycle_) {
        recycle(read_views_, now);
        recycle(write_views_, now);
      }
      if (handle_recycle_) recycle(handles_, now);
    });
  }
  return true;
}

void ShareMemManager::stop() {
  if (!running_.exchange(false)) return;
  recycler_.stop();
  std::unique_lock<std::shared_mutex> hold(service_lock_);
  close_all();
  identity_ = 0;
}

void ShareMemManager::release_item(Item* item) {
  // fetch_sub returns the count before the decrement, so 1 marks the last reference. A view item
  // carries no descriptor and a handle item no mapping, hence the two tests.
  if (item->refs.fetch_sub(1) != 1) return;
  if (item->view != nullptr) ::munmap(item->view, item->length);
  if (item->fd >= 0) ::close(item->fd);
  delete item;
}

void ShareMemManager::close_all() {
  for (Table* table : {&read_views_, &write_views_, &handles_}) {
    for (Bucket& b : table->buckets) {
      std::unique_lock<std::shared_mutex> hold(b.lock);
      // Gives up the table's reference alone; a borrowed item lives until its holder releases it.
      // Callers hold the service lock exclusively, so no mapping refills a cleared bucket
      // meanwhile.
      for (auto& [key, item] : b.items) release_item(item);
      b.items.clear();
    }
  }
}

void ShareMemManager::recycle(Table& table, uint32_t now) {
  for (Bucket& b : table.buckets) {
    std::unique_lock<std::shared_mutex> hold(b.lock);
    for (auto it = b.items.begin(); it != b.items.end();) {
      // Unsigned subtraction keeps the idle time right across a tick wrap: last use 4294967290 and
      // now 10 give 16. An entry idle for exactly recycle_time_ stays.
      if (now - it->second->last_use.load() > recycle_time_) {
        release_item(it->second);
        it = b.items.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Tells whether the caches now belong to the given service, switching them over if needed. The
// shared lock cannot be upgraded, so it is given up and taken again, and what was compared before
// must be compared anew.
bool ShareMemManager::check_sa_change(uint64_t identity, uint32_t pid) {
  // Called with service_lock_ held shared; returns with it held shared.
  if (identity == identity_ && pid == service_pid_) return true;
  service_lock_.unlock_shared();
  {
    std::unique_lock<std::shared_mutex> hold(service_lock_);
    // Another thread may have made the same switch while no lock was held; closing again would
    // drop its fresh entries.
    if (identity != identity_ || pid != service_pid_) {
      if (identity_ != 0) {
        agent_log(2, "ShareMemManager::check_sa_change", "service %u:%llx replaced by %u:%llx; caches dropped",
                  service_pid_, static_cast<unsigned long long>(identity_), pid,
                  static_cast<unsigned long long>(identity));
      }
      close_all();
      identity_ = identity;
      service_pid_ = pid;
    }
  }
  service_lock_.lock_shared();
  // Between the two locks another thread may have installed a different service; false then makes
  // map_block fail instead of mapping under the wrong pid.
  return identity == identity_ && pid == service_pid_;
}

// Returns a handle with one reference for the caller, to be given back with release_item.
// service_lock_ must be held, since the section name is built from service_pid_.
ShareMemManager::Item* ShareMemManager::get_handle(uint64_t section, uint64_t min_size) {
  auto open = [&]() -> Item* {
    plat::Error error;
    const std::string name = share_mem::share_section_name(service_pid_, section, error);
    const int fd = name.empty() ? -1 : share_mem::open_section(name, min_size, error);
    if (fd < 0) {
      agent_log(2, "AsynBlockAgent::duplicate_process_handle",
                "AsynBlockAgent::duplicate_process_handle->fail to DuplicateHandle %llu.last error:%u (%s)",
                static_cast<unsigned long long>(section), static_cast<unsigned>(error.code), error.message.c_str());
      return nullptr;
    }
    auto* item = new Item;
    item->fd = fd;
    item->last_use.store(plat::tick_count());
    return item;
  };
  if (!handle_save_) return open();
  Bucket& b = handles_.buckets[section % 127];
  const Key key{section, 0};
  {
    // A hit needs the bucket lock only shared, because refs and last_use are atomic.
    std::shared_lock<std::shared_mutex> hold(b.lock);
    auto it = b.items.find(key);
    if (it != b.items.end()) {
      it->second->refs.fetch_add(1);
      it->second->last_use.store(plat::tick_count());
      return it->second;
    }
  }
  // No lock was held for a moment, so the key is looked up again to avoid opening the section
  // twice.
  std::unique_lock<std::shared_mutex> hold(b.lock);
  auto it = b.items.find(key);
  if (it != b.items.end()) {
    it->second->refs.fetch_add(1);
    return it->second;
  }
  Item* item = open();
  if (item == nullptr) return nullptr;
  // One reference for the table, one for the caller.
  item->refs.store(2);
  b.items.emplace(key, item);
  return item;
}

ShareMemManager::Item* ShareMemManager::map_view(uint64_t section, uint64_t block_offset) {
  const uint16_t slots = slot_count_.load();
  const bool whole = big_view_ && slots > 0;
  // With 4 slots a whole view spans 4 * kBlockSize bytes from offset 0, whatever block was asked
  // for; otherwise just the one block at its own offset is mapped.
  const uint64_t length = whole ? static_cast<uint64_t>(slots) * share_mem::kBlockSize : share_mem::kBlockSize;
  const uint64_t at = whole ? 0 : block_offset;
  Item* handle = get_handle(section, at + length);
  if (handle == nullptr) return nullptr;
  void* view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, handle->fd, static_cast<off_t>(at));
  // A mapping outlives its descriptor, so the handle can go back at once; uncached, it is closed
  // here.
  release_item(handle);
  if (view == MAP_FAILED) {
    agent_log(2, "FileMapping::map_view", "FileMapping::map_view->fail to mmap the section: errno %u",
              static_cast<unsigned>(errno));
    return nullptr;
  }
  char* base = static_cast<char*>(view);
  // Each block begins with its own guard, so a whole view needs one mprotect per block.
  for (uint64_t guard = 0; guard < length; guard += share_mem::kBlockSize) {
    if (::mprotect(base + guard, share_mem::kGuardSize, PROT_NONE) != 0) {
      agent_log(2, "ShareMemHead::set_virtual_protect", "ShareMemHead::set_virtual_protect()->fail to set_virtual_protect");
    }
  }
  auto* item = new Item;
  item->view = base;
  item->length = length;
  item->last_use.store(plat::tick_count());
  return item;
}

ShareMemManager::Item* ShareMemManager::get_view(uint64_t section, uint64_t block_offset, bool read, char*& block) {
  const bool whole = big_view_ && slot_count_.load() > 0;
  auto address = [&](Item* item) { return whole ? item->view + block_offset : item->view; };
  if (whole && block_offset + share_mem::kBlockSize > static_cast<uint64_t>(slot_count_.load()) * share_mem::kBlockSize) {
    return nullptr;  // beyond the section the service announced
  }
  if (!view_save_) {
    Item* item = map_view(section, block_offset);
    if (item != nullptr) block = address(item);
    return item;
  }
  Bucket& b = (read ? read_views_ : write_views_).buckets[section % 127];
  // Offset 0 for a whole view lets all blocks of the section share one entry; address() adds the
  // block's offset.
  const Key key{section, whole ? 0 : block_offset};
  {
    std::shared_lock<std::shared_mutex> hold(b.lock);
    auto it = b.items.find(key);
    if (it != b.items.end()) {
      it->second->refs.fetch_add(1);
      it->second->last_use.store(plat::tick_count());
      block = address(it->second);
      return it->second;
    }
  }
  // Mapping under the exclusive lock makes two threads that miss together map once. map_view may
  // take a handle bucket's lock meanwhile, so the order to keep is view bucket first, handle
  // bucket second.
  std::unique_lock<std::shared_mutex> hold(b.lock);
  auto it = b.items.find(key);
  if (it == b.items.end()) {
    Item* item = map_view(section, block_offset);
    if (item == nullptr) return nullptr;
    // This count is the table's; the increment below adds the caller's, for a new entry as for a
    // found one.
    item->refs.store(1);
    it = b.items.emplace(key, item).first;
  }
  it->second->refs.fetch_add(1);
  block = address(it->second);
  return it->second;
}

bool ShareMemManager::map_block(MappedBlock& out, uint64_t identity, uint32_t service_pid, uint8_t /*node*/,
                                uint64_t section_handle, uint64_t block_offset, bool read) {
  out = MappedBlock();
  if (section_handle == 0 || block_offset % share_mem::kBlockSize != 0) return false;
  // Held until the view has its reference, so no service change or stop can empty the caches
  // between check and mapping.
  std::shared_lock<std::shared_mutex> hold(service_lock_);
  if (!check_sa_change(identity, service_pid)) return false;
  char* block = nullptr;
  Item* item = get_view(section_handle, block_offset, read, block);
  if (item == nullptr) return false;
  out.address = block;
  out.view = item;
  g_mapped.fetch_add(1);
  return true;
}

void ShareMemManager::release_view(MappedBlock& block) {
  // No service lock is needed: the block owns a reference to its item, which stays valid after a
  // service change or stop.
  if (block.view == nullptr) return;
  g_mapped.fetch_sub(1);
  release_item(static_cast<Item*>(block.view));
  block = MappedBlock();
}

void ShareMemManager::set_slot_count(uint16_t count) {
  uint16_t expected = 0;
  slot_count_.compare_exchange_strong(expected, count);
}

uint32_t ShareMemManager::mapped_count() { return g_mapped.load(); }

void ShareMemManager::prefetch_share_mem_handles(bool finished, uint64_t identity, uint32_t service_pid,
                                                 const std::vector<MappingRecord>& sections, uint16_t slot_count) {
  // Comes before the mapping, because a count above 0 is what lets big view map whole sections.
  set_slot_count(slot_count);
  for (const MappingRecord& r : sections) {
    if (view_save_) {
      MappedBlock block;
      if (!map_block(block, identity, service_pid, static_cast<uint8_t>(r.numa_word), r.section_handle, 0, true)) {
        agent_log(2, "ShareMemManager::prefetch_share_mem_handles", "fail to map section %llu; prefetch ends",
                  static_cast<unsigned long long>(r.section_handle));
        return;
      }
      // Only the header and data pages of each block of the view: never
      // a guard page, never past the view.
      auto* item = static_cast<Item*>(block.view);
      for (size_t at = 0; at + share_mem::kBlockSize <= item->length; at += share_mem::kBlockSize) {
        touch_pages(item->view + at + share_mem::kGuardSize, item->view + at + share_mem::kBlockSize);
      }
      release_view(block);
    } else {
      std::shared_lock<std::shared_mutex> hold(service_lock_);
      if (!check_sa_change(identity, service_pid)) return;
      Item* handle = get_handle(r.section_handle, 0);
      if (handle == nullptr) return;
      release_item(handle);
    }
  }
  if (finished) {
    agent_log(3, "ShareMemManager::prefetch_share_mem_handles",
              "ShareMemManager::prefetch_share_mem_handles finshed,slot_num %u!", static_cast<unsigned>(slot_count));
  } else if (!sections.empty() && fetch_) {
    // The last handle received tells where to resume. An empty part ends the chain, as it has no
    // such handle.
    fetch_(sections.back().section_handle);
  }
}

size_t ShareMemManager::count(const Table& table) const {
  size_t n = 0;
  for (const Bucket& b : table.buckets) {
    std::shared_lock<std::shared_mutex> hold(b.lock);
    n += b.items.size();
  }
  return n;
}

size_t ShareMemManager::cached_views() const { return count(read_views_) + count(write_views_); }
size_t ShareMemManager::cached_handles() const { return count(handles_); }

uint64_t ShareMemManager::identity() const {
  std::shared_lock<std::shared_mutex> hold(service_lock_);
  return identity_;
}
