#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace plat {

Error last_error(const char* what) {
  int code = errno;
  char text[256];
  // GNU strerror_r returns the text, which may or may not live in `text`.
  const char* described = strerror_r(code, text, sizeof text);
  return Error{code, std::string(what) + ": " + described};
}

}  // namespace plat
