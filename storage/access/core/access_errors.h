// Error numbers the cluster access library answers on its own (beside the
// storage stack's, storage/common/sa_error.h), and the time-outs of the
// requests it sends to a node.
#pragma once

#include <cstdint>

inline constexpr uint32_t kQuotaExceeded = 122;  // a growth the space accounting refuses
inline constexpr uint32_t kInUse = 312;          // a node keeps the file open
inline constexpr uint32_t kNoAgent = 314;        // no storage agent
inline constexpr uint32_t kNoNode = 320;         // no node holds or can take the file
inline constexpr uint32_t kNoNodeList = 321;     // the cluster's node list is not known
inline constexpr uint32_t kNodeRequestMs = 20000;
// The longest a node not heard from yet may take over a small request on
// the way to a file's data (its attributes, an open): a live node answers
// these at once, so one silent this long is taken as hung, whatever the
// caller's own budget (the recording feed gives 60 s), and the person is
// told in seconds instead of a minute. A node that has answered keeps the
// caller's budget (nodes_heard.h). Reads and writes keep kNodeRequestMs:
// moving data takes time.
inline constexpr uint32_t kNodeAnswerMs = 8000;
