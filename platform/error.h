// Error values of the platform layer: errno becomes one of these once, here,
// and nothing above the platform layer reads errno itself.
#pragma once

#include <string>

namespace plat {

struct Error {
  int code = 0;          // the errno value, 0 for none
  std::string message;   // what failed, with the system's text

  explicit operator bool() const { return code != 0; }
};

// The calling thread's errno as an Error, "what: strerror(errno)".
Error last_error(const char* what);

}  // namespace plat
