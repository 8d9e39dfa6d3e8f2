// The one export macro of libcorekit.so. Everything else in the library is
// hidden; only the families marked with COREKIT_API are visible to the
// deliverables that link it.
#pragma once

#define COREKIT_API __attribute__((visibility("default")))
