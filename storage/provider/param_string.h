// The provider's parameter string: "host:port,user,password,flagA,flagB".
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>

struct ProviderParams {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  bool relative_paths = false;
  bool quick_listing = false;
};

// Splits like strtok (runs of "," are one separator, empty fields vanish).
// False unless there are exactly five fields and the first is
// "host:port" with a decimal port of 1 to 65535; the reason is logged
// without the password.
bool parse_paramstr(const char* text, ProviderParams& params);

// The string with its third field replaced by "***", for the log; only the
// number of fields when there are not five (the password could be in any).
std::string masked_paramstr(const char* text);
