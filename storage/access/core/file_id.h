// File ids and where a file lives: every process derives them from the
// file's name alone, so all find the same nodes and the same place on them.
//
// Id128 is the 128-bit value of file ids and node ids: 16 bytes handled as
// four u32 words in memory order, word 0 the most significant when
// compared. A file id is the MD5 digest of the name's last component
// (after the last '/' or '\') with A-Z lowered. The store path is
// "/<digest byte 8>/<digest byte 12>/<name>", the cluster path (what the
// storage agent is asked for) "/cluster" + store path, and the storage
// directory "/cluster/*" + store path cut at its last '/'.
//
// The digest can fail (the crypto library refuses): a name then has no
// file id, and every function below that needs one says so instead of
// handing out a made-up id (an all-zero id would address another file).
// Callers fail their request with sa_err::kFailure.
//
// Plain values and pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

struct Id128 {
  uint8_t bytes[16] = {};

  static Id128 from_bytes(const uint8_t* b) {
    Id128 id;
    std::memcpy(id.bytes, b, 16);
    return id;
  }
  static Id128 from_u32(uint32_t value);
  // Word i (0 most significant) as stored in memory (host order).
  uint32_t word(int i) const;
  void set_word(int i, uint32_t value);

  bool is_zero() const;
  // -1, 0 or 1, word 0 first, each word unsigned.
  int compare(const Id128& other) const;
  // this -= other, modulo 2^128, word 3 first.
  void subtract(const Id128& other);
  // 32 lower-case hexadecimal digits, bytes in memory order.
  std::string hex() const;

  bool operator==(const Id128& o) const { return compare(o) == 0; }
  bool operator<(const Id128& o) const { return compare(o) < 0; }
};

// MD5 (RFC 1321) of `data`; false only when the crypto library fails.
bool md5_digest(const void* data, size_t length, uint8_t out[16]);

// The last component of a name: what follows its last '/' or '\'.
std::string_view last_component(std::string_view name);

// The file id of a name (MD5 of its lowered last component); none when the
// digest fails.
std::optional<Id128> file_id_of(std::string_view name);

// Store path and file id of a name, both from one digest. False when the
// digest fails; both outputs are then left as they were.
[[nodiscard]] bool get_store_path(std::string_view name, std::string& store_path, Id128& file_id);

// "/cluster" + ("/" when missing) + store path.
std::string cluster_path(std::string_view store_path);

// "/cluster/*" + store path, cut before its last '/'; none when the digest
// fails.
std::optional<std::string> store_dir(std::string_view name);

// Tests only: the digest the file ids are computed with, so that a test can
// make it fail (storage/access/testing/failing_digest.h). Null puts MD5
// back. Set it while no request runs.
using FileIdDigest = bool (*)(const void* data, size_t length, uint8_t out[16]);
void set_file_id_digest(FileIdDigest digest);
