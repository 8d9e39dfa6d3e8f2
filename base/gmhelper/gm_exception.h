// The exceptions of the base helpers' socket operations: GMGeneralException
// and its two kinds, GMSocketException (a socket call failed) and
// GMTimeOutException (a send or receive timed out). Catch the time-out kind
// first, then the socket kind, or the base to stop on any. They are thrown
// only inside a library and never cross its boundary.
//
// Making one never fails: the message is cut to its capacity (1023
// characters from a text; 127 when made by GMFormatException).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <exception>

class GMGeneralException : public std::exception {
 public:
  static constexpr size_t kMessageSize = 1024;
  static constexpr size_t kFormatSize = 128;

  explicit GMGeneralException(const char* text);

  const char* what() const noexcept override { return message_; }

 private:
  char message_[kMessageSize];
  int32_t made_ = 1;  // 1 in every exception made, copied with it
};

class GMSocketException : public GMGeneralException {
 public:
  using GMGeneralException::GMGeneralException;
};

class GMTimeOutException : public GMGeneralException {
 public:
  using GMGeneralException::GMGeneralException;
};

// An exception of class E whose message is `format` with its values, cut
// to 127 characters: throw GMFormatException<GMSocketException>("...%d", e);
template <typename E>
__attribute__((format(printf, 1, 2))) E GMFormatException(const char* format, ...) {
  char text[GMGeneralException::kFormatSize];
  va_list values;
  va_start(values, format);
  if (std::vsnprintf(text, sizeof text, format, values) < 0) text[0] = '\0';
  va_end(values);
  return E(text);
}
