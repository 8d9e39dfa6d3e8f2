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
// "user=<name>" (optional, default "replayer") and "secret=<text>". There
// is no built-in secret: without a usable file no session is opened. The
// secret is never logged or printed; nothing here logs.
//
// Thread-safety: the functions are thread-safe; a RestrictedAcl is
// immutable after construction.
#pragma once

#include <zookeeper/zookeeper.h>

#include <cstdint>
#include <string>

namespace zkauth {

inline constexpr char kFileName[] = "zk_auth.cfg";
inline constexpr char kFileVariable[] = "REPLAYER_ZK_AUTH_FILE";
inline constexpr char kDefaultUser[] = "replayer";

struct Credential {
  std::string user = kDefaultUser;
  std::string secret;
};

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

// The ACL of protected nodes: all rights for the credential's digest
// identity only. Pass get() to zoo_create/zoo_acreate or a multi-op create.
class RestrictedAcl {
 public:
  explicit RestrictedAcl(const Credential& credential);
  RestrictedAcl(const RestrictedAcl&) = delete;
  RestrictedAcl& operator=(const RestrictedAcl&) = delete;

  const ACL_vector* get() const { return &vector_; }

 private:
  std::string scheme_ = "digest";
  std::string id_;
  ACL acl_{};
  ACL_vector vector_{};
};

}  // namespace zkauth
