// The running process. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

uint32_t process_id();

// Full path of the running program (/proc/self/exe); empty when unreadable.
std::string executable_path();

}  // namespace plat
