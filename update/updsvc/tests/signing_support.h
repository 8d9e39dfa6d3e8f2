// Test helper: an Ed25519 key pair made for the test, its public key as the
// PEM file the update path reads, and signed manifests in the format
// update_signature.h checks.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "update/updsvc/update_signature.h"

namespace updsvc_test {

class TestSigner {
 public:
  TestSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (key_ == nullptr) throw std::runtime_error("no Ed25519 key");
  }
  ~TestSigner() { EVP_PKEY_free(key_); }
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  // Writes the public key as PEM to `path`.
  void write_public_key(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr || PEM_write_PUBKEY(f, key_) != 1) throw std::runtime_error("cannot write " + path);
    std::fclose(f);
  }

  // What sign() says a file is, unless told otherwise: the updater of
  // version 2.0.1 published as "Setup" (the tests' upgrade replies).
  struct Identity {
    update_signature::Role role = update_signature::Role::kUpdater;
    std::string version = "2.0.1";
    std::string name = "Setup";
    bool rollback = false;
  };
  Identity identity;

  // The manifest of `bytes` as `id` (default: `identity`).
  std::string sign(const std::string& bytes) const { return sign(bytes, identity); }
  std::string sign(const std::string& bytes, const Identity& id) const {
    unsigned char digest[64];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha512(), nullptr);
    const std::string body = update_signature::ManifestBody(id.role, id.version, id.name, digest, id.rollback);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t length = sizeof signature;
    const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                    EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(body.data()),
                                   body.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || length != sizeof signature) throw std::runtime_error("signing failed");
    return update_signature::SignedManifest(body, signature);
  }

  // Signs the file at `path` into `path` + ".sig" as `identity`.
  void sign_file(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::ofstream(path + ".sig", std::ios::binary) << sign(all.str());
  }

 private:
  EVP_PKEY* key_;
};

}  // namespace updsvc_test
