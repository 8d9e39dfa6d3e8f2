// The upgrade service's JSON reply to a version query, and the record it
// becomes. ParseVersionReply runs on an HTTP worker; the record then
// belongs to whoever receives it (the session). Thread-safe (no state).
#pragma once

#include <cstdint>
#include <string>

struct VerQryResult {
  int32_t result_code = 0;  // 1: a newer version exists
  std::string result_desc;
  std::string version;  // without the service's prefix letter
  std::string updator_url;
  std::string installer_url;
  int32_t interval = 0;
  int32_t compatible = 0;  // 0 forced, 1 optional
  std::string local_updator_path;
  std::string local_package_path;
  int32_t download_result = 0;  // 0 success
};

// 0, or -1 not JSON, -2 no "result" object, -3 "rc"/"rd" missing or of the
// wrong type, -4 no "response", -5 no "updator", -6 no "installer" or
// "interval", -7 no "compatible". Fields stored before a failing step stay.
int ParseVersionReply(const std::string& text, VerQryResult& result);

// A name that may become one path component: 1 to 128 bytes, no "/" or
// "\", no NUL, not "." or "..". Versions and file names from replies and
// messages pass this before any path is made of them.
bool is_safe_component(const std::string& text);
