/*
 * Copies a local tree into the cluster by driving the asynchronous provider as if it were
 * blocking: each request gets its own Answer, and the caller waits on it before sending the next.
 * import_recording makes the top directory, lists and sorts the tree, then hands each entry to
 * make_dir or copy_file. The first failure ends the run with its text in `error`, while `stats`
 * keeps what was counted up to then.
 */
#include "tools/recwriter/cluster_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "storage/common/answer_latch.h"
#include "storage/common/sa_error.h"

namespace recwriter {
namespace {

constexpr uint32_t kTimeoutMs = 60000;
constexpr size_t kPiece = 1u << 20;

// One answer of a provider slot, waited for.
class Answer : public ICreateDirNT, public ICreateFileNT, public IOpenFileNT, public IWriteFileNT,
               public ICloseFileNT {
 public:
  void on_create_dir(int ret, const char*, uint64_t) override { latch_.settle(ret); }
  void on_create_file(int ret, const char*, uint64_t) override { latch_.settle(ret); }
  void on_open_file(int ret, const char*, uint64_t handle, unsigned, uint64_t) override {
    latch_.settle(ret, [&] { value_ = handle; });
  }
  // The accepted length is only stored here; copy_file compares it with the length it sent.
  void on_write_file(int ret, uint64_t, uint64_t, unsigned, unsigned resp_len, uint64_t) override {
    latch_.settle(ret, [&] { value_ = resp_len; });
  }
  void on_close_file(int ret, uint64_t, uint64_t) override { latch_.settle(ret); }

  int wait() { return latch_.wait(); }
  // The handle of an open, the bytes of a write; after wait().
  uint64_t value() const { return value_; }

 private:
  AnswerLatch latch_;
  uint64_t value_ = 0;  // set under the latch
};

std::string describe(int e) {
  const char* text = sa_error_text(e);
  return std::to_string(e) + (text != nullptr ? std::string(" (") + text + ")" : std::string());
}

// A directory that exists already is a success but is not counted in stats.directories.
bool make_dir(IVelFSAsynProvider& provider, const std::string& path, ImportStats& stats, std::string& error) {
  Answer a;
  provider.asyn_create_dir(path.c_str(), &a, 0770, 0, kTimeoutMs);
  const int e = a.wait();
  if (e == 0) ++stats.directories;
  if (e == 0 || e == static_cast<int>(sa_err::kDirExists)) return true;
  error = "cannot make directory " + path + ": " + describe(e);
  return false;
}

bool copy_file(IVelFSAsynProvider& provider, const std::string& local, const std::string& path, ImportStats& stats,
               std::string& error) {
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = "cannot read " + local;
    return false;
  }
  // Declared straight after the open, so each later return closes the descriptor.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  FileCreateOptions options;
  Answer created;
  provider.asyn_create_file(path.c_str(), &created, &options, 0770, 1, 0, 0, 0, kTimeoutMs);
  if (int e = created.wait(); e != 0) {
    error = "cannot create " + path + ": " + describe(e);
    return false;
  }
  Answer opened;
  provider.asyn_open_file(path.c_str(), 2, &opened, 0, kTimeoutMs);
  if (int e = opened.wait(); e != 0) {
    error = "cannot open " + path + ": " + describe(e);
    return false;
  }
  const uint64_t handle = opened.value();
  // One buffer serves the whole file, because the loop waits for each write's answer before the
  // next read refills it.
  std::vector<char> piece(kPiece);
  uint64_t offset = 0;
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) {
      error = "cannot read " + local;
      ok = false;
      break;
    }
    if (got == 0) break;
    Answer wrote;
    // `got` is at most kPiece, so the cast loses nothing. With full reads, a file of 2.5 MiB is
    // written at 0, 1048576 and 2097152, the last piece being 524288 bytes.
    provider.asyn_write_file(handle, offset, piece.data(), static_cast<uint32_t>(got), &wrote, 0, kTimeoutMs);
    const int e = wrote.wait();
    if (e != 0 || wrote.value() != static_cast<uint64_t>(got)) {
      error = "cannot write " + path + " at " + std::to_string(offset) + ": " +
              (e != 0 ? describe(e) : "short write");
      ok = false;
      break;
    }
    offset += static_cast<uint64_t>(got);
  }
  // Reached after a failed read or write too, so the handle is closed in each case; `ok` keeps a
  // close error from replacing the first one.
  Answer closed;
  provider.asyn_close_file(handle, &closed, 0, kTimeoutMs);
  if (int e = closed.wait(); e != 0 && ok) {
    error = "cannot close " + path + ": " + describe(e);
    ok = false;
  }
  if (ok) {
    ++stats.files;
    stats.bytes += offset;
  }
  return ok;
}

}  // namespace

bool import_recording(IVelFSAsynProvider& provider, const std::string& local_root, const std::string& directory,
                      ImportStats& stats, std::string& error) {
  namespace fs = std::filesystem;
  // ".." is refused anywhere, even inside a name such as "a..b". The leading "/" lets `local_root`
  // be joined by plain concatenation.
  if (directory.empty() || directory[0] != '/' || directory.find("..") != std::string::npos) {
    error = "bad recording directory " + directory;
    return false;
  }
  const fs::path top = fs::path(local_root + directory);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(top, ec))) {
    error = "no recording directory " + top.string();
    return false;
  }
  // The iterator below does not yield `top` itself, so it is made here.
  if (!make_dir(provider, directory, stats, error)) return false;
  // Sorted, so a copy runs the same way every time.
  std::vector<fs::path> entries;
  // The whole tree is listed before any file is copied; an error ends the loop and is reported
  // after it.
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    error = "cannot list " + top.string() + ": " + ec.message();
    return false;
  }
  // The order also matters for correctness: a path sorts before the paths below it, so a directory
  // is made before its contents are copied.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const std::string cluster_path = directory + "/" + fs::relative(entry, top).generic_string();
    const fs::file_status status = fs::symlink_status(entry, ec);
    if (fs::is_directory(status)) {
      if (!make_dir(provider, cluster_path, stats, error)) return false;
    } else if (fs::is_regular_file(status)) {
      if (!copy_file(provider, entry.string(), cluster_path, stats, error)) return false;
    } else {
      error = "not a file or directory: " + entry.string();
      return false;
    }
  }
  return true;
}

}  // namespace recwriter
