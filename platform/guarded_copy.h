// A memory copy that survives a bad address: the bytes are moved by the
// kernel (process_vm_readv on our own process), which reports EFAULT
// instead of raising a fault. For copies between the caller's buffers and
// the library's, where a caller may pass a pointer it does not own.
// Thread-safe, no state.
#pragma once

#include <cstddef>

namespace plat {

enum class CopyFault { none, source, destination };

// Copies `length` bytes. On a fault nothing useful is in `to`; the result
// says which side was at fault. Where the kernel refuses the call
// (seccomp), falls back to a plain copy.
CopyFault guarded_copy(void* to, const void* from, size_t length);

// True when the kernel allows the fault-safe copy here (a sandbox may
// refuse process_vm_readv); probed once, then remembered. Callers check it
// early and say so when a fault would not be caught.
bool guarded_copy_available();

}  // namespace plat
