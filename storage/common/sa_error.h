// Error numbers of the storage stack and their texts.
//
// 0 is success; 1 to 133 are the Linux error numbers (41 and 58 unused);
// 300 to 342 are the cluster file system's own. The storage service puts
// them in the result fields of its responses, the agent in its completions.
// Texts are UTF-8 constants that live as long as the program; any thread may
// call these functions at any time.
#pragma once

#include <cstdint>

// Error numbers this code names itself.
namespace sa_err {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kNoEntry = 2;          // ENOENT
inline constexpr uint32_t kBadHandle = 9;        // EBADF
inline constexpr uint32_t kTryAgain = 11;        // EAGAIN: a record changed under a versioned update
inline constexpr uint32_t kNoMemory = 12;        // ENOMEM
inline constexpr uint32_t kAccess = 13;          // EACCES
inline constexpr uint32_t kExists = 17;          // EEXIST
inline constexpr uint32_t kNotDir = 20;          // ENOTDIR
inline constexpr uint32_t kIsDir = 21;           // EISDIR
inline constexpr uint32_t kInvalid = 22;         // EINVAL
inline constexpr uint32_t kNoSpace = 28;         // ENOSPC
inline constexpr uint32_t kTooManyLinks = 31;    // EMLINK
inline constexpr uint32_t kNameTooLong = 36;     // ENAMETOOLONG
inline constexpr uint32_t kNotImplemented = 38;  // ENOSYS
inline constexpr uint32_t kNotEmpty = 39;        // ENOTEMPTY
inline constexpr uint32_t kCommError = 70;       // ECOMM: a peer or session that cannot be reached
inline constexpr uint32_t kProtocol = 71;        // EPROTO: a reply that breaks its protocol
inline constexpr uint32_t kBadMessage = 74;      // EBADMSG: a message that does not parse
inline constexpr uint32_t kNotConnected = 107;   // ENOTCONN: no connection to the service
inline constexpr uint32_t kTimedOut = 110;       // ETIMEDOUT
inline constexpr uint32_t kCanceled = 125;       // ECANCELED: the agent stopped with the request in flight
inline constexpr uint32_t kFailure = 300;        // also every result field before a response fills it
inline constexpr uint32_t kEndOfFile = 302;
inline constexpr uint32_t kPathNotFound = 307;
inline constexpr uint32_t kDirExists = 308;
inline constexpr uint32_t kExtAttrMissing = 310;
inline constexpr uint32_t kWrongPassword = 330;
inline constexpr uint32_t kNoSuchUser = 331;
}  // namespace sa_err

// The text of a known number, or null for an unknown one (41, 58, 134 to
// 299, the gaps between the system's groups, 343 and above, and every
// negative number). No side effect.
const char* sa_error_text(int number);

// The text of `number`; for an unknown number it prints "unknown error
// number: <n>" to standard output and returns "unknown error number". The
// text is never freed by the caller. Exported by the storage agent library.
extern "C" __attribute__((visibility("default"))) const char* sa_str_error(int number);
