// The cluster's ZooKeeper credential and the access rules of the nodes that
// hold users and rights.
//
// Every ZooKeeper session of the storage stack that reads or writes user
// records or the namespace (the provider's sessions, NodeAccess's sessions,
// tools that prepare a cluster) authenticates with the digest scheme under
// one credential that all the cluster's peers share, and creates those
// nodes with an ACL that grants every right to that identity and nothing to
// anybody else. A client without the credential can neither read nor change
// them.
//
// The credential is deployment configuration: a private file (a regular
// file of this user, mode 0600 or stricter) named by $REPLAYER_ZK_AUTH_FILE,
// else "zk_auth.cfg" in the data directory (platform/dirs.h), with the lines
// "user=<name>" (optional, default "replayer"), "secret=<text>" and
// "zk_hosts=<host>,<host>,..." (optional: the ZooKeeper hosts the
// deployment lets the credential go to; see host_allowed). There
// is no built-in secret: without a usable file no session is opened. The
// secret is never logged or printed; nothing here logs.
//
// Thread-safety: the functions are thread-safe; a RestrictedAcl is
// immutable after construction.
#pragma once

#include <zookeeper/zookeeper.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zkauth {

inline constexpr char kFileName[] = "zk_auth.cfg";
inline constexpr char kFileVariable[] = "REPLAYER_ZK_AUTH_FILE";
inline constexpr char kDefaultUser[] = "replayer";

struct Credential {
  std::string user = kDefaultUser;
  std::string secret;
  std::vector<std::string> allowed_hosts;  // "zk_hosts"; empty: none configured
};

// Whether a session that carries `credential` may be opened to `host` (a
// ZooKeeper host text a meta server named): the meta server's own host
// `meta_host` always; then the configured hosts, or, when none are
// configured, only loopback addresses (127.0.0.0/8, ::1, "localhost"), and
// those only when `meta_host` is a loopback address too: a meta server on
// another machine never sends the credential to whatever listens on this
// one's loopback. Names are compared as texts, never resolved.
bool host_allowed(const Credential& credential, const std::string& host, const std::string& meta_host);

// Reads the credential from `path`. False, with `why` saying what is wrong
// (never the secret), when the file is missing, not private, has no secret,
// or names a user with ":" in it; `credential` is then left unchanged.
bool load_credential_file(const std::string& path, Credential& credential, std::string& why);

// Reads the deployment's credential (the file named above).
bool load_credential(Credential& credential, std::string& why);

// The digest identity of `credential`: "user:" + base64(sha1("user:secret")).
std::string digest_id(const Credential& credential);

// Adds the credential to the session `handle` and waits at most
// `timeout_ms` for the server's answer: ZOK, ZAUTHFAILED (the session is
// then unusable), or another ZooKeeper error (ZOPERATIONTIMEOUT when no
// answer came in time). The client repeats the authentication by itself
// after a reconnection of the same session.
int add_auth(zhandle_t* handle, const Credential& credential, uint32_t timeout_ms);

// The two ACLs the cluster gives its nodes: kRestricted (users, rights and
// the namespace) grants all rights to the credential's digest identity and
// nothing to anybody else; kPublished (the storage node list "/nodes_<id>"
// and its records) adds reading for everybody.
enum class AclForm { kRestricted, kPublished };

// One of those ACLs. Pass get() to zoo_create/zoo_acreate or a multi-op
// create.
class RestrictedAcl {
 public:
  explicit RestrictedAcl(const Credential& credential, AclForm form = AclForm::kRestricted);
  RestrictedAcl(const RestrictedAcl&) = delete;
  RestrictedAcl& operator=(const RestrictedAcl&) = delete;

  const ACL_vector* get() const { return &vector_; }

 private:
  std::string scheme_ = "digest";
  std::string id_;
  std::string world_scheme_ = "world";
  std::string world_id_ = "anyone";
  ACL acl_[2]{};
  ACL_vector vector_{};
};

// Whether the node at `path` was made by the cluster's own account: its ACL
// is exactly `form` for `credential`, and was never changed since the node
// was made (an outsider who made a node open could otherwise set our ACL on
// it afterwards, with whatever data it put there first). Synchronous (never
// call it on a completion thread of the session `handle`). ZOK when it was;
// ZNOAUTH when it was not (or the ACL cannot be read by us); ZNONODE, or
// another ZooKeeper error when it could not be asked.
int check_acl(zhandle_t* handle, const char* path, const Credential& credential, AclForm form);

// Closes ZooKeeper's root to every writer but the cluster's account
// (reading stays open, as for the storage node list: kPublished), so that
// nobody else can make a node the cluster will look for. Synchronous, as
// check_acl. ZOK when the root is so (now or already); ZNOAUTH when another
// account holds it (the cluster cannot close it: refuse); another
// ZooKeeper error when it could not be asked.
int close_root(zhandle_t* handle, const Credential& credential);

}  // namespace zkauth
