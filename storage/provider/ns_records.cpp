/*
 * Copies the namespace's fixed-size records to and from raw node data, hashes and checks the
 * password in a user record, and builds contents names for new files. set_password writes the text
 * that password_is_clear and password_matches later take apart, so the tag, the "$" separators and
 * the salt and hash sizes have to change together. put_text and field_text are the matching writer
 * and reader of padded text fields. No state is kept between calls.
 */
#include "storage/provider/ns_records.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "storage/provider/net_helpers.h"

namespace ns {
namespace {

constexpr char kTag[] = "pbkdf2-sha256$";
// Used for new hashes only: password_matches reads the count out of the record, so changing this
// leaves stored passwords valid.
constexpr int kIterations = 100000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

std::string to_hex(const unsigned char* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// The text must be exactly 2 * n characters, which keeps the writes within `out`. After a failure
// inside the loop `out` is partly filled.
bool from_hex(const std::string& text, unsigned char* out, size_t n) {
  if (text.size() != n * 2) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned value = 0;
    if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1) return false;
    out[i] = static_cast<unsigned char>(value);
  }
  return true;
}

bool derive(const std::string& password, const unsigned char* salt, int iterations, unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, kSaltBytes, iterations,
                           EVP_sha256(), kHashBytes, out) == 1;
}

}  // namespace

// The copy stops at size - 1 bytes, so the last zeroed byte stays as the terminator; `size` must
// be at least 1.
void put_text(char* field, size_t size, const std::string& text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

std::string field_text(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

bool parse_record(const char* data, int length, NamespaceRecord& record) {
  if (data == nullptr || length != static_cast<int>(sizeof record)) return false;
  std::memcpy(&record, data, sizeof record);
  return true;
}

bool parse_user(const char* data, int length, UserRecord& record) {
  if (data == nullptr || length != static_cast<int>(sizeof record)) return false;
  std::memcpy(&record, data, sizeof record);
  return true;
}

NamespaceRecord directory_record(const std::string& owner, uint32_t mode) {
  NamespaceRecord record;
  record.mode = mode;
  put_text(record.owner, sizeof record.owner, owner);
  record.create_time = static_cast<int64_t>(std::time(nullptr));
  return record;
}

bool set_password(UserRecord& record, const std::string& password) {
  std::memset(record.password, 0, sizeof record.password);
  unsigned char salt[kSaltBytes];
  unsigned char hash[kHashBytes];
  if (RAND_bytes(salt, sizeof salt) != 1 || !derive(password, salt, kIterations, hash)) return false;
  // The text is 14 + 6 + 1 + 32 + 1 + 64 = 118 bytes, so put_text stores it uncut in the 128-byte
  // field. A longer salt or hash could be cut and would then fail to match.
  std::string text = std::string(kTag) + std::to_string(kIterations) + "$" + to_hex(salt, sizeof salt) + "$" +
                     to_hex(hash, sizeof hash);
  put_text(record.password, sizeof record.password, text);
  OPENSSL_cleanse(hash, sizeof hash);
  return true;
}

bool password_is_clear(const UserRecord& record) {
  return std::strncmp(record.password, kTag, sizeof kTag - 1) != 0;
}

bool password_matches(const UserRecord& record, const std::string& password) {
  const std::string stored = field_text(record.password, sizeof record.password);
  if (password_is_clear(record)) {
    // An older tool's clear text: same length and bytes, compared in
    // constant time over the stored length.
    return stored.size() == password.size() && CRYPTO_memcmp(stored.data(), password.data(), stored.size()) == 0;
  }
  // tag, iterations, salt, hash
  const size_t a = sizeof kTag - 1;
  // The search starts behind the tag, which itself ends in "$". With 100000 iterations a is 14, b
  // is 20 and c is 53.
  const size_t b = stored.find('$', a);
  if (b == std::string::npos) return false;
  const size_t c = stored.find('$', b + 1);
  if (c == std::string::npos) return false;
  const int iterations = std::atoi(stored.substr(a, b - a).c_str());
  unsigned char salt[kSaltBytes];
  unsigned char want[kHashBytes];
  unsigned char got[kHashBytes];
  // The count comes from stored data, so its bound also limits how long one login can compute.
  if (iterations <= 0 || iterations > 10000000 || !from_hex(stored.substr(b + 1, c - b - 1), salt, sizeof salt) ||
      !from_hex(stored.substr(c + 1), want, sizeof want) || !derive(password, salt, iterations, got))
    return false;
  const bool same = CRYPTO_memcmp(got, want, sizeof got) == 0;
  OPENSSL_cleanse(got, sizeof got);
  return same;
}

std::string new_cluster_name(const std::string& path) {
  unsigned char g[16];
  if (RAND_bytes(g, sizeof g) != 1) return {};
  g[6] = static_cast<unsigned char>((g[6] & 0x0f) | 0x40);
  g[8] = static_cast<unsigned char>((g[8] & 0x3f) | 0x80);
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[0], g[1],
                g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  std::string name = text;
  // The GUID takes 36 bytes and the tail at most 31, so the 67-byte name and its NUL just fit
  // NamespaceRecord's 68-byte target.
  const int tail = utf8_tail_start(path.data(), path.size(), 31);
  if (tail >= 0) name += path.substr(static_cast<size_t>(tail));
  for (char& c : name)
    if (c == '/' || c == '\\') c = '@';
  return name;
}

}  // namespace ns
