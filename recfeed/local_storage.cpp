/*
 * Serves asynchronous open, read, close and directory-list calls from files below a local root
 * folder, using a pool of worker threads behind one job queue. Each call counts itself and posts a
 * job; a worker later does the file work and reports through the caller's callback object. Before
 * start or after stop the callback comes at once, on the calling thread, with an error. Injected
 * faults and holds on the queue let a caller force failures and keep jobs waiting. One mutex
 * guards the queue, the open files, the faults, the log and the counters, and it is not held
 * during callbacks.
 */
#include "recfeed/local_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "storage/common/sa_error.h"

namespace recfeed {
namespace {

// Every operation on a storage that was not started (or was stopped)
// completes at once with this.
constexpr int kNotStarted = static_cast<int>(sa_err::kBadHandle);

bool ends_with(const std::string& text, const std::string& suffix) {
  // The size test must come first: with a longer suffix the unsigned subtraction would wrap
  // around.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Zero workers becomes one, since post() takes an empty thread list to mean "not started" and
// would refuse every job.
LocalDirStorage::LocalDirStorage(std::string root, unsigned workers)
    : root_(std::move(root)), worker_count_(workers == 0 ? 1 : workers) {}

// Workers are joined first, so nothing else uses the file table while descriptors the callers left
// open are closed.
LocalDirStorage::~LocalDirStorage() {
  stop();
  for (auto& [handle, file] : files_) ::close(file.fd);
}

int LocalDirStorage::start(const std::string&) {
  std::lock_guard lock(mutex_);
  if (!threads_.empty()) return 0;
  stopping_ = false;
  for (unsigned i = 0; i < worker_count_; ++i) threads_.emplace_back([this] { worker(); });
  return 0;
}

// Jobs already accepted still run and report before this returns, because a worker leaves only
// once the queue is empty. Callbacks run on the workers, so one must not call this: its thread
// would join itself.
void LocalDirStorage::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Holds are lifted, or held jobs would keep the queue from emptying and the joins below would
    // never finish.
    held_ = false;
    opens_held_ = false;
    // Emptying the member under the lock makes post() refuse new jobs from here on, and a second
    // stop() finds nothing to join.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

bool LocalDirStorage::post(bool open, std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (threads_.empty()) return false;  // not started, or stopped
    jobs_.push_back(Job{open, std::move(job)});
  }
  wake_.notify_all();
  queued_.notify_all();
  return true;
}

bool LocalDirStorage::runnable(const Job& job) const {
  return !held_ && !(opens_held_ && job.open);
}

void LocalDirStorage::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto next = jobs_.end();
    wake_.wait(lock, [&] {
      // Takes the oldest job that may run, not simply the oldest, so reads, closes and lists
      // overtake opens that are held back.
      next = std::find_if(jobs_.begin(), jobs_.end(), [this](const Job& j) { return runnable(j); });
      return next != jobs_.end() || (stopping_ && jobs_.empty());
    });
    if (next == jobs_.end()) return;
    auto job = std::move(next->run);
    // The iterator is still valid here because the lock has been held since the search found it.
    jobs_.erase(next);
    // Jobs lock the same mutex themselves, so it has to be free before one runs.
    lock.unlock();
    job();
    lock.lock();
  }
}

// Accepts only absolute paths without a ".." component. Whole components are compared: "/a/../b"
// is refused, while "/a..b" passes.
bool LocalDirStorage::local_path(const std::string& path, std::string& out) const {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  out = root_ + path;
  return true;
}

// The caller must hold the mutex. When several suffixes match, the first in map order decides.
int LocalDirStorage::fault(const std::map<std::string, int>& faults,
                           const std::string& path) const {
  for (const auto& [suffix, error] : faults) {
    if (ends_with(path, suffix)) return error;
  }
  return 0;
}

// An injected fault wins over the path check, so it is reported even for a path that would be
// refused.
int LocalDirStorage::resolve(const std::map<std::string, int>& faults, const std::string& path,
                             std::string& local) {
  {
    std::lock_guard lock(mutex_);
    if (int error = fault(faults, path); error != 0) return error;
  }
  return local_path(path, local) ? 0 : static_cast<int>(sa_err::kInvalid);
}

void LocalDirStorage::asyn_open_file(const std::string& path, IOpenFileNT* nt, uint64_t context,
                                     uint32_t) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.opens;
  }
  bool posted = post(true, [this, path, nt, context] {
    std::string local;
    int error = resolve(open_faults_, path, local);
    int fd = -1;
    if (error == 0) {
      fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
      // A missing file gets the storage's own code; other failures pass on the plain errno.
      if (fd < 0) error = errno == ENOENT ? static_cast<int>(sa_err::kNoEntry) : errno;
    }
    if (error != 0) {
      nt->on_open_file(error, path.c_str(), 0, 0, context);
      return;
    }
    uint64_t handle;
    {
      std::lock_guard lock(mutex_);
      // Numbers only count up, so a closed handle's number is not given to a later file.
      handle = next_handle_++;
      files_[handle] = OpenFile{fd, path};
      ++counters_.open_handles;
      if (counters_.open_handles > counters_.max_open_handles) {
        counters_.max_open_handles = counters_.open_handles;
      }
    }
    nt->on_open_file(0, path.c_str(), handle, 0, context);
  });
  if (!posted) nt->on_open_file(kNotStarted, path.c_str(), 0, 0, context);
}

void LocalDirStorage::asyn_read_file(uint64_t handle, uint64_t offset, uint32_t length,
                                     IReadFileNT* nt, uint64_t context, uint32_t) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.reads;
    auto it = files_.find(handle);
    // Logged at the time of the call, so the log keeps call order whatever order the workers
    // finish in. An unknown handle is logged with an empty path.
    read_log_.push_back({it == files_.end() ? std::string() : it->second.path, offset, length});
  }
  bool posted = post(false, [this, handle, offset, length, nt, context] {
    int fd = -1;
    int error = 0;
    {
      std::lock_guard lock(mutex_);
      // Looked up again when the job runs, since a close queued earlier may have removed the
      // handle by now.
      auto it = files_.find(handle);
      if (it == files_.end()) {
        error = static_cast<int>(sa_err::kBadHandle);
      } else {
        fd = it->second.fd;
        auto f = read_faults_.end();
        for (auto i = read_faults_.begin(); i != read_faults_.end(); ++i) {
          // A read fault needs the exact starting offset as well as the path suffix; a read that
          // merely covers that offset is not hit.
          if (i->first.second == offset && ends_with(it->second.path, i->first.first)) f = i;
        }
        if (f != read_faults_.end()) error = f->second;
      }
    }
    if (error != 0) {
      nt->on_read_file(error, handle, nullptr, offset, length, 0, context);
      return;
    }
    std::vector<char> data(length);
    size_t got = 0;
    // pread may return fewer bytes than asked, so it is repeated until the buffer is full or the
    // file ends.
    while (got < length) {
      ssize_t n = ::pread(fd, data.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        nt->on_read_file(errno, handle, nullptr, offset, length, 0, context);
        return;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // A short read reports end of file but still delivers its bytes: asking for 100 with 40 left
    // gives that code, the data and a count of 40. A read ending exactly at the file's end returns
    // 0.
    int ret = got < length ? static_cast<int>(sa_err::kEndOfFile) : 0;
    // The buffer belongs to this job and is gone after the callback, so the receiver must copy
    // what it keeps.
    nt->on_read_file(ret, handle, data.data(), offset, length, static_cast<unsigned>(got),
                     context);
  });
  if (!posted) nt->on_read_file(kNotStarted, handle, nullptr, offset, length, 0, context);
}

void LocalDirStorage::asyn_close_file(uint64_t handle, ICloseFileNT* nt, uint64_t context,
                                      uint32_t) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.closes;
  }
  bool posted = post(false, [this, handle, nt, context] {
    int error = 0;
    {
      std::lock_guard lock(mutex_);
      auto it = files_.find(handle);
      if (it == files_.end()) {
        // A second close of the same handle ends here and leaves the open count alone.
        error = static_cast<int>(sa_err::kBadHandle);
      } else {
        ::close(it->second.fd);
        files_.erase(it);
        --counters_.open_handles;
      }
    }
    nt->on_close_file(error, handle, context);
  });
  if (!posted) nt->on_close_file(kNotStarted, handle, context);
}

void LocalDirStorage::asyn_list_dir(const std::string& path, IContentDirNT* nt, uint64_t context,
                                    uint32_t) {
  {
    std::lock_guard lock(mutex_);
    ++counters_.lists;
  }
  bool posted = post(false, [this, path, nt, context] {
    VLDirContent content;
    std::string local;
    int error = resolve(list_faults_, path, local);
    DIR* dir = nullptr;
    if (error == 0) {
      dir = ::opendir(local.c_str());
      if (dir == nullptr) {
        error = errno == ENOENT ? static_cast<int>(sa_err::kPathNotFound) : errno;
      }
    }
    if (error != 0) {
      // On failure the callback still gets a valid, empty listing rather than a null pointer.
      nt->on_list_dir(error, path.c_str(), &content, context);
      return;
    }
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // Links are not followed, so a symbolic link is neither directory nor regular file and is
      // left out below. An entry that vanished since it was read is skipped too.
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      VLDirContent::Entry entry;
      if (S_ISDIR(st.st_mode)) {
        entry.flags = VLDirContent::Entry::kDirectory;
      } else if (S_ISREG(st.st_mode)) {
        entry.file_len = static_cast<uint64_t>(st.st_size);
      } else {
        continue;
      }
      // Filled from the modification time.
      entry.create_time = st.st_mtime;
      content.entries.emplace(name, std::move(entry));
    }
    ::closedir(dir);
    nt->on_list_dir(0, path.c_str(), &content, context);
  });
  if (!posted) {
    VLDirContent empty;
    nt->on_list_dir(kNotStarted, path.c_str(), &empty, context);
  }
}

// Faults are looked up when a job runs, not when it is posted, so one set now also hits matching
// opens still queued.
void LocalDirStorage::fail_open(const std::string& suffix, int error) {
  std::lock_guard lock(mutex_);
  open_faults_[suffix] = error;
}

void LocalDirStorage::fail_read(const std::string& suffix, uint64_t offset, int error) {
  std::lock_guard lock(mutex_);
  read_faults_[{suffix, offset}] = error;
}

void LocalDirStorage::fail_list(const std::string& suffix, int error) {
  std::lock_guard lock(mutex_);
  list_faults_[suffix] = error;
}

void LocalDirStorage::clear_faults() {
  std::lock_guard lock(mutex_);
  open_faults_.clear();
  read_faults_.clear();
  list_faults_.clear();
}

// Only jobs not yet taken are kept back; one already running goes on. The two holds add up, and
// release() lifts both.
void LocalDirStorage::hold(Hold what) {
  std::lock_guard lock(mutex_);
  if (what == Hold::kAll) {
    held_ = true;
  } else {
    opens_held_ = true;
  }
}

void LocalDirStorage::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
    opens_held_ = false;
  }
  wake_.notify_all();
}

// Counts only jobs still in the queue, so set the matching hold first; otherwise workers may take
// jobs before n are waiting and this may not return. The result can exceed n.
size_t LocalDirStorage::wait_queued(size_t n, Hold what) {
  std::unique_lock lock(mutex_);
  auto count = [&] {
    if (what == Hold::kAll) return jobs_.size();
    return static_cast<size_t>(std::count_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.open; }));
  };
  queued_.wait(lock, [&] { return count() >= n; });
  return count();
}

LocalDirStorage::Counters LocalDirStorage::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

std::vector<LocalDirStorage::ReadCall> LocalDirStorage::reads() const {
  std::lock_guard lock(mutex_);
  return read_log_;
}

void LocalDirStorage::clear_log() {
  std::lock_guard lock(mutex_);
  read_log_.clear();
  // Open handles outlive the reset, and the peak restarts from them: with 3 open and an earlier
  // peak of 7, both become 3.
  counters_ = Counters{0, 0, 0, 0, counters_.open_handles, counters_.open_handles};
}

}  // namespace recfeed
