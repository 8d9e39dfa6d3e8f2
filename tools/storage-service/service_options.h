// Command line of the storage-service program. No state; thread-safe.
#pragma once

#include <string>

#include "tools/storage-service/storage_service.h"

// The --help text (it states the fsync policy and every fault switch).
const char* service_usage();

enum class ParseOutcome { run, help, error };

// Fills `options` from the arguments (argv[0] is the program). `error`
// says what is wrong for ParseOutcome::error. Defaults that come from the
// environment (data directory, connection name) are filled by the caller.
ParseOutcome parse_service_options(int argc, const char* const* argv, ServiceOptions& options, std::string& error,
                                   bool& pipe_given);
