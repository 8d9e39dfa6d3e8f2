// Asking the kernel to back large fresh stores (a decoded picture) with
// large pages. On a virtual machine the first touch of each small page costs
// far more than the work done in it (5-10 ms per MB here, against a tenth of
// that with 2 MB pages), so a store of several megabytes made for one load
// is cheaper in large pages. Thread-safe; nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat {

// Advises large pages for the whole 2 MB steps inside [data, data + bytes),
// before they are first touched; a store under 2 MB, or a kernel that does
// not take the advice, is left as it is (the store works the same, only
// its first touch costs more).
void advise_large_pages(void* data, size_t bytes);

// Sizes `store` to `bytes` (zero bytes where it grows), its fresh memory
// advised for large pages before it is touched. Throws std::bad_alloc as
// resize does.
void resize_in_large_pages(std::vector<uint8_t>& store, size_t bytes);

}  // namespace plat
