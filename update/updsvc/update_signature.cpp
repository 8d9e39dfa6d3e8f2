/*
 * Checks that an update file is the one described by a manifest signed with an Ed25519 key, and
 * moves it to its final name once it passes. ManifestBody and SignedManifest write the text that
 * check_manifest and parse_body read, so the two sides must change together. Verify checks the
 * manifest first and then compares the file's SHA-512 with the signed one. VerifyAndName wraps
 * Verify with the renames and the cleanup. Failed checks leave their reason in `why`.
 */
#include "update/updsvc/update_signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace update_signature {

namespace {

// These deleters let unique_ptr release the C handles on each early return.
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
    // A read interrupted by a signal is repeated, not taken as the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(piece, size_t(n));
    // Stops after the piece that passes the cap, so the text is then longer than `cap`.
    // check_manifest relies on that to report an oversized manifest.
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
  // If the context or its setup fails, the loop is skipped and the function returns false after
  // closing the file.
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1;
  char piece[65536];
  while (ok) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    // An error clears `ok` before the loop ends, so the digest of a partly read file is not
    // returned as good.
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), piece, size_t(n)) == 1;
  }
  ::close(fd);
  unsigned int size = 0;
  // `digest` is meaningful only when this returns true.
  return ok && EVP_DigestFinal_ex(ctx.get(), digest, &size) == 1 && size == 64;
}

namespace {

// parse_body requires this exact first line, so changing it makes manifests already signed
// unreadable here.
constexpr char kFormatLine[] = "replayer-update-manifest 1\n";
constexpr char kSignatureKey[] = "signature ";

const char* role_name(Role role) { return role == Role::kUpdater ? "updater" : "package"; }

std::string hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // The high four bits come first: 0x4F becomes "4f".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// `text` as `size` bytes of lower-case hex; false for anything else.
bool unhex(const std::string& text, unsigned char* out, size_t size) {
  if (text.size() != size * 2) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Upper-case digits give -1 and are refused, which leaves one spelling for each value.
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    // Even positions set the high half and odd ones add the low half: "4f" gives 0x40, then 0x4F.
    // `out` may be partly written when a later character is refused.
    if (i % 2 == 0)
      out[i / 2] = static_cast<unsigned char>(v << 4);
    else
      out[i / 2] = static_cast<unsigned char>(out[i / 2] | v);
  }
  return true;
}

struct Manifest {
  // `sha512` stays text as signed. Its form is not checked here, but Verify compares it with
  // lower-case hex, so any other spelling fails there.
  std::string role, version, name, sha512;
  bool rollback = false;
};

// The fields of a signed body, in their fixed order; false when it is not
// exactly that.
bool parse_body(const std::string& body, Manifest& m, std::string& why) {
  // rfind with position 0 tests the start of the text without searching further.
  if (body.rfind(kFormatLine, 0) != 0) {
    why = "not an update manifest";
    return false;
  }
  struct Field {
    const char* key;
    std::string* value;
  } fields[] = {{"role", &m.role}, {"version", &m.version}, {"name", &m.name}, {"sha512", &m.sha512}};
  size_t at = std::strlen(kFormatLine);
  // Takes the line at `at` and moves past its newline. A last line without a newline is refused.
  const auto line = [&](std::string& key, std::string& value) {
    const size_t end = body.find('\n', at);
    if (end == std::string::npos) return false;
    const std::string text = body.substr(at, end - at);
    at = end + 1;
    // Splitting at the first space lets a value contain spaces itself, as a file name may.
    const size_t space = text.find(' ');
    if (space == std::string::npos) return false;
    key = text.substr(0, space);
    value = text.substr(space + 1);
    return true;
  };
  std::string key, value;
  for (const Field& f : fields) {
    // The keys must come in the order of `fields`, so a missing, repeated or swapped line fails at
    // the first key that differs.
    if (!line(key, value) || key != f.key) {
      why = std::string("manifest without its \"") + f.key + "\" line";
      return false;
    }
    *f.value = value;
  }
  // One more line is allowed, exactly "rollback yes" and ending the body. Without it, `rollback`
  // stays false.
  if (at < body.size()) {
    if (!line(key, value) || key != "rollback" || value != "yes" || at != body.size()) {
      why = "manifest with unknown lines";
      return false;
    }
    m.rollback = true;
  }
  return true;
}

}  // namespace

std::string ManifestBody(Role role, const std::string& version, const std::string& name,
                         const unsigned char (&digest)[64], bool rollback) {
  // Must keep the order of the fields in parse_body. It ends in a newline, which check_manifest
  // counts as part of the signed bytes.
  return std::string(kFormatLine) + "role " + role_name(role) + "\nversion " + version + "\nname " + name +
         "\nsha512 " + hex(digest, sizeof digest) + "\n" + (rollback ? "rollback yes\n" : "");
}

namespace {

// Everything but the file: the manifest's signature and fields; on true,
// `sha512` holds the signed digest.
bool check_manifest(const std::string& manifest_path, const std::string& key_path, const Expected& expected,
                    std::string& sha512, std::string& why) {
  std::unique_ptr<std::FILE, FileCloser> key_file(std::fopen(key_path.c_str(), "re"));
  if (!key_file) {
    why = "no public key at " + key_path;
    return false;
  }
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_PUBKEY(key_file.get(), nullptr, nullptr, nullptr));
  // Other key types are refused here, since the verification below is set up the way Ed25519
  // needs.
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    why = "no Ed25519 public key in " + key_path;
    return false;
  }
  std::string text;
  if (!read_small(manifest_path, text, kManifestCap)) {
    why = "no manifest " + manifest_path;
    return false;
  }
  if (text.size() > kManifestCap) {
    why = "manifest over " + std::to_string(kManifestCap) + " bytes";
    return false;
  }
  // The signature line is the last one; everything before it is signed.
  const size_t sig_at = text.rfind(std::string("\n") + kSignatureKey);
  unsigned char signature[64];
  // The emptiness test comes first because back() needs a character. The text between the key and
  // the final newline must be exactly 128 hex digits, so nothing can follow the signature.
  if (text.empty() || text.back() != '\n' || sig_at == std::string::npos ||
      !unhex(text.substr(sig_at + 1 + std::strlen(kSignatureKey),
                         text.size() - 1 - (sig_at + 1 + std::strlen(kSignatureKey))),
             signature, sizeof signature)) {
    why = "manifest without a signature line";
    return false;
  }
  // The + 1 keeps the newline that ends the last body line. Without it the bytes would differ from
  // those ManifestBody produced, and the signature would fail.
  const std::string body = text.substr(0, sig_at + 1);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named and the body is passed in a single call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), signature, sizeof signature, reinterpret_cast<const unsigned char*>(body.data()),
                       body.size()) != 1) {
    why = "signature does not match";
    return false;
  }
  Manifest m;
  // The fields are parsed after the signature matched, so their values come from signed bytes.
  if (!parse_body(body, m, why)) return false;
  // An empty expectation would match an empty signed field, so it is refused before the
  // comparisons.
  if (expected.version.empty() || expected.name.empty()) {
    why = "no version or name to check the manifest against";
    return false;
  }
  // Keeps a manifest signed for a package from being accepted for the updater, and the reverse.
  if (m.role != role_name(expected.role)) {
    why = "signed as the " + m.role + ", offered as the " + role_name(expected.role);
    return false;
  }
  if (m.version != expected.version) {
    why = "signed for version " + m.version + ", offered as " + expected.version;
    return false;
  }
  if (m.name != expected.name) {
    why = "signed as \"" + m.name + "\", offered as \"" + expected.name + "\"";
    return false;
  }
  // The same version counts as not newer: running 2.0, a manifest for 2.0 or 1.9 needs the
  // rollback line. An empty running version skips this test.
  if (!expected.running_version.empty() && !m.rollback &&
      CompareVersions(m.version, expected.running_version) <= 0) {
    why = "version " + m.version + " is not newer than the running " + expected.running_version +
          " and is not marked a rollback";
    return false;
  }
  sha512 = m.sha512;
  return true;
}

}  // namespace

// Needs no update file, so a caller can judge a manifest by itself. The signed digest is dropped,
// and the file remains unchecked.
bool VerifyManifest(const std::string& manifest_path, const std::string& key_path, const Expected& expected,
                    std::string& why) {
  std::string sha512;
  return check_manifest(manifest_path, key_path, expected, sha512, why);
}

std::string SignedManifest(const std::string& body, const unsigned char (&signature)[64]) {
  return body + kSignatureKey + hex(signature, sizeof signature) + "\n";
}

bool Verify(const std::string& file_path, const std::string& manifest_path, const std::string& key_path,
            const Expected& expected, std::string& why) {
  std::string sha512;
  // The manifest comes first, so a bad one is refused without reading a possibly large file.
  if (!check_manifest(manifest_path, key_path, expected, sha512, why)) return false;
  unsigned char digest[64];
  if (!FileDigest(file_path, digest)) {
    why = "cannot read " + file_path;
    return false;
  }
  if (sha512 != hex(digest, sizeof digest)) {
    why = "the file is not the one signed";
    return false;
  }
  return true;
}

namespace {

// One dotted part: digits compare as numbers (of any length), text as text.
int compare_part(const std::string& a, const std::string& b) {
  const auto numeric = [](const std::string& t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
  };
  const bool an = numeric(a), bn = numeric(b);
  if (an && bn) {
    // Leading zeros are dropped, so "007" equals "7". For "000" the search finds nothing, and min
    // turns that into the length, giving an empty string that equals the one from "0".
    const std::string x = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string y = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // Without leading zeros the longer number is the larger one: "10" beats "9". Equal lengths can
    // then be compared as text, with no integer to overflow.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y) < 0 ? -1 : x.compare(y) > 0 ? 1 : 0;
  }
  // A numeric part sorts before a text part, so 2.0.1 is older than 2.0.x.
  if (an != bn) return an ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

}  // namespace

int CompareVersions(const std::string& a, const std::string& b) {
  const auto parts = [](const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
      const size_t dot = text.find('.', at);
      out.push_back(text.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
      if (dot == std::string::npos) return out;
      at = dot + 1;
    }
  };
  const std::vector<std::string> x = parts(a), y = parts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // Missing parts count as "0", so "2" equals "2.0" and is older than "2.0.1".
    const int c = compare_part(i < x.size() ? x[i] : "0", i < y.size() ? y[i] : "0");
    if (c != 0) return c;
  }
  return 0;
}

bool VerifyAndName(const std::string& part_path, const std::string& final_path, const std::string& key_path,
                   const Expected& expected, std::string& why) {
  const std::string part_sig = part_path + kSuffix;
  const std::string final_sig = final_path + kSuffix;
  // With `named` false the final names are left alone, since files already there were not touched
  // by this call. Once the renames have begun, either final name may hold the new file, so both
  // are removed too.
  const auto fail = [&](bool named) {
    ::unlink(part_path.c_str());
    ::unlink(part_sig.c_str());
    if (named) {
      ::unlink(final_path.c_str());
      ::unlink(final_sig.c_str());
    }
    return false;
  };
  if (!Verify(part_path, part_sig, key_path, expected, why)) return fail(false);
  // The manifest is moved first, so the file does not appear under its final name before its
  // manifest. If the second rename fails, fail(true) removes the manifest already moved.
  if (std::rename(part_sig.c_str(), final_sig.c_str()) != 0 || std::rename(part_path.c_str(), final_path.c_str()) != 0) {
    why = std::string("cannot name ") + final_path + ": " + std::strerror(errno);
    return fail(true);
  }
  const size_t slash = final_path.rfind('/');
  // A path without a slash uses ".", and one directly under the root keeps "/".
  const std::string folder = slash == std::string::npos ? "." : final_path.substr(0, slash == 0 ? 1 : slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The renames are entries in the folder, so the folder itself must be synced for them to survive
  // a power loss. A failure here counts as a failed update and removes both files.
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced) {
    why = "cannot sync " + folder;
    return fail(true);
  }
  return true;
}

}  // namespace update_signature
