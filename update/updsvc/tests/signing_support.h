// Test helper: an Ed25519 key pair made for the test, its public key as the
// PEM file the update path reads, and detached signatures in the format
// update_signature.h checks (Ed25519 over the SHA-512 digest).
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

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

  // The 64-byte signature of `bytes`.
  std::string sign(const std::string& bytes) const {
    unsigned char digest[64];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha512(), nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t length = sizeof signature;
    const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                    EVP_DigestSign(ctx, signature, &length, digest, sizeof digest) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("signing failed");
    return std::string(reinterpret_cast<char*>(signature), length);
  }

  // Signs the file at `path` into `path` + ".sig".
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
