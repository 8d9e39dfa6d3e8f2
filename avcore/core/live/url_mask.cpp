/*
 * Cuts the address apart with plain text searches from left to right and copies or masks each
 * piece into a new string; nothing is decoded or validated.
 */
#include "avcore/core/live/url_mask.h"

#include <cstring>

namespace avcore {

namespace {
constexpr const char* kMask = "***";
}

std::string MaskUrl(const char* url) {
  if (url == nullptr) return "";
  std::string text(url);
  size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text.empty() ? "" : kMask;
  std::string out = text.substr(0, scheme + 3);
  size_t start = scheme + 3;
  // The authority ends at the first '/', '?' or '#'.
  size_t end = text.find_first_of("/?#", start);
  std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    out += kMask;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  if (end == std::string::npos) return out;

  size_t pathEnd = text.find_first_of("?#", end);
  std::string path = text.substr(end, pathEnd == std::string::npos ? std::string::npos : pathEnd - end);
  // path starts with '/' (or is empty when the authority ended at ? or #).
  if (!path.empty()) {
    // Searching from 1 skips the leading slash. "/app/" stays as it is, since nothing follows its
    // second slash.
    size_t second = path.find('/', 1);
    if (second == std::string::npos) {
      out += path;
    } else {
      out += path.substr(0, second + 1);
      if (second + 1 < path.size()) out += kMask;
    }
  }
  if (pathEnd != std::string::npos) {
    out += text[pathEnd];  // '?' or '#'
    out += kMask;
  }
  return out;
}

}  // namespace avcore
