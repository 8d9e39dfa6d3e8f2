// Private helpers the provider's operation files share: path normalisation
// and splitting, and the error-number shorthands. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/common/sa_error.h"

namespace provider {

inline constexpr uint32_t kFixedBudgetMs = 20000;
inline constexpr size_t kMaxPath = 1023;

inline int err(uint32_t code) { return static_cast<int>(code); }
inline bool is_missing(int e) { return e == err(sa_err::kNoEntry) || e == err(sa_err::kPathNotFound); }
// The error's text; never null.
const char* text_of(int e);
int64_t now_seconds();

// The ZooKeeper record of user `name`: "/sys/users/<name>". NodeAccess
// books a file's space to it.
inline std::string user_path_of(const std::string& name) { return "/sys/users/" + name; }

// Every "\" run becomes one "/", one trailing "/" is dropped (not from "/").
// False for a null path or one longer than kMaxPath.
bool normalise(const char* path, std::string& out);
// /a/b/c -> /a, /a/b, /a/b/c
std::vector<std::string> prefixes_of(const std::string& path);
// The part before the last "/"; "/" when that part is empty.
std::string parent_of(const std::string& path);
// `path` with its leading `parent` replaced by `resolved_parent` (the
// parent's node path after directory links); `path` when either is empty.
std::string under_parent(const std::string& path, const std::string& parent, const char* resolved_parent);

}  // namespace provider
