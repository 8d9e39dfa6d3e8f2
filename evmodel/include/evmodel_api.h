// The one export macro of libEvModel.so. Everything else in the library is
// hidden; only what is marked EVMODEL_API is visible to programs that link
// it.
#pragma once

#define EVMODEL_API __attribute__((visibility("default")))
