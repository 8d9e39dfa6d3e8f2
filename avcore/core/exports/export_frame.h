// The frame every per-stream export of AvCore shares: pick the class by the
// identifier's block, hold the stream through the registry for the call,
// call one operation, turn the outcome into a code and a log line.
//
// Thread-safety: any host thread; the registry's shared lock on the stream's
// list is held for the length of the operation, so several exports may run
// on one stream at once and none runs on a stream being deleted.
#pragma once

#include <initializer_list>

#include "avcore/core/framework.h"
#include "avcore/core/stream.h"
#include "avcore/core/stream_manager.h"
#include "avcore/core/stream_type_code.h"
#include "avcore/tracelog/trace_log.h"

namespace avcore {

// Result codes of the stream exports.
constexpr int kNotInitialised = -9975;
constexpr int kDeviceRefused = -9977;
constexpr int kNoStreamAlt = -9990;
constexpr int kNoStream = -9991;
constexpr int kNoMemory = -10000;
constexpr int kBadArgument = -10001;

// The class behind a registry code, as the log lines name it ("" outside).
const char* StreamClassName(int code);
inline const char* StreamClassOfId(int id) { return StreamClassName(StreamCodeOfId(id)); }

// True when `id` lies in the block of one of `codes`.
bool IdIn(int id, std::initializer_list<int> codes);

// Holds the stream with an identifier through the registry (LockStream in
// the constructor, UnlockStream in the destructor, on every way out).
// `stream()` is null when no stream has the identifier.
class HeldStream {
 public:
  HeldStream(StreamManager* registry, int id) : registry_(registry), id_(id) {
    stream_ = registry_->LockStream(id_, &code_);
  }
  ~HeldStream() { registry_->UnlockStream(id_); }
  HeldStream(const HeldStream&) = delete;
  HeldStream& operator=(const HeldStream&) = delete;

  IIStream* stream() const { return stream_; }
  int code() const { return code_; }

 private:
  StreamManager* registry_;
  int id_;
  int code_ = 0;
  IIStream* stream_ = nullptr;
};

// What differs between exports in the common frame.
struct ExportFrame {
  const char* name;             // export name in the log lines
  int missing = kNoStream;      // answer for a missing stream
  bool failureIsError = true;   // a failed operation logs an error line (else a message line)
};

// Steps 2-5 of the frame for an identifier the caller has already found
// served: -9975 without a registry, `frame.missing` without a stream, else
// `op(stream)`'s result, each with its line.
template <class Op>
int DispatchToStream(const ExportFrame& frame, int id, Op&& op) {
  const char* cls = StreamClassOfId(id);
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) {
    LogError("[AvCore] : %s %s g_sm is NULL", frame.name, cls);
    return kNotInitialised;
  }
  HeldStream held(registry, id);
  if (held.stream() == nullptr) {
    LogError("[AvCore] : %s %s streamID[%d] is not exist", frame.name, cls, id);
    return frame.missing;
  }
  int ret = op(held.stream());
  if (ret != 0) {
    if (frame.failureIsError)
      LogError("[AvCore] : %s %s streamID[%d] Failed, ret[%d]", frame.name, cls, id, ret);
    else
      LogMessage("[AvCore] : %s %s streamID[%d] Failed, ret[%d]", frame.name, cls, id, ret);
    return ret;
  }
  LogMessage("[AvCore] : %s %s streamID[%d] Success!", frame.name, cls, id);
  return 0;
}

// The whole frame: identifiers outside `served` give -10001 without a line.
template <class Op>
int StreamExport(const char* name, int id, std::initializer_list<int> served, Op&& op) {
  if (!IdIn(id, served)) return kBadArgument;
  return DispatchToStream(ExportFrame{name}, id, op);
}

// Calls `op(stream)` on the held stream with no lines and no -9975 test:
// `missing` when there is no registry or no stream.
template <class Op>
int QuietDispatch(int id, int missing, Op&& op) {
  StreamManager* registry = FrameworkRegistry();
  if (registry == nullptr) return missing;
  HeldStream held(registry, id);
  if (held.stream() == nullptr) return missing;
  return op(held.stream());
}

// Calls `op(stream)` on the held stream and stores its result in *result;
// false (nothing called) when there is no registry or no such stream.
template <class Op>
bool CallIfPresent(int id, int* result, Op&& op) {
  bool found = false;
  int ret = QuietDispatch(id, 0, [&](IIStream* s) {
    found = true;
    return op(s);
  });
  if (found) *result = ret;
  return found;
}

}  // namespace avcore
