// Signed manifests of what the update path runs. Thread-safe, no state.
//
// A download "<file>" is accompanied by "<file>.sig", a short signed text
// that says what the file is, so a file once signed cannot be offered as
// anything else (another version, another name, the other role):
//
//   replayer-update-manifest 1
//   role updater                (or "package")
//   version 2.0.1
//   name Setup                  (the file's published name: the last
//                                component of its address)
//   sha512 <128 lower-case hex digits of the file's SHA-512 digest>
//   rollback yes                (only on a file meant to replace a newer one)
//   signature <128 hex digits>
//
// Every line ends in "\n". The signature is Ed25519 over every byte before
// the "signature" line. The digest, not the file, is signed, so a package
// of any size is checked in constant memory. The public key is a PEM file
// ("-----BEGIN PUBLIC KEY-----") installed with the player; nothing
// downloaded is kept or started unless its manifest verifies against it
// and names what the file is offered as.
#pragma once

#include <string>

namespace update_signature {

inline constexpr char kSuffix[] = ".sig";
// The longest manifest read; a longer one is refused.
inline constexpr size_t kManifestCap = 4096;
// The environment variable that hands the key's path to the updater
// (which runs from a download folder, away from the installed key).
inline constexpr char kKeyVariable[] = "REPLAYER_UPDATE_KEY";
// The same for the CA certificates trusted for https downloads besides the
// system's ("updateCaFile" of player_update.cfg); unset when none is named.
inline constexpr char kCaVariable[] = "REPLAYER_UPDATE_CA";
// The version the updater was started for: the package it installs must
// be signed for the same one.
inline constexpr char kVersionVariable[] = "REPLAYER_UPDATE_VERSION";

enum class Role { kUpdater, kPackage };

// What a file is offered as; its manifest must say exactly this.
struct Expected {
  Role role = Role::kUpdater;
  std::string version;  // the offered version
  std::string name;     // the published name (last component of its address)
  // The version that runs now: a file whose version is not newer is
  // refused unless its manifest marks a rollback. Empty: not checked.
  std::string running_version;
};

// The signed part of a manifest (every line before "signature").
std::string ManifestBody(Role role, const std::string& version, const std::string& name,
                         const unsigned char (&digest)[64], bool rollback);

// The whole manifest: `body` (as ManifestBody makes it) and the line of
// its Ed25519 `signature`.
std::string SignedManifest(const std::string& body, const unsigned char (&signature)[64]);

// True when `manifest_path` holds a manifest signed with the Ed25519
// public key in the PEM file `key_path` that names `expected`'s role,
// version and name and the digest of the whole of `file_path`, and the
// version is newer than `expected.running_version` (or marked a
// rollback). False, with a reason in `why`, for a missing or unreadable
// file, key or manifest, a key that is not Ed25519, a malformed or
// oversized manifest, a bad signature, or any field that differs.
bool Verify(const std::string& file_path, const std::string& manifest_path, const std::string& key_path,
            const Expected& expected, std::string& why);

// The manifest alone (all of Verify but the file's digest), so that a
// download offered as something it was not signed for stops before its
// body is fetched.
bool VerifyManifest(const std::string& manifest_path, const std::string& key_path, const Expected& expected,
                    std::string& why);

// The same with the manifest at `file_path` + kSuffix.
inline bool VerifyBeside(const std::string& file_path, const std::string& key_path, const Expected& expected,
                         std::string& why) {
  return Verify(file_path, file_path + kSuffix, key_path, expected, why);
}

// The last step of a signed download: checks `part_path` against
// `part_path` + kSuffix and only then gives both their final names
// (`final_path`, `final_path` + kSuffix) and syncs the folder, so the name
// never holds bytes that were not checked. False, with a reason in `why`,
// when the check, a rename or the sync fails: the part files and anything
// this call named are removed (an older file at `final_path` stays when
// the check failed).
bool VerifyAndName(const std::string& part_path, const std::string& final_path, const std::string& key_path,
                   const Expected& expected, std::string& why);

// The SHA-512 digest of the file's bytes, read in pieces; false when it
// cannot be read.
bool FileDigest(const std::string& file_path, unsigned char (&digest)[64]);

// Orders dotted versions ("2.0.10" after "2.0.9"; "1.0" equals "1.0.0"):
// negative, 0 or positive. Parts made of digits compare as numbers, other
// parts as text, and a number part sorts before a text part.
int CompareVersions(const std::string& a, const std::string& b);

}  // namespace update_signature
