// Export macro of libAvCore.so. Only functions marked AVCORE_API are visible
// outside the library; everything else stays hidden.
#pragma once

#if defined(AVCORE_BUILDING)
#define AVCORE_API __attribute__((visibility("default")))
#else
#define AVCORE_API
#endif
