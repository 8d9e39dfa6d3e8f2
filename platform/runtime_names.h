// Where a named system object (a named event, the local socket of a
// connection name) lives: one file in the private runtime directory.
// Thread-safe, no state.
#pragma once

#include <string>

#include "platform/dirs.h"
#include "platform/error.h"

namespace plat {

// The path of the object `name` of kind `kind` ("event", "pipe") in the
// runtime directory: "<runtime>/<kind>.<escaped name>". Windows namespace
// prefixes ("Global\", "Local\") mean nothing here and are dropped; every
// byte outside [A-Za-z0-9._-] is escaped as %XX, so a name can never leave
// the directory. Empty with `error` set when the runtime directory is not
// usable or the name is empty. `missing` as for runtime_dir(): a caller
// that looks for another process's object passes `absent`.
std::string runtime_object_path(const char* kind, const std::string& name, Error& error,
                                MissingDir missing = MissingDir::make);

}  // namespace plat
