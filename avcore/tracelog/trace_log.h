// TraceLog: the one trace log of a process, written by AvCore, its render
// and capture plug-ins, the codec hub's plug-ins (through the four writers
// AvCore hands to the hub) and the recording libraries.
//
// Files: "TraceLog_<yyyymmdd-hhmmss>_<pid>.log" in the directory given to
// LogOpen; one line a record: "<date> <time>.<ms> <level letter> <thread id>
// <text>". A file that reaches 8 MiB is renamed with ".1" (replacing an
// older one) and a new file begins.
//
// Thread-safe: every function may be called from any thread at any time,
// also before LogOpen and after LogClose (records are then dropped). A
// failure to store a record is silent; nothing here touches the caller.
#pragma once

#if defined(TRACELOG_BUILDING)
#define TRACELOG_API __attribute__((visibility("default")))
#else
#define TRACELOG_API
#endif

extern "C" {

// Opens the log in `logDirectory` (created when missing). Opening the
// directory that is already open changes nothing; another directory closes
// the current file first. `flags` is accepted and not interpreted.
// 0 on success, -1 when the file cannot be opened (the log stays closed).
TRACELOG_API int LogOpen(const char* logDirectory, int flags);

// Closes the log; later records are dropped until the next LogOpen.
TRACELOG_API void LogClose();

// One record each, at level information, error, warning and debug; the
// format is printf's. Pass outside text as an argument ("%s"), never as the
// format. Records longer than 4 KiB are cut.
TRACELOG_API void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
TRACELOG_API void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
TRACELOG_API void LogWarrning(const char* format, ...) __attribute__((format(printf, 1, 2)));
TRACELOG_API void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // extern "C"
