// Downloading one HTTP body to a file: the body is streamed into a
// temporary file beside the target and renamed over the target only when it
// arrived whole, so a failed download never leaves a short file where the
// caller looks for a complete one; the temporary file of a failed download
// is removed.
//
// Thread-compatible: one call per client; the observer is called on the
// calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "storage/provider/http_client.h"

// What a download tells its caller while it runs.
class DownloadObserver {
 public:
  // The body's length, before any byte is written (0: a chunked body whose
  // length is known only at its end); false refuses the download
  // (DownloadOutcome::kRefused).
  virtual bool OnLength(uint64_t total) = 0;
  // The bytes received so far, after every piece.
  virtual void OnReceived(uint64_t done) = 0;

 protected:
  virtual ~DownloadObserver() = default;
};

enum class DownloadOutcome {
  kOk,
  kBadPath,    // the target has no folder ("/") in it
  kConnect,    // connect failed (also: a loopback server of another user)
  kOpen,       // the request failed or the status was not 200 to 206
  kNoLength,   // the reply announced no body, or one above the cap (a chunked body: grew past it)
  kRefused,    // the observer refused the length
  kFile,       // the temporary file could not be made or written
  kTransfer,   // the body broke off or timed out
  kRename,     // the whole body arrived but could not take the target's place
};

struct DownloadRequest {
  std::string url;
  std::string target;                  // the file to make
  std::string temp_name = "tmpfile.tmp";  // made in the target's folder
  uint64_t max_bytes = 0;              // 0: no cap
  unsigned file_mode = 0600;           // rights of the finished file
};

// Connects `client`, asks for the URL and writes its body. On kOk the
// target holds the whole body with `file_mode`, written to disk (fsync of
// the file before the rename and of the folder after it); on any other
// outcome the target is as it was before the call and the temporary file
// is gone (it only ever had mode 0600). The temporary file is locked
// (flock, exclusive) while it is written. A chunked body is
// streamed when the client's limits ask for it (stream_chunked), counted
// against max_bytes as it arrives. The client is closed either way.
DownloadOutcome DownloadToFile(GMHttpClient& client, const DownloadRequest& request, DownloadObserver* observer);

// A short English name of the outcome, for log lines.
const char* DownloadOutcomeName(DownloadOutcome outcome);
