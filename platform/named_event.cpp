#include "platform/named_event.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/runtime_names.h"

namespace plat {
namespace {

// True when the open file is still the one filed under `path` (a closing
// last holder may have unlinked it between our open and our lock).
bool still_filed(int fd, const std::string& path) {
  struct stat opened{}, filed{};
  return fstat(fd, &opened) == 0 && stat(path.c_str(), &filed) == 0 && opened.st_dev == filed.st_dev &&
         opened.st_ino == filed.st_ino;
}

// Open-file-description locks on the whole file: every live handle holds a
// read lock; a creator that gets the write lock at once knows nobody else
// holds the event.
enum class LockWait { no, yes };
bool ofd_lock(int fd, short type, LockWait wait = LockWait::no) {
  struct flock l{};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  int rc;
  do {
    rc = fcntl(fd, wait == LockWait::yes ? F_OFD_SETLKW : F_OFD_SETLK, &l);
  } while (rc != 0 && errno == EINTR && wait == LockWait::yes);
  return rc == 0;
}

// True when another handle holds the file, tested without taking any lock
// (so a prober never disturbs a creator).
bool held_by_others(int fd) {
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

}  // namespace

std::unique_ptr<NamedEvent> NamedEvent::open_file(const std::string& name, bool create, Error& error) {
  const std::string path = runtime_object_path("event", name, error, create ? MissingDir::make : MissingDir::absent);
  if (path.empty()) return nullptr;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
    if (fd < 0) {
      error = last_error(create ? "create named event" : "open named event");
      return nullptr;
    }
    if (!create && !held_by_others(fd)) {
      ::close(fd);
      error = {ENOENT, "named event " + name + " does not exist"};
      return nullptr;
    }
    // A creator that gets the write lock at once is alone: the file is new
    // or was left behind by a dead process, and starts not signalled.
    if (create && ofd_lock(fd, F_WRLCK)) {
      const char zero = '0';
      if (ftruncate(fd, 0) != 0 || pwrite(fd, &zero, 1, 0) != 1) {
        error = last_error("reset named event");
        ::close(fd);
        return nullptr;
      }
    }
    if (!ofd_lock(fd, F_RDLCK, LockWait::yes)) {  // converts our write lock, or joins the holders
      error = last_error("lock named event");
      ::close(fd);
      return nullptr;
    }
    if (still_filed(fd, path)) return std::unique_ptr<NamedEvent>(new NamedEvent(fd, path));
    ::close(fd);  // raced with the last holder's removal: start again
  }
  error = {EAGAIN, "named event " + name + " keeps changing"};
  return nullptr;
}

std::unique_ptr<NamedEvent> NamedEvent::create(const std::string& name, Error& error) {
  return open_file(name, true, error);
}

std::unique_ptr<NamedEvent> NamedEvent::open(const std::string& name, Error& error) {
  return open_file(name, false, error);
}

bool NamedEvent::exists(const std::string& name) {
  Error error;
  return open(name, error) != nullptr;
}

NamedEvent::~NamedEvent() {
  // The last holder removes the file, so a later open finds nothing.
  if (ofd_lock(fd_, F_WRLCK) && still_filed(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
}

void NamedEvent::set() {
  const char one = '1';
  (void)!pwrite(fd_, &one, 1, 0);
}

void NamedEvent::reset() {
  const char zero = '0';
  (void)!pwrite(fd_, &zero, 1, 0);
}

bool NamedEvent::is_set() const {
  char state = '0';
  return pread(fd_, &state, 1, 0) == 1 && state == '1';
}

NamedEvent::WaitResult NamedEvent::wait(int timeout_ms) const {
  if (is_set()) return WaitResult::signalled;
  if (timeout_ms == 0) return WaitResult::timed_out;
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return WaitResult::failed;
  // Watch first, then look again, so a set between the two is not missed.
  if (inotify_add_watch(watch, path_.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
    ::close(watch);
    return WaitResult::failed;
  }
  const uint64_t deadline = timeout_ms < 0 ? 0 : monotonic_ms() + static_cast<uint64_t>(timeout_ms);
  WaitResult result = WaitResult::timed_out;
  while (true) {
    if (is_set()) {
      result = WaitResult::signalled;
      break;
    }
    int left = -1;
    if (timeout_ms >= 0) {
      const uint64_t now = monotonic_ms();
      if (now >= deadline) break;
      left = static_cast<int>(deadline - now);
    }
    pollfd p{watch, POLLIN, 0};
    const int n = poll(&p, 1, left);
    if (n < 0 && errno != EINTR) {
      result = WaitResult::failed;
      break;
    }
    char events[4096];
    while (read(watch, events, sizeof(events)) > 0) {
    }
  }
  ::close(watch);
  return result;
}

}  // namespace plat
