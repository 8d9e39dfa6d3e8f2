/*
 * Takes a recording address apart and builds, reads and checks the names of the files below it.
 * parse_url cuts the address at its first two slashes, resolves the host and formats the
 * recording's directory. Names are printed from ids as signed decimals; parse_stream_file_name
 * reads them back with the lenient leading_number, while is_stream_index_path admits a path only
 * through the strict decimal_u32. No state is kept between calls.
 */
#include "recfeed/recording_name.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "recfeed/feed_log.h"
#include "recfeed/record_format.h"

namespace recfeed {
namespace {

constexpr size_t kNameBuffer = 1024;

// C atoi without its undefined behaviour on overflow: the leading decimal
// number, wrapped to 32 bits.
int32_t leading_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // At most one sign is taken; a second one ends the number at once and the result is 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Unsigned arithmetic wraps by definition, where a signed overflow would be undefined:
    // "4294967297" comes out as 1.
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  return static_cast<int32_t>(negative ? 0u - value : value);
}

}  // namespace

bool parse_url(RecordingName& name) {
  const std::string& s = name.address;
  size_t slash = s.find('/');
  name.version = s.substr(0, slash);
  // The empty test must come first, as it covers an address that is empty or starts with a slash.
  if (name.version.empty() || name.version[0] != 'V') {
    feed_log(kLogError, "parse_url", "bad url %s. cant find version", s.c_str());
    return false;
  }
  std::string rest = slash == std::string::npos ? s : s.substr(slash + 1);
  size_t server_end = rest.find('/');
  std::string server = rest.substr(0, server_end);
  size_t colon = server.find(':');
  if (colon == std::string::npos) {
    name.host = server;
    name.port = server;
  } else {
    name.host = server.substr(0, colon);
    name.port = server.substr(colon + 1);
  }
  if (name.host.empty() || name.port.empty()) {
    feed_log(kLogError, "parse_url", "bad url %s. cant find server address", s.c_str());
    return false;
  }
  name.ip = get_ip_by_domain_name(name.host);
  if (server_end == std::string::npos) {
    feed_log(kLogError, "parse_url", "bad url %s. cant find meetid", s.c_str());
    return false;
  }
  // Everything after the second slash is kept as text for the directory, while the id is just its
  // leading digits.
  std::string meeting_text = rest.substr(server_end + 1);
  name.meeting_id = leading_number(meeting_text);
  char buffer[kNameBuffer];
  std::snprintf(buffer, sizeof buffer, "/%s/%d/%s", name.version.c_str(), name.meeting_id % 512,
                meeting_text.c_str());
  name.directory = buffer;
  return true;
}

std::string get_ip_by_domain_name(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  int ret = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (ret != 0) {
    feed_log(kLogError, "get_ip_by_domain_name", "getaddrinfo domain_name %s fail ret %d",
             host.c_str(), ret);
    return {};
  }
  std::string ip;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    // The family and length are checked before the cast below, which reads the entry as a
    // sockaddr_in.
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    // Room for the longest dotted address, 15 characters, and its terminator.
    char text[16];
    const auto* address = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
      feed_log(kLogDebug, "get_ip_by_domain_name", "%s -> %s", host.c_str(), text);
      // Each converted address replaces the one before it, which is why the last in the list wins.
      ip = text;
    }
  }
  // Reached only after a successful lookup; the failure path above has no list to free.
  freeaddrinfo(list);
  return ip;
}

std::string make_data_file_name(const std::string& directory, uint32_t user_id,
                                uint32_t media_type, uint32_t resource_id, uint32_t file_id) {
  char buffer[kNameBuffer];
  // The casts match %d, so an id above 2147483647 is printed as negative: 4294967295 gives "-1",
  // which leading_number turns back into the same 32 bits.
  std::snprintf(buffer, sizeof buffer, "%s/%d_%d_%d/%d.data", directory.c_str(),
                static_cast<int>(user_id), static_cast<int>(media_type),
                static_cast<int>(resource_id), static_cast<int>(file_id));
  return buffer;
}

std::string make_relative_data_file_name(uint32_t user_id, uint32_t media_type,
                                         uint32_t resource_id, uint32_t file_id) {
  char buffer[kNameBuffer];
  std::snprintf(buffer, sizeof buffer, "%d_%d_%d/%d.data", static_cast<int>(user_id),
                static_cast<int>(media_type), static_cast<int>(resource_id),
                static_cast<int>(file_id));
  return buffer;
}

std::string make_stream_dir_name(const StreamKey& key) {
  // Three signed numbers of up to 11 characters, two underscores and the terminator need 36 bytes,
  // so this name is never cut.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d_%d_%d", static_cast<int>(key.user_id),
                static_cast<int>(key.media_type), static_cast<int>(key.resource_id));
  return buffer;
}

bool parse_stream_file_name(const std::string& path, uint32_t& user_id, uint32_t& media_type,
                            uint32_t& resource_id, uint32_t& file_id) {
  size_t last = path.rfind('/');
  // A slash at position 0 has no directory before it, and last - 1 below would wrap to npos and
  // search the whole path again.
  if (last == std::string::npos || last == 0) return false;
  size_t before = path.rfind('/', last - 1);
  if (before == std::string::npos) return false;
  std::string dir = path.substr(before + 1, last - before - 1);
  size_t u1 = dir.find('_');
  if (u1 == std::string::npos) return false;
  size_t u2 = dir.find('_', u1 + 1);
  if (u2 == std::string::npos || u2 + 1 >= dir.size()) return false;
  // The outputs are written only from here on, after every check, so a false return leaves the
  // caller's values untouched.
  user_id = static_cast<uint32_t>(leading_number(dir.substr(0, u1)));
  media_type = static_cast<uint32_t>(leading_number(dir.substr(u1 + 1, u2 - u1 - 1)));
  resource_id = static_cast<uint32_t>(leading_number(dir.substr(u2 + 1)));
  // Reading stops at the dot, so "12.idx_ms" gives 12.
  file_id = static_cast<uint32_t>(leading_number(path.substr(last + 1)));
  return true;
}

namespace {
std::string extension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}
}  // namespace

bool is_data_file(const std::string& name) {
  return name.find('.') != std::string::npos && extension(name) == "data";
}

bool is_index_file(const std::string& name) {
  if (name.find('.') == std::string::npos) return false;
  std::string ext = extension(name);
  return ext == "idx" || ext == "idx_ms";
}

namespace {

// A decimal number of 1 to 10 digits that fits 32 bits.
bool decimal_u32(const std::string& text, uint32_t& out) {
  // The length limit also keeps the 64-bit sum below from overflowing. Ten digits can still exceed
  // 32 bits, hence the later test: 4294967295 passes and 4294967296 does not.
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

bool is_stream_index_path(const std::string& path) {
  const size_t last = path.rfind('/');
  if (last == std::string::npos || last == 0) return false;
  // Unlike parse_stream_file_name, a path that begins with the stream directory is accepted, such
  // as "7_1_2/3.idx".
  const size_t before = path.rfind('/', last - 1);
  const std::string dir =
      path.substr(before == std::string::npos ? 0 : before + 1,
                  last - (before == std::string::npos ? 0 : before + 1));
  const std::string name = path.substr(last + 1);
  if (!is_index_file(name)) return false;
  uint32_t number = 0;
  if (!decimal_u32(name.substr(0, name.find('.')), number)) return false;
  const size_t u1 = dir.find('_');
  // A missing first underscore is passed on as npos, because npos + 1 would wrap to 0 and restart
  // the search; the one test below then covers both.
  const size_t u2 = u1 == std::string::npos ? u1 : dir.find('_', u1 + 1);
  if (u2 == std::string::npos) return false;
  uint32_t media = 0;
  // number serves only to prove that the ids are decimal; its value is dropped. A third underscore
  // fails here, since "7_1_2_3" leaves "2_3" as the last part.
  return decimal_u32(dir.substr(0, u1), number) &&
         decimal_u32(dir.substr(u1 + 1, u2 - u1 - 1), media) &&
         decimal_u32(dir.substr(u2 + 1), number) && media >= kMediaVideo &&
         media <= kMediaWhiteboard;
}

std::string last_path_component(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace recfeed
