/*
 * Keeps a cut copy inside the exception, independent of the caller's text.
 */
#include "base/gmhelper/gm_exception.h"

#include <cstring>

GMGeneralException::GMGeneralException(const char* text) {
  if (text == nullptr) text = "";
  size_t length = strnlen(text, kMessageSize - 1);
  std::memcpy(message_, text, length);
  message_[length] = '\0';
}
