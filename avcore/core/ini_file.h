// A small INI reader with the semantics of the Windows profile functions
// that the media framework's configuration relies on: section and key names
// compare without case, the first occurrence wins, values are trimmed of
// blanks and of one pair of surrounding quotes, a missing section or key
// gives the caller's default, an empty value gives an empty text (not the
// default), and a value is cut to the caller's buffer.
// An IniFile is immutable after Load; const members are thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class IniFile {
 public:
  // Files larger than this are refused.
  static constexpr size_t kMaxBytes = 64 * 1024;

  // Reads and parses `path`; false (and nothing kept) when it cannot be
  // opened, read or is too large. Lines that are neither sections nor
  // key=value pairs are skipped.
  bool Load(const std::string& path);

  // Copies the value (or `fallback` when the key is missing) into `buffer`
  // of `size` bytes, cut to size-1 characters and terminated; returns the
  // number of characters copied (0 for size 0).
  size_t GetString(const char* section, const char* key, const char* fallback, char* buffer,
                   size_t size) const;

  // GetString into an 8-byte buffer, then atoi: how the framework reads its
  // numeric switches.
  int GetInt8(const char* section, const char* key, const char* fallback) const;

 private:
  struct Value {
    std::string section;
    std::string key;
    std::string value;
  };
  std::vector<Value> values_;
};
