/*
 * Translates between what callers pass and what ZooKeeper uses: paths become node names and owner
 * records on the way in, result codes and event numbers become the system's errors and log texts
 * on the way out. to_modified_name and user_record_path choose the home in the same order, the
 * explicit user first, then the logged-in user when paths are relative. Both write their result
 * only on success, so a caller's string is unchanged when they return false.
 */
#include "storage/provider/zk_names.h"

#include <zookeeper/zookeeper.h>

#include "base/textconv/text_conv.h"
#include "storage/common/sa_error.h"
#include "storage/provider/provider_log.h"

namespace zk {

namespace {

constexpr char kHome[] = "/home";
constexpr size_t kMaxOwner = 15;

// Drops every "/" directly followed by another one.
std::string drop_doubled_slashes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool logged = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the last slash of a run is kept: /a///b becomes /a/b. The log line comes once per path.
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      if (!logged) provider_log(3, "to_modified_name", "too many slash in path:%s", text.c_str());
      logged = true;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

bool to_modified_name(PathForm form, NodeKind kind, const std::string& path, const char* user,
                      const NameContext& context, std::string& node_name) {
  std::string utf8;
  textconv::ansiToUtf8(utf8, path.c_str(), static_cast<long>(path.size()));
  std::string clean = drop_doubled_slashes(utf8);
  if (form == PathForm::kSystem) {
    if (clean.empty() || clean.size() > kMaxNodeName) return false;
    node_name = clean;
    return true;
  }
  if (clean.empty() || clean[0] != '/') return false;

  // Every character followed by "/" gets the suffix "d".
  std::string suffixed;
  // /x/yz becomes /xd/yz here; the last component has no slash after it and gets its letter
  // further down.
  for (size_t i = 0; i < clean.size(); ++i) {
    suffixed.push_back(clean[i]);
    if (i + 1 < clean.size() && clean[i + 1] == '/') suffixed.push_back('d');
  }
  const char letter = kind == kDirectoryKind ? 'd' : 'f';
  // A path of slashes only names the home itself, which already ends in d, so neither suffix nor
  // letter is added, whatever the kind.
  const bool root = suffixed == "/";
  std::string home;
  if (user != nullptr && user[0] != '\0') {
    home = user;
  } else if (context.relative_paths) {
    home = context.logged_user;
  }
  std::string name = kHome;
  name += 'd';
  if (!home.empty()) {
    name += "/" + home + "d";
  }
  if (!root) {
    name += suffixed;
    name += letter;
  }
  // A user path with a trailing "/" would name an empty component.
  if (!root && clean.back() == '/') return false;
  if (name.size() > kMaxNodeName) return false;
  node_name = name;
  return true;
}

bool user_record_path(const std::string& path, bool is_node_name, const char* user, const NameContext& context,
                      std::string& record) {
  std::string owner;
  if (user != nullptr && user[0] != '\0') {
    owner = user;
  } else if (context.relative_paths) {
    owner = context.logged_user;
  } else if (is_node_name) {
    const std::string prefix = "/homed/";
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    size_t end = path.find('/', prefix.size());
    if (end == std::string::npos) return false;  // the home itself: no file of anyone
    // The component needs at least one byte besides its suffix: in /homed/aliced/ad end is 13, so
    // 13 - 7 - 1 = 5 bytes give alice.
    if (end - prefix.size() < 2) return false;
    std::string utf8 = path.substr(prefix.size(), end - prefix.size() - 1);
    textconv::utf8ToAnsi(owner, utf8.c_str(), static_cast<long>(utf8.size()));
  } else {
    if (path.empty() || path[0] != '/') return false;
    size_t end = path.find('/', 1);
    if (end == std::string::npos) return false;  // no second component
    owner = path.substr(1, end - 1);
  }
  // The length is that of the converted text, which can differ in bytes from the UTF-8 component.
  // The path //x gives an empty owner.
  if (owner.empty() || owner.size() > kMaxOwner) return false;
  record = "/sys/users/" + owner;
  return true;
}

int map_zk_error(int zk_result) {
  switch (zk_result) {
    case ZOK:
      return sa_err::kOk;
    case ZSESSIONEXPIRED:
    case ZINVALIDSTATE:
    case ZCONNECTIONLOSS:
    case ZCLOSING:
      // The one answer ZKManager repeats after a reconnection, so a code added to this group
      // becomes retryable.
      return sa_err::kCommError;
    case ZNOTEMPTY:
      return sa_err::kNotEmpty;
    case ZNODEEXISTS:
      return sa_err::kExists;
    case ZNONODE:
      return sa_err::kNoEntry;
    case ZBADARGUMENTS:
      return sa_err::kInvalid;
    case ZOPERATIONTIMEOUT:
      return sa_err::kTimedOut;
    case ZBADVERSION:
      return sa_err::kTryAgain;
    default:
      return sa_err::kFailure;
  }
}

// A chain of ifs, because the client declares these constants as extern variables, which cannot be
// case labels.
const char* zk_type_name(int type) {
  if (type == ZOO_CREATED_EVENT) return "CREATED_EVENT_DEF";
  if (type == ZOO_DELETED_EVENT) return "DELETED_EVENT_DEF";
  if (type == ZOO_CHANGED_EVENT) return "CHANGED_EVENT_DEF";
  if (type == ZOO_CHILD_EVENT) return "CHILD_EVENT_DEF";
  if (type == ZOO_SESSION_EVENT) return "SESSION_EVENT_DEF";
  if (type == ZOO_NOTWATCHING_EVENT) return "NOTWATCHING_EVENT_DEF";
  provider_log(2, "zktype", "unknown type:%d", type);
  return "UNKONWN_ZK_TYPE";
}

const char* zk_state_name(int state) {
  if (state == ZOO_CONNECTING_STATE) return "CONNECTING_STATE_DEF";
  if (state == ZOO_ASSOCIATING_STATE) return "ASSOCIATING_STATE_DEF";
  if (state == ZOO_CONNECTED_STATE) return "CONNECTED_STATE_DEF";
  if (state == 999) return "NOTCONNECTED_STATE_DEF";
  if (state == ZOO_AUTH_FAILED_STATE) return "AUTH_FAILED_STATE_DEF";
  if (state == ZOO_EXPIRED_SESSION_STATE) return "EXPIRED_SESSION_STATE_DEF";
  provider_log(2, "zkstate", "unkonwn state:%d", state);
  return "UNKONWN_ZK_STATE";
}

}  // namespace zk
