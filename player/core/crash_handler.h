// CCrashProcCtrl: the player's crash handler. Once installed, a fatal
// signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) leaves a report file
// behind: the signal, the backtrace of the crashing thread and the
// process's memory and CPU figures. The file is created owner-only (0600),
// never follows a link, and is named after the program and the local time
// of the crash: "<dir>/<program>_<Y><M><D>(<h>_<m>_<s>).crash" with the
// numbers unpadded. The signal's default action then ends the process.
//
// A stack overflow is reported too: the handler runs on an alternate signal
// stack, which the installing thread gets at install and every thread
// started through pthread_create after the install gets before its code
// runs (the library takes the place of pthread_create in the program for
// that; the stack is given back when the thread ends). Threads started
// before the install have none: an overflow there ends the process without
// a report.
//
// Process-wide state, set at install on one thread; the handler itself only
// reads it and calls async-signal-safe functions.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class CCrashProcCtrl {
 public:
  // Installs the handler (again: every install resets the signals and the
  // flag) and gives the calling thread an alternate signal stack unless it
  // has one of ours. `dump_directory` null: reports go beside the program. A
  // directory of more than 256 characters is refused with a printed notice
  // and the one kept before stays; a new directory is created (0700) with
  // every missing parent. `full_memory` is kept for the report's header
  // only: no memory image is ever written.
  static void installCrashProcCtrl(int32_t full_memory, const char* dump_directory);

  // The report path for a crash at local time `when` of `program_path`.
  static std::string dump_file_path(const std::string& directory, const std::string& program_path,
                                    const std::tm& when);
  // The directory part of a path, and the file name cut at its first dot.
  static std::string module_directory(const std::string& program_path);
  static std::string module_base_name(const std::string& program_path);
};
