// The package download of the update bootstrap: free space of the target's
// folder and the download itself, as result codes of launch_config.h.
// Thread-compatible: the calls block; the progress sink is called on the
// calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "update/updsvc/update_signature.h"

// The download's progress sink: the total length first, then the running
// count of bytes received.
class downcallinterface {
 public:
  virtual void OnTotal(int32_t total) = 0;
  virtual void OnReceived(int32_t received) = 0;

 protected:
  virtual ~downcallinterface() = default;
};

// Free megabytes available to us in the folder of `path` (the path without
// its last component); every missing folder on the way is created (0700).
// -1 when the folder cannot be made or its space cannot be read.
int64_t GetFreeDiskSpaceMB(const std::string& path);

// Downloads the manifest `url` + ".sig" and `url`, and gives the package
// the name `path` only when its manifest verifies against the Ed25519 key
// in `key_path` and names `expected` (the manifest stays beside it as
// `path` + ".sig"; a manifest for anything else stops the download before
// the body): 0
// (launch_result::kInstalled) when `path` holds the whole, signed body;
// launch_result::kDownloadFailed for a path without a folder, a network,
// length or file failure, a missing or bad signature, or a body that
// cannot take the path's place (the file at `path`, if any, is then left
// as it was);
// launch_result::kNoDiskSpace when length / 2^20 + 1 is not below
// `free_mb` (an unknown free space of -1 always passes; a chunked body's
// length is unknown until its end and is not checked). A chunked body is
// streamed in constant memory; redirects stay on the scheme, host and port
// asked. An "https://" URL is fetched over TLS with the server's
// certificate and name checked against the system's trusted certificates
// and those in `ca_file` (empty: none of ours); the signature is checked
// all the same. A failure is told on the standard error with the URL and
// its reason. `sink` may be null. The finished file is owner-only and
// executable (0700).
int DownloadPackage(const std::string& url, const std::string& path, int64_t free_mb, downcallinterface* sink,
                    const std::string& key_path, const update_signature::Expected& expected,
                    const std::string& ca_file = {});

// What a package published as `name` must be signed as: the package of
// `version`.
update_signature::Expected PackageExpected(const std::string& name, const std::string& version);

// The version the updater was started for: REPLAYER_UPDATE_VERSION as
// UpdSvc hands it over; empty when unset (every package is then refused).
std::string UpdateVersion();

// The public key LaunchPatch checks packages with: REPLAYER_UPDATE_KEY as
// UpdSvc hands it over, else "update_key.pem" beside `program_dir`.
std::string UpdateKeyPath(const std::string& program_dir);

// The CA file for https downloads: REPLAYER_UPDATE_CA as UpdSvc hands it
// over (an absolute path), else none (the system's trusted certificates
// only).
std::string UpdateCaFile();
