// The directories every process of the system agrees on. Thread-safe.
//
// Runtime directory (sockets, named events and mappings, single-instance
// locks): $REPLAYER_RUNTIME_DIR, else $XDG_RUNTIME_DIR/replayer, else
// /tmp/replayer-<uid>. Created with mode 0700 and refused unless it is a
// directory owned by this user and closed to others.
//
// Data directory (the roots that Windows keeps on a drive or in a shell
// folder): $REPLAYER_DATA_DIR, else $HOME/.local/share/replayer. Created
// when missing.
#pragma once

#include <string>

#include "platform/error.h"

namespace plat {

// What a missing runtime directory means to the caller: one that makes an
// object there (a listener, an event's creator, a lock's taker) makes the
// directory; one that looks for another process's object finds no object.
// A looker never makes it: a client that keeps trying to reach a peer that
// has gone must not bring back a directory its owner has removed.
enum class MissingDir { make, absent };

// The runtime directory, without a trailing "/"; empty with `error` set
// when it cannot be made (ENOENT when it is missing and `missing` is
// `absent`) or is not ours.
std::string runtime_dir(Error& error, MissingDir missing = MissingDir::make);

// The data directory, without a trailing "/"; empty with `error` set when it
// cannot be made.
std::string data_dir(Error& error);

// `program_dir` + `sub` when this user may write in `program_dir` (a
// copy of the programs of the user's own), else the data directory + `sub`
// (programs installed in a folder of root's, or on a read-only file
// system); `program_dir` + `sub` also when the data directory cannot be
// made. Nothing is created.
std::string writable_dir(const std::string& program_dir, const std::string& sub);

// Creates every missing directory of `path` with `mode`; true when the whole
// path exists as a directory afterwards.
bool make_directories(const std::string& path, unsigned mode);

}  // namespace plat
