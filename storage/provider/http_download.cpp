#include "storage/provider/http_download.h"

#include <fcntl.h>
#include <sys/file.h>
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

// `total` 0: a streamed chunked body of unknown length, read to its end
// and refused once it passes `cap` (0: none).
DownloadOutcome receive_body(GMHttpClient& client, int fd, uint64_t total, uint64_t cap, DownloadObserver* observer) {
  uint64_t done = 0;
  char piece[1024];
  try {
    while (total == 0 || done < total) {
      const uint32_t want = uint32_t(total == 0 ? sizeof piece : std::min<uint64_t>(sizeof piece, total - done));
      const uint32_t got = client.read(piece, want);
      if (got == 0) {
        if (total == 0 && done > 0) break;  // the last chunk arrived
        return total == 0 ? DownloadOutcome::kNoLength : DownloadOutcome::kTransfer;
      }
      done += got;
      if (cap != 0 && done > cap) return DownloadOutcome::kNoLength;
      if (observer != nullptr) observer->OnReceived(done);
      if (!write_all(fd, piece, got)) return DownloadOutcome::kFile;
    }
  } catch (const GMGeneralException&) {
    return DownloadOutcome::kTransfer;
  }
  return DownloadOutcome::kOk;
}

// Makes a rename in `folder` durable.
bool sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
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
  // A streamed chunked body announces no length: it is counted as it comes.
  const bool streamed = client.isChunked() && client.contentLength() == 0;
  const uint64_t total = client.contentLength();
  if ((total == 0 && !streamed) || (request.max_bytes != 0 && total > request.max_bytes)) {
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
  // Held while the body arrives: a clean-up of what cut-off downloads left
  // tells this one from them (the lock ends with the descriptor).
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  DownloadOutcome outcome = receive_body(client, fd, total, request.max_bytes, observer);
  // Only a whole body gets the file's mode (possibly executable).
  if (outcome == DownloadOutcome::kOk && ::fchmod(fd, request.file_mode) != 0) outcome = DownloadOutcome::kFile;
  // The bytes are on disk before the file takes its name: a crash never
  // leaves a short file under the final name.
  if (outcome == DownloadOutcome::kOk && ::fsync(fd) != 0) outcome = DownloadOutcome::kFile;
  if (::close(fd) != 0 && outcome == DownloadOutcome::kOk) outcome = DownloadOutcome::kFile;
  client.close();
  // A failed download leaves no partial bytes behind.
  if (outcome == DownloadOutcome::kOk && std::rename(temp.c_str(), request.target.c_str()) != 0)
    outcome = DownloadOutcome::kRename;
  if (outcome != DownloadOutcome::kOk) {
    ::unlink(temp.c_str());
    return outcome;
  }
  if (!sync_folder(request.target.substr(0, slash == 0 ? 1 : slash))) return DownloadOutcome::kRename;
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
