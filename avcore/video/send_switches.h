// The two switches of a send stream that its frame threads read: whether
// encoded pictures go out (SetIsSendVideo) and whether the local previews
// get pictures (SetIsRenderVideo). Both start on; any value is kept as it
// came, and the frame paths take 0 as off.
//
// Thread-safe: the control threads set and get, the frame threads read.
#pragma once

#include <atomic>

#include "avcore/tracelog/trace_log.h"

namespace avcore {

class SendSwitches {
 public:
  // `tag` names the stream in the log; a literal, it must outlive this.
  explicit SendSwitches(const char* tag) : tag_(tag) {}
  SendSwitches(const SendSwitches&) = delete;
  SendSwitches& operator=(const SendSwitches&) = delete;

  // --- Control threads: the stream's calls of the same names. ---
  int SetIsSendVideo(int flag) { return Set(&send_, flag, "SetIsSendVideo"); }
  int GetIsSendVideo(int* flag) const { return Get(send_, flag, "GetIsSendVideo"); }
  int SetIsRenderVideo(int flag) { return Set(&render_, flag, "SetIsRenderVideo"); }
  int GetIsRenderVideo(int* flag) const { return Get(render_, flag, "GetIsRenderVideo"); }

  // --- Frame threads. ---
  bool Sending() const { return send_.load() != 0; }
  bool Rendering() const { return render_.load() != 0; }

 private:
  static constexpr int kInvalid = -10001;

  int Set(std::atomic<int>* value, int flag, const char* call) {
    value->store(flag);
    LogMessage("[%s] : %s[%d]", tag_, call, flag);
    return 0;
  }
  // -10001 (nothing written) for a null output.
  int Get(const std::atomic<int>& value, int* flag, const char* call) const {
    if (flag == nullptr) {
      LogError("[%s] : %s Invalid param", tag_, call);
      return kInvalid;
    }
    *flag = value.load();
    return 0;
  }

  const char* const tag_;
  std::atomic<int> send_{1};
  std::atomic<int> render_{1};
};

}  // namespace avcore
