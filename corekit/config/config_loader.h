// Configuration search and loading: a deliverable's XML configuration file
// is looked for in a directory it names, beside a named module (its own
// library) and beside the program, in that order, and the first candidate
// that reads and parses is loaded. Thread-safe (no state); a document
// belongs to the caller's thread.
#pragma once

#include <string>
#include <vector>

#include "corekit/corekit_api.h"

class GMMarkupSTL;

// The candidate paths of `file_name`, in search order: `dir` (when given)
// with a separator appended, the directory of the loaded module
// `module_name` (when given; named as the system names it, such as
// "BlockAgent.dll"), the program's directory. A module or program path that
// cannot be found is logged and skipped; duplicates are kept.
COREKIT_API std::vector<std::string> gen_config_paths(const char* file_name, const char* dir,
                                                      const char* module_name);

// Loads the first candidate that reads and parses into `document`; each
// failing candidate is logged ("fail to load configure file :%s."). False
// when none loads; the document then holds the last failed attempt.
COREKIT_API bool load_config(GMMarkupSTL& document, const std::vector<std::string>& paths);
