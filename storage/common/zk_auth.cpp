#include "storage/common/zk_auth.h"

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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

void on_auth(int rc, const void* data) {
  auto* held = static_cast<std::shared_ptr<AuthAnswer>*>(const_cast<void*>(data));
  {
    std::lock_guard lock((*held)->mutex);
    (*held)->answered = true;
    (*held)->rc = rc;
    (*held)->done.notify_all();
  }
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
  Credential read;
  if (auto user = values.find("user"); user != values.end()) read.user = user->second;
  if (auto secret = values.find("secret"); secret != values.end()) read.secret = secret->second;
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

std::string digest_id(const Credential& credential) {
  const std::string plain = credential.user + ":" + credential.secret;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(plain.data(), plain.size(), digest, &length, EVP_sha1(), nullptr) != 1) return {};
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int written = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return credential.user + ":" + std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
}

int add_auth(zhandle_t* handle, const Credential& credential, uint32_t timeout_ms) {
  if (handle == nullptr) return ZINVALIDSTATE;
  auto answer = std::make_shared<AuthAnswer>();
  const std::string cert = credential.user + ":" + credential.secret;
  auto* held = new std::shared_ptr<AuthAnswer>(answer);
  const int rc = zoo_add_auth(handle, "digest", cert.data(), static_cast<int>(cert.size()), &on_auth, held);
  if (rc != ZOK) {
    delete held;  // not queued: no completion will come
    return rc;
  }
  std::unique_lock lock(answer->mutex);
  if (!answer->done.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return answer->answered; }))
    return ZOPERATIONTIMEOUT;
  return answer->rc;
}

RestrictedAcl::RestrictedAcl(const Credential& credential) : id_(digest_id(credential)) {
  acl_.perms = ZOO_PERM_ALL;
  acl_.id.scheme = scheme_.data();
  acl_.id.id = id_.data();
  vector_.count = 1;
  vector_.data = &acl_;
}

}  // namespace zkauth
