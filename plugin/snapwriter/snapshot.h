// The snapshot writer behind SaveSnapshot. Thread-safe (no shared state).
#pragma once

#include <string>

namespace snapwriter {

// The format a snapshot path asks for: PNG when the file name's extension
// is exactly ".png" (case-sensitive), JPEG for anything else, also no
// extension.
bool wants_png(const std::string& path);

}  // namespace snapwriter
