#include "update/updsvc/update_signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace update_signature {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reads at most `cap` bytes of `path`; false when it cannot be opened.
bool read_small(const std::string& path, std::string& out, size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char piece[256];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(piece, size_t(n));
    if (out.size() > cap) break;
  }
  ::close(fd);
  return true;
}

}  // namespace

bool FileDigest(const std::string& file_path, unsigned char (&digest)[64]) {
  const int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1;
  char piece[65536];
  while (ok) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), piece, size_t(n)) == 1;
  }
  ::close(fd);
  unsigned int size = 0;
  return ok && EVP_DigestFinal_ex(ctx.get(), digest, &size) == 1 && size == 64;
}

bool Verify(const std::string& file_path, const std::string& sig_path, const std::string& key_path,
            std::string& why) {
  std::unique_ptr<std::FILE, FileCloser> key_file(std::fopen(key_path.c_str(), "re"));
  if (!key_file) {
    why = "no public key at " + key_path;
    return false;
  }
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_PUBKEY(key_file.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    why = "no Ed25519 public key in " + key_path;
    return false;
  }
  std::string signature;
  if (!read_small(sig_path, signature, kSignatureSize)) {
    why = "no signature " + sig_path;
    return false;
  }
  if (signature.size() != kSignatureSize) {
    why = "signature of " + std::to_string(signature.size()) + " bytes";
    return false;
  }
  unsigned char digest[64];
  if (!FileDigest(file_path, digest)) {
    why = "cannot read " + file_path;
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size(), digest, sizeof digest) == 1;
  if (!ok) why = "signature does not match";
  return ok;
}

bool VerifyAndName(const std::string& part_path, const std::string& final_path, const std::string& key_path,
                   std::string& why) {
  const std::string part_sig = part_path + kSuffix;
  const std::string final_sig = final_path + kSuffix;
  const auto fail = [&](bool named) {
    ::unlink(part_path.c_str());
    ::unlink(part_sig.c_str());
    if (named) {
      ::unlink(final_path.c_str());
      ::unlink(final_sig.c_str());
    }
    return false;
  };
  if (!Verify(part_path, part_sig, key_path, why)) return fail(false);
  if (std::rename(part_sig.c_str(), final_sig.c_str()) != 0 || std::rename(part_path.c_str(), final_path.c_str()) != 0) {
    why = std::string("cannot name ") + final_path + ": " + std::strerror(errno);
    return fail(true);
  }
  const size_t slash = final_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : final_path.substr(0, slash == 0 ? 1 : slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced) {
    why = "cannot sync " + folder;
    return fail(true);
  }
  return true;
}

}  // namespace update_signature
