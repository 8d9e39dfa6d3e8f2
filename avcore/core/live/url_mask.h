// Masks the secrets of a live-push address before it is logged: the
// user-info ("user:password@"), every path segment after the first (an
// RTMP address carries its stream key there: rtmp://host/app/<key>), the
// query and the fragment each become "***". Scheme, host, port and the
// first path segment stay readable. Pure; thread-safe.
#pragma once

#include <string>

namespace avcore {

// "" for null; a text without "://" is masked whole (it cannot be told
// apart from a secret).
std::string MaskUrl(const char* url);

}  // namespace avcore
