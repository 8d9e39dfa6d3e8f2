/*
 * Turns a private settings file into a credential, decides which hosts may receive it, and applies
 * it to ZooKeeper sessions and nodes. The digest identity computed from user and secret is what
 * ties these together: a session proves it by sending the plain pair, and the ACLs built here name
 * it. The ACL checks compare what the server returns with a freshly built expected list. A session
 * should be authenticated before its root is closed or its nodes are checked, since those steps
 * depend on the rights of that identity.
 */
#include "storage/common/zk_auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/dirs.h"
#include "platform/private_file.h"

namespace zkauth {

namespace {

constexpr size_t kMaxFileBytes = 4096;

// The answer of one zoo_add_auth; shared with the completion, which may
// come after the waiter gave up.
struct AuthAnswer {
  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;  // guarded by mutex
  int rc = ZOK;           // guarded by mutex
};

// Takes over the heap-allocated shared pointer that add_auth passed as data, and frees it once the
// answer is stored.
void on_auth(int rc, const void* data) {
  auto* held = static_cast<std::shared_ptr<AuthAnswer>*>(const_cast<void*>(data));
  {
    std::lock_guard lock((*held)->mutex);
    (*held)->answered = true;
    (*held)->rc = rc;
    (*held)->done.notify_all();
  }
  // Deleted only after the lock is released: if the waiter has given up, this is the last
  // reference, and the mutex would otherwise be destroyed while held.
  delete held;
}

}  // namespace

bool load_credential_file(const std::string& path, Credential& credential, std::string& why) {
  std::string text;
  plat::Error error;
  if (!plat::read_private_file(path, kMaxFileBytes, text, error)) {
    why = error.code == ENOENT ? path + " does not exist" : error.message;
    return false;
  }
  const auto values = plat::setting_lines(text);
  // Filled apart from the caller's object, so that a refusal further down leaves that one
  // unchanged. It starts with the default user, which stays when the file has no "user" line.
  Credential read;
  if (auto user = values.find("user"); user != values.end()) read.user = user->second;
  if (auto secret = values.find("secret"); secret != values.end()) read.secret = secret->second;
  if (auto hosts = values.find("zk_hosts"); hosts != values.end()) {
    // For "a,,b" the start moves through 0, 2 and 3, giving "a", an empty item and "b", then
    // becomes 5, past the size of 4, and the loop ends.
    for (size_t at = 0; at <= hosts->second.size();) {
      size_t comma = hosts->second.find(',', at);
      if (comma == std::string::npos) comma = hosts->second.size();
      std::string host = hosts->second.substr(at, comma - at);
      // An item of blanks only is handled too: the first erase gets npos and clears it, then the
      // second gets npos + 1, which is 0, and erases nothing.
      host.erase(0, host.find_first_not_of(" \t"));
      host.erase(host.find_last_not_of(" \t") + 1);
      if (!host.empty()) read.allowed_hosts.push_back(host);
      at = comma + 1;
    }
  }
  // A colon in the name would make the joined text ambiguous: user "a:b" with secret "x" and user
  // "a" with secret "b:x" both give "a:b:x".
  if (read.user.empty() || read.user.find(':') != std::string::npos) {
    why = path + ": the user name is empty or holds \":\"";
    return false;
  }
  if (read.secret.empty()) {
    why = path + ": no secret";
    return false;
  }
  credential = std::move(read);
  return true;
}

bool load_credential(Credential& credential, std::string& why) {
  // A variable set to an empty text counts as unset. Once it names a file, that file's result is
  // final.
  if (const char* named = std::getenv(kFileVariable); named != nullptr && *named != '\0')
    return load_credential_file(named, credential, why);
  plat::Error error;
  const std::string dir = plat::data_dir(error);
  if (dir.empty()) {
    why = "no data directory: " + error.message;
    return false;
  }
  return load_credential_file(dir + "/" + kFileName, credential, why);
}

namespace {

// Whether `host` is a loopback address text (127.0.0.0/8, ::1, or
// "localhost"). Names other than "localhost" are not resolved.
bool is_loopback_text(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool host_allowed(const Credential& credential, const std::string& host, const std::string& meta_host) {
  // Must come before the comparison with the meta host, or two empty texts would match and be
  // allowed.
  if (host.empty()) return false;
  if (host == meta_host) return true;
  // A configured list replaces the loopback rule: loopback must then be listed, or be the meta
  // server's own host.
  if (!credential.allowed_hosts.empty()) {
    for (const std::string& allowed : credential.allowed_hosts)
      if (allowed == host) return true;
    return false;
  }
  // This machine's loopback is the cluster's only when the meta server
  // that names it is on this machine too.
  return is_loopback_text(meta_host) && is_loopback_text(host);
}

std::string digest_id(const Credential& credential) {
  const std::string plain = credential.user + ":" + credential.secret;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives an empty string, not a partial identity.
  if (EVP_Digest(plain.data(), plain.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  // Sized for the largest digest, plus the terminating zero that EVP_EncodeBlock writes but does
  // not count in its result.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return credential.user + ":" + std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
}

int add_auth(zhandle_t* handle, const Credential& credential, uint32_t timeout_ms) {
  if (handle == nullptr) return ZINVALIDSTATE;
  auto answer = std::make_shared<AuthAnswer>();
  const std::string cert = credential.user + ":" + credential.secret;
  // The completion gets a reference of its own, because it may run after this function has timed
  // out and returned.
  auto* held = new std::shared_ptr<AuthAnswer>(answer);
  const int rc = zoo_add_auth(handle, "digest", cert.data(), static_cast<int>(cert.size()), &on_auth, held);
  if (rc != ZOK) {
    delete held;  // not queued: no completion will come
    return rc;
  }
  std::unique_lock lock(answer->mutex);
  // The predicate covers an answer that came before the wait began, as well as spurious wake-ups.
  // Waiting on the thread that delivers the completion would only run into the timeout.
  if (!answer->done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return answer->answered; }))
    return ZOPERATIONTIMEOUT;
  return answer->rc;
}

// The entries point into this object's own strings, so the ACL is valid only while the object
// lives. Both entries are filled in either form; the count decides whether the world entry is
// seen.
RestrictedAcl::RestrictedAcl(const Credential& credential, AclForm form) : id_(digest_id(credential)) {
  acl_[0].perms = ZOO_PERM_ALL;
  acl_[0].id.scheme = scheme_.data();
  acl_[0].id.id = id_.data();
  acl_[1].perms = ZOO_PERM_READ;
  acl_[1].id.scheme = world_scheme_.data();
  acl_[1].id.id = world_id_.data();
  vector_.count = form == AclForm::kPublished ? 2 : 1;
  vector_.data = acl_;
}

namespace {

// Whether `got` holds exactly the entries of `expected`, in any order,
// each once.
bool same_entries(const ACL_vector& got, const ACL_vector& expected) {
  if (got.count != expected.count) return false;
  for (int32_t i = 0; i < expected.count; ++i) {
    const ACL& want = expected.data[i];
    int32_t matches = 0;
    for (int32_t j = 0; j < got.count; ++j) {
      const ACL& have = got.data[j];
      if (have.perms == want.perms && have.id.scheme != nullptr && have.id.id != nullptr &&
          std::strcmp(have.id.scheme, want.id.scheme) == 0 && std::strcmp(have.id.id, want.id.id) == 0)
        ++matches;
    }
    // With equal counts, one match per expected entry rules out extras and repeats: a list holding
    // the digest entry twice has the published count of 2, but that entry matches twice and fails.
    if (matches != 1) return false;
  }
  return true;
}

}  // namespace

int check_acl(zhandle_t* handle, const char* path, const Credential& credential, AclForm form) {
  if (handle == nullptr) return ZINVALIDSTATE;
  ACL_vector got{};
  Stat stat{};
  const int rc = zoo_get_acl(handle, path, &got, &stat);
  if (rc != ZOK) return rc;
  const RestrictedAcl wanted(credential, form);
  // The same entries, and never re-set.
  const bool same = stat.aversion == 0 && same_entries(got, *wanted.get());
  // The client library allocated these entries, so they are freed on either outcome, after the
  // comparison that reads them.
  deallocate_ACL_vector(&got);
  return same ? ZOK : ZNOAUTH;
}

int close_root(zhandle_t* handle, const Credential& credential) {
  if (handle == nullptr) return ZINVALIDSTATE;
  const RestrictedAcl wanted(credential, AclForm::kPublished);
  int rc = ZOK;
  // Another set-up may close it at the same moment: then look again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ACL_vector got{};
    Stat stat{};
    rc = zoo_get_acl(handle, "/", &got, &stat);
    if (rc != ZOK) return rc;
    const bool closed = same_entries(got, *wanted.get());
    deallocate_ACL_vector(&got);
    if (closed) return ZOK;
    // A shallow copy, because zoo_set_acl takes a non-const pointer. The entries still belong to
    // the expected ACL and must not be deallocated here.
    ACL_vector acl = *wanted.get();
    // Passing the ACL version just read makes the change conditional: if somebody altered the ACL
    // in between, the server answers ZBADVERSION and the loop reads it again. Other results,
    // success included, are returned as they are.
    rc = zoo_set_acl(handle, "/", stat.aversion, &acl);
    if (rc != ZBADVERSION) return rc;
  }
  // Reached only after three version conflicts in a row, so the result is ZBADVERSION.
  return rc;
}

}  // namespace zkauth
