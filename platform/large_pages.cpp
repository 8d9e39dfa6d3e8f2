#include "platform/large_pages.h"

#include <sys/mman.h>

namespace plat {

namespace {
constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
}  // namespace

void advise_large_pages(void* data, size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (start + bytes) & ~(kLargePage - 1);
  if (data == nullptr || end <= first) return;
  // Only advice: a kernel without large pages says EINVAL and the store
  // stays in small pages.
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void resize_in_large_pages(std::vector<uint8_t>& store, size_t bytes) {
  if (bytes > store.capacity()) {
    std::vector<uint8_t> fresh;
    fresh.reserve(bytes);
    advise_large_pages(fresh.data(), bytes);
    fresh.assign(store.begin(), store.end());
    store.swap(fresh);
  }
  store.resize(bytes);
}

}  // namespace plat
