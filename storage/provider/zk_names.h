// Pure helpers of the ZooKeeper layer: how a provider path becomes a node
// name, which user record owns a path, the result map of ZooKeeper codes,
// and the names of session events for the log. No state; thread-safe.
//
// Node names: every namespace path lies under "/homed"; each component but
// the last carries the suffix "d", the last one "d" (directory) or "f"
// (file). With user alice, /a/b.txt is /homed/aliced/ad/b.txtf and the
// directory /a is /homed/aliced/ad. System paths (the records under
// "/sys") are node names already.
#pragma once

#include <string>

#include "storage/provider/zk_types.h"

namespace zk {

// Whose home a namespace path lies in.
struct NameContext {
  bool relative_paths = false;  // paths lie in the logged-in user's home
  std::string logged_user;      // the logged-in user
};

// The node name of `path` (ANSI text). `user` (may be null or empty) names
// the home explicitly. Doubled slashes are dropped (each logged once). False
// when the path is empty or does not start with "/" (namespace form), or
// when the name would exceed kMaxNodeName bytes.
bool to_modified_name(PathForm form, NodeKind kind, const std::string& path, const char* user,
                      const NameContext& context, std::string& node_name);

// The user record node ("/sys/users/<owner>") of the owner of `path`: the
// given user; else the logged-in user with relative paths; else the owner
// taken from the path (for a node name, the home component after
// "/homed/" without its suffix; otherwise the first component). False when
// no owner of 1 to 15 bytes can be taken.
bool user_record_path(const std::string& path, bool is_node_name, const char* user, const NameContext& context,
                      std::string& record);

// The system's error number for a ZooKeeper result code.
int map_zk_error(int zk_result);

// Names of session event types and states for the log.
const char* zk_type_name(int type);
const char* zk_state_name(int state);

}  // namespace zk
