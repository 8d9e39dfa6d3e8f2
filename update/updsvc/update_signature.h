// Detached signatures of what the update path runs. Thread-safe, no state.
//
// A download "<file>" is accompanied by "<file>.sig": 64 raw bytes, the
// Ed25519 signature of the SHA-512 digest of the file's bytes (the digest
// is signed, not the file, so a package of any size is checked in constant
// memory). The public key is a PEM file ("-----BEGIN PUBLIC KEY-----")
// installed with the player; nothing downloaded is started unless its
// signature verifies against it.
#pragma once

#include <string>

namespace update_signature {

inline constexpr char kSuffix[] = ".sig";
inline constexpr size_t kSignatureSize = 64;
// The environment variable that hands the key's path to the updater
// (which runs from a download folder, away from the installed key).
inline constexpr char kKeyVariable[] = "REPLAYER_UPDATE_KEY";
// The same for the CA certificates trusted for https downloads besides the
// system's ("updateCaFile" of player_update.cfg); unset when none is named.
inline constexpr char kCaVariable[] = "REPLAYER_UPDATE_CA";

// True when `sig_path` holds a valid signature of the whole of `file_path`
// under the Ed25519 public key in the PEM file `key_path`. False (with a
// reason in `why`) for a missing or unreadable file, key or signature, a
// key that is not Ed25519, a signature of another size, or a mismatch.
bool Verify(const std::string& file_path, const std::string& sig_path, const std::string& key_path,
            std::string& why);

// The same with the signature at `file_path` + kSuffix.
inline bool VerifyBeside(const std::string& file_path, const std::string& key_path, std::string& why) {
  return Verify(file_path, file_path + kSuffix, key_path, why);
}

// The last step of a signed download: checks `part_path` against
// `part_path` + kSuffix and only then gives both their final names
// (`final_path`, `final_path` + kSuffix) and syncs the folder, so the name
// never holds bytes that were not checked. False, with a reason in `why`,
// when the check, a rename or the sync fails: the part files and anything
// this call named are removed (an older file at `final_path` stays when
// the check failed).
bool VerifyAndName(const std::string& part_path, const std::string& final_path, const std::string& key_path,
                   std::string& why);

// The SHA-512 digest of the file's bytes, read in pieces; false when it
// cannot be read.
bool FileDigest(const std::string& file_path, unsigned char (&digest)[64]);

}  // namespace update_signature
