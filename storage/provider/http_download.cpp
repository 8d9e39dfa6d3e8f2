#include "storage/provider/http_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/gmhelper/gm_exception.h"

namespace {

// Writes all of `data` or reports false.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

DownloadOutcome receive_body(GMHttpClient& client, int fd, uint64_t total, DownloadObserver* observer) {
  uint64_t done = 0;
  char piece[1024];
  try {
    while (done < total) {
      const uint32_t want = uint32_t(std::min<uint64_t>(sizeof piece, total - done));
      const uint32_t got = client.read(piece, want);
      if (got == 0) return DownloadOutcome::kTransfer;
      done += got;
      if (observer != nullptr) observer->OnReceived(done);
      if (!write_all(fd, piece, got)) return DownloadOutcome::kFile;
    }
  } catch (const GMGeneralException&) {
    return DownloadOutcome::kTransfer;
  }
  return DownloadOutcome::kOk;
}

}  // namespace

DownloadOutcome DownloadToFile(GMHttpClient& client, const DownloadRequest& request, DownloadObserver* observer) {
  const size_t slash = request.target.rfind('/');
  if (slash == std::string::npos || slash + 1 == request.target.size()) return DownloadOutcome::kBadPath;
  const std::string temp = request.target.substr(0, slash + 1) + request.temp_name;
  if (!client.connect(request.url.c_str())) return DownloadOutcome::kConnect;
  if (client.openUrl(request.url.c_str(), false, 0, 0, nullptr) != http_result::kOk) {
    client.close();
    return DownloadOutcome::kOpen;
  }
  const uint64_t total = client.contentLength();
  if (total == 0 || (request.max_bytes != 0 && total > request.max_bytes)) {
    client.close();
    return DownloadOutcome::kNoLength;
  }
  if (observer != nullptr && !observer->OnLength(total)) {
    client.close();
    return DownloadOutcome::kRefused;
  }
  // O_NOFOLLOW: a link planted at the temporary name is not written through.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    client.close();
    return DownloadOutcome::kFile;
  }
  DownloadOutcome outcome = receive_body(client, fd, total, observer);
  if (::fchmod(fd, request.file_mode) != 0 && outcome == DownloadOutcome::kOk) outcome = DownloadOutcome::kFile;
  if (::close(fd) != 0 && outcome == DownloadOutcome::kOk) outcome = DownloadOutcome::kFile;
  client.close();
  if (outcome != DownloadOutcome::kOk) return outcome;
  if (std::rename(temp.c_str(), request.target.c_str()) != 0) return DownloadOutcome::kRename;
  return DownloadOutcome::kOk;
}

const char* DownloadOutcomeName(DownloadOutcome outcome) {
  switch (outcome) {
    case DownloadOutcome::kOk: return "ok";
    case DownloadOutcome::kBadPath: return "bad path";
    case DownloadOutcome::kConnect: return "connect failed";
    case DownloadOutcome::kOpen: return "request failed";
    case DownloadOutcome::kNoLength: return "no usable length";
    case DownloadOutcome::kRefused: return "refused";
    case DownloadOutcome::kFile: return "file error";
    case DownloadOutcome::kTransfer: return "transfer broke off";
    case DownloadOutcome::kRename: return "rename failed";
  }
  return "?";
}
