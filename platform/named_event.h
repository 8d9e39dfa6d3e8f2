// Named events shared between processes of one user: the stand-in for the
// kernel's named events ("Global\StorageAccessStartSucEvent<name>").
//
// An event is a one-byte state file in the private runtime directory (see
// runtime_names.h). Every live handle holds a shared lock on the file, so an
// event "exists" exactly while some process holds it open; a file left behind
// by a crashed process does not count and is reset by the next creator. A
// waiter watches the file with inotify, so `set` in one process wakes waiters
// in others without polling. Only the manual-reset kind exists: it stays
// signalled until reset.
//
// One NamedEvent object may be used by several threads at once.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"

namespace plat {

class NamedEvent {
 public:
  enum class WaitResult { signalled, timed_out, failed };

  // Creates the event, or opens it when a live one of that name exists (its
  // state is kept). A new event starts not signalled. Null with `error` set
  // when the runtime directory or the file cannot be used.
  static std::unique_ptr<NamedEvent> create(const std::string& name, Error& error);

  // Opens an event that some live process holds; null with `error` ENOENT
  // when there is none.
  static std::unique_ptr<NamedEvent> open(const std::string& name, Error& error);

  // True when a live process holds the event `name`.
  static bool exists(const std::string& name);

  ~NamedEvent();  // the last live handle removes the file
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  void set();
  void reset();
  bool is_set() const;
  // Waits until signalled or `timeout_ms` passed (negative: for ever, 0:
  // only tests).
  WaitResult wait(int timeout_ms) const;

 private:
  NamedEvent(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static std::unique_ptr<NamedEvent> open_file(const std::string& name, bool create, Error& error);

  const int fd_;
  const std::string path_;
};

}  // namespace plat
