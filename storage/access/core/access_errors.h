// Error numbers the cluster access library answers on its own (beside the
// storage stack's, storage/common/sa_error.h), and the time-out of the
// requests it sends to a node for itself.
#pragma once

#include <cstdint>

inline constexpr uint32_t kQuotaExceeded = 122;  // a growth the space accounting refuses
inline constexpr uint32_t kInUse = 312;          // a node keeps the file open
inline constexpr uint32_t kNoAgent = 314;        // no storage agent
inline constexpr uint32_t kNoNode = 320;         // no node holds or can take the file
inline constexpr uint32_t kNoNodeList = 321;     // the cluster's node list is not known
inline constexpr uint32_t kNodeRequestMs = 20000;
