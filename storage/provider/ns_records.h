// The namespace's two ZooKeeper records, byte for byte, and the password
// field of the user record.
//
// NamespaceRecord: the 104-byte data of every file, directory and soft-link
// node. UserRecord: the 440-byte data of "/sys/users/<name>". Integers are
// little-endian (this platform's order); texts NUL-terminated and
// NUL-padded; unnamed bytes 0.
//
// Passwords: a new or changed password is stored as
// "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>" (OpenSSL's
// PKCS5_PBKDF2_HMAC with a RAND_bytes salt) in the 128-byte field. A field
// without that tag is an older tool's clear password; it still matches,
// and the caller rewrites it hashed after a successful login. Comparisons
// run in constant time. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct NamespaceRecord {
  uint16_t version = 2;
  uint8_t state = 0;  // 1 while a file is being created
  uint8_t kind = 0;   // bit 7 file, bit 6 soft link
  uint32_t mode = 0770;
  char target[68] = {};  // cluster name, or "user:path" of a directory link
  char owner[20] = {};
  int64_t create_time = 0;

  static constexpr uint8_t kFile = 0x80;
  static constexpr uint8_t kLink = 0x40;
  bool is_file() const { return (kind & kFile) != 0; }
  bool is_link() const { return (kind & kLink) != 0; }
  bool is_directory_link() const { return is_link() && !is_file(); }
};
static_assert(sizeof(NamespaceRecord) == 104);
static_assert(offsetof(NamespaceRecord, kind) == 3);
static_assert(offsetof(NamespaceRecord, mode) == 4);
static_assert(offsetof(NamespaceRecord, target) == 8);
static_assert(offsetof(NamespaceRecord, owner) == 76);
static_assert(offsetof(NamespaceRecord, create_time) == 96);

struct UserRecord {
  uint32_t version = 1;
  char password[128] = {};
  char address[16] = {};
  char description[256] = {};
  uint32_t reserved = 0;
  int64_t create_time = 0;
  int64_t access_time = 0;
  uint64_t quota = 0;
  uint64_t used = 0;
};
#pragma pack(pop)
static_assert(sizeof(UserRecord) == 440);
static_assert(offsetof(UserRecord, password) == 4);
static_assert(offsetof(UserRecord, address) == 132);
static_assert(offsetof(UserRecord, description) == 148);
static_assert(offsetof(UserRecord, create_time) == 408);
static_assert(offsetof(UserRecord, access_time) == 416);
static_assert(offsetof(UserRecord, quota) == 424);
static_assert(offsetof(UserRecord, used) == 432);

namespace ns {

// Copies `text` into a fixed field, cut to leave its terminating NUL.
void put_text(char* field, size_t size, const std::string& text);
// The text of a fixed field (up to its first NUL or its end).
std::string field_text(const char* field, size_t size);

// Parses node data into a record; false when `length` is not the record's.
bool parse_record(const char* data, int length, NamespaceRecord& record);
bool parse_user(const char* data, int length, UserRecord& record);

// A directory record owned by `owner`, made now.
NamespaceRecord directory_record(const std::string& owner, uint32_t mode = 0770);

// A new file's contents name: a random (version 4) GUID in lower-case
// hex "8-4-4-4-12", then at most the last 31 bytes of `path` cut at a UTF-8
// character start, every "/" and "\" turned into "@". At most 67 bytes.
// Empty when the system's random source fails.
std::string new_cluster_name(const std::string& path);

// Stores `password` hashed (fresh salt) into the record; false when the
// crypto library fails (the field is then left empty).
bool set_password(UserRecord& record, const std::string& password);
// Whether `password` is the record's, hashed or (older records) in clear.
bool password_matches(const UserRecord& record, const std::string& password);
// Whether the record still holds a clear password.
bool password_is_clear(const UserRecord& record);

}  // namespace ns
