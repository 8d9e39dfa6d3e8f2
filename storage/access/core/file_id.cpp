/*
 * Turns a file name into its 128-bit id and its storage paths, and does word-wise arithmetic on
 * such ids. file_id_of cuts the name down, lowers it and runs the current digest; get_store_path
 * and store_dir build on that result and pass a digest failure on. The digest pointer is the only
 * shared state.
 */
#include "storage/access/core/file_id.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>

namespace {

// Not null at any time, since set_file_id_digest turns null into MD5; file_id_of calls it
// unchecked.
std::atomic<FileIdDigest> g_digest{&md5_digest};

}  // namespace

Id128 Id128::from_u32(uint32_t value) {
  Id128 id;
  id.set_word(3, value);
  return id;
}

uint32_t Id128::word(int i) const {
  uint32_t w;
  std::memcpy(&w, bytes + 4 * i, 4);
  return w;
}

void Id128::set_word(int i, uint32_t value) { std::memcpy(bytes + 4 * i, &value, 4); }

bool Id128::is_zero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

int Id128::compare(const Id128& other) const {
  for (int i = 0; i < 4; ++i) {
    const uint32_t a = word(i), b = other.word(i);
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// Example: words {0,0,1,0} minus 1 borrows at word 3, which becomes 0xffffffff, and word 2 drops
// to 0.
void Id128::subtract(const Id128& other) {
  uint64_t borrow = 0;
  for (int i = 3; i >= 0; --i) {
    const uint64_t a = word(i);
    // Summed in 64 bits, because 0xffffffff plus a borrow would wrap to 0 in 32.
    const uint64_t b = static_cast<uint64_t>(other.word(i)) + borrow;
    borrow = a < b ? 1 : 0;
    set_word(i, static_cast<uint32_t>(a - b));
  }
}

std::string Id128::hex() const {
  char text[33];
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%.2x", bytes[i]);
  return std::string(text, 32);
}

bool md5_digest(const void* data, size_t length, uint8_t out[16]) {
  unsigned int size = 0;
  return EVP_Digest(data, length, out, &size, EVP_md5(), nullptr) == 1 && size == 16;
}

std::string_view last_component(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

void set_file_id_digest(FileIdDigest digest) { g_digest = digest != nullptr ? digest : &md5_digest; }

std::optional<Id128> file_id_of(std::string_view name) {
  std::string lowered(last_component(name));
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  Id128 id;
  if (!g_digest.load()(lowered.data(), lowered.size(), id.bytes)) return std::nullopt;
  return id;
}

bool get_store_path(std::string_view name, std::string& store_path, Id128& file_id) {
  const std::optional<Id128> id = file_id_of(name);
  if (!id) return false;
  file_id = *id;
  // The bytes are written in decimal, so 0x1f gives "/31/"; the name follows whole and not
  // lowered.
  store_path = "/" + std::to_string(file_id.bytes[8]) + "/" + std::to_string(file_id.bytes[12]) + "/";
  store_path.append(name);
  return true;
}

std::string cluster_path(std::string_view store_path) {
  std::string out = "/cluster";
  if (store_path.empty() || store_path.front() != '/') out += '/';
  out.append(store_path);
  return out;
}

std::optional<std::string> store_dir(std::string_view name) {
  std::string store_path;
  Id128 id;
  if (!get_store_path(name, store_path, id)) return std::nullopt;
  std::string out = "/cluster/*" + store_path;
  const size_t cut = out.rfind('/');
  out.resize(cut);
  return out;
}
