/*
 * Cuts the parameter string at its commas and fills ProviderParams, or renders the string for the
 * log with its password hidden. Both functions rely on fields_of for the same split, so the field
 * that is masked is the one parsed as the password. `params` is written only after every check has
 * passed.
 */
#include "storage/provider/param_string.h"

#include <cstdlib>
#include <vector>

#include "storage/provider/provider_log.h"

namespace {

std::vector<std::string> fields_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // For "a,,b," the pieces are "a", an empty one, "b" and an empty one; the empty ones are dropped
  // and two fields remain.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string masked_paramstr(const char* text) {
  std::vector<std::string> fields = fields_of(text != nullptr ? text : "");
  // In a malformed string the password may stand in any field.
  if (fields.size() != 5) return "(" + std::to_string(fields.size()) + " fields, not shown)";
  fields[2] = "***";
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
  return out;
}

bool parse_paramstr(const char* text, ProviderParams& params) {
  const std::vector<std::string> fields = fields_of(text != nullptr ? text : "");
  if (fields.size() != 5) {
    provider_log(3, "parse_paramstr", "参数个数不为5 %s", masked_paramstr(text).c_str());
    return false;
  }
  const size_t colon = fields[0].find(':');
  if (colon == std::string::npos) {
    provider_log(3, "parse_paramstr", "服务器地址格式不对:%s", fields[0].c_str());
    return false;
  }
  const std::string port = fields[0].substr(colon + 1);
  char* end = nullptr;
  const unsigned long value = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || value == 0 || value > 65535) {
    provider_log(3, "parse_paramstr", "服务器地址格式不对:%s", fields[0].c_str());
    return false;
  }
  params.host = fields[0].substr(0, colon);
  params.port = static_cast<uint16_t>(value);
  params.user = fields[1];
  params.password = fields[2];
  // Any text other than "0" switches a flag on.
  params.relative_paths = fields[3] != "0";
  params.quick_listing = fields[4] != "0";
  return true;
}
