/*
 * Fetches a signed update package in stages that each must succeed before the next: the manifest,
 * a check of it, the package body, then a check of that body which gives it its final name. Both
 * transfers go through fetch, and an Observer attached to the second one compares the announced
 * length with the free megabytes the caller measured and forwards progress. Failures in these
 * stages leave through one clean-up step. The small functions at the end read the key, version and
 * CA file from the environment.
 */
#include "update/launchpatch/package_download.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <limits>

#include "base/gmhelper/gm_interval.h"
#include "platform/dirs.h"
#include "storage/provider/http_download.h"
#include "update/launchpatch/launch_config.h"
#include "update/updsvc/upd_files.h"
#include "update/updsvc/update_signature.h"

namespace {

constexpr GMInterval kConnectWait{"launchpatch.connect", 15000};
constexpr GMInterval kReadWait{"launchpatch.read", 15000};
// The progress sink counts in i32, as the dialog's bar does.
constexpr uint64_t kMaxPackage = uint64_t(std::numeric_limits<int32_t>::max());

class Observer final : public DownloadObserver {
 public:
  Observer(downcallinterface* sink, int64_t free_mb) : sink_(sink), free_mb_(free_mb) {}

  // Returning false refuses the transfer. The division rounds down and 1 is added: exactly 10 MiB
  // counts as 11, so it is refused with 11 MB free and accepted with 12.
  bool OnLength(uint64_t total) override {
    // The space is compared without sign: an unknown -1 always passes.
    if (total != 0 && total / (1u << 20) + 1 >= uint64_t(free_mb_)) {
      no_space_ = true;
      return false;
    }
    // A chunked body's length is known only at its end: the bar then
    // keeps its range and only the received bytes move it.
    if (sink_ != nullptr && total != 0) sink_->OnTotal(int32_t(total));
    return true;
  }
  void OnReceived(uint64_t done) override {
    if (sink_ != nullptr) sink_->OnReceived(int32_t(done));
  }

  // DownloadPackage reads this after a failed fetch to tell a refusal for lack of space from other
  // failures.
  bool no_space() const { return no_space_; }

 private:
  downcallinterface* const sink_;
  const int64_t free_mb_;
  bool no_space_ = false;
};

}  // namespace

int64_t GetFreeDiskSpaceMB(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "/a/b/pkg" gives "/a/b", "/pkg" keeps the root "/", and a bare "pkg" means the current folder.
  const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  if (!plat::make_directories(folder, 0700)) return -1;
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return -1;
  // f_bavail counts blocks of f_frsize bytes open to unprivileged users. The product is taken in
  // 64 bits and rounded down: 1000000 blocks of 4096 bytes give 3906.
  return int64_t(uint64_t(st.f_bavail) * st.f_frsize / (1u << 20));
}

namespace {

DownloadOutcome fetch(const std::string& url, const std::string& target, uint64_t max_bytes,
                      DownloadObserver* observer, const std::string& ca_file) {
  HttpClientLimits limits;
  // Rounded up to whole seconds, so a scaled-down wait of 150 ms becomes 1 and not 0.
  limits.connect_timeout_s = int32_t((kConnectWait.ms() + 999) / 1000);
  limits.reply_timeout_ms = 0;  // a package takes as long as it takes; each read is bounded
  limits.read_timeout_ms = kReadWait.ms();
  limits.stream_chunked = true;
  limits.same_origin_redirects = true;
  limits.ca_file = ca_file;
  GMHttpClient client(limits);
  DownloadRequest request;
  request.url = url;
  request.target = target;
  request.max_bytes = max_bytes;
  request.file_mode = 0700;  // the installer is run next
  const DownloadOutcome outcome = DownloadToFile(client, request, observer);
  if (outcome != DownloadOutcome::kOk)
    std::fprintf(stderr, "LaunchPatch: download of %s failed (%s)%s%s\n", url.c_str(), DownloadOutcomeName(outcome),
                 client.lastError().empty() ? "" : ": ", client.lastError().c_str());
  return outcome;
}

}  // namespace

int DownloadPackage(const std::string& url, const std::string& path, int64_t free_mb, downcallinterface* sink,
                    const std::string& key_path, const update_signature::Expected& expected,
                    const std::string& ca_file) {
  // Refused before any request is made or any file is touched.
  if (path.find('/') == std::string::npos) return launch_result::kDownloadFailed;
  // The package is checked under a name nobody runs, and named only when
  // good; a failure leaves nothing of it, nor its folder when empty.
  const std::string part = path + kPartSuffix;
  const std::string part_sig = part + update_signature::kSuffix;
  Observer observer(sink, free_mb);
  std::string why;
  const auto drop = [&](int code) {
    DropDownload(path);
    return code;
  };
  // The manifest is small and has its own cap; without an observer it takes no part in the space
  // check or the progress.
  if (fetch(url + update_signature::kSuffix, part_sig, update_signature::kManifestCap, nullptr, ca_file) !=
      DownloadOutcome::kOk)
    return drop(launch_result::kDownloadFailed);
  // Checked before the body is requested, so a manifest for another version or name costs no
  // package download.
  if (!update_signature::VerifyManifest(part_sig, key_path, expected, why)) {
    std::fprintf(stderr, "LaunchPatch: %s refused: %s\n", url.c_str(), why.c_str());
    return drop(launch_result::kDownloadFailed);
  }
  if (fetch(url, part, kMaxPackage, &observer, ca_file) != DownloadOutcome::kOk)
    return drop(observer.no_space() ? launch_result::kNoDiskSpace : launch_result::kDownloadFailed);
  // The earlier check saw the manifest alone; this one has the body too, and must stay last
  // because it gives the file its runnable name.
  if (!update_signature::VerifyAndName(part, path, key_path, expected, why)) {
    std::fprintf(stderr, "LaunchPatch: %s refused: %s\n", url.c_str(), why.c_str());
    return drop(launch_result::kDownloadFailed);
  }
  return launch_result::kInstalled;
}

std::string UpdateKeyPath(const std::string& program_dir) {
  const char* given = std::getenv(update_signature::kKeyVariable);
  // A relative or empty value is ignored and the key beside the program is used.
  if (given != nullptr && given[0] == '/') return given;
  return program_dir + "/update_key.pem";
}

update_signature::Expected PackageExpected(const std::string& name, const std::string& version) {
  update_signature::Expected expected;
  expected.role = update_signature::Role::kPackage;
  expected.version = version;
  expected.name = name;
  return expected;
}

std::string UpdateVersion() {
  const char* given = std::getenv(update_signature::kVersionVariable);
  return given != nullptr ? given : "";
}

std::string UpdateCaFile() {
  const char* given = std::getenv(update_signature::kCaVariable);
  return given != nullptr && given[0] == '/' ? given : "";
}
