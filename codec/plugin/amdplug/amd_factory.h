// AMDFactory: the AMD media runtime shared by every AMD codec of the
// process. The first Init loads the runtime ("amfrt64.dll", here
// libamfrt64.so.1), starts it and takes its factory; every successful Init
// counts one reference and the Release matching it gives it back; the last
// Release unloads the runtime. Thread-safe: one lock serialises all calls.
// The process's runtime refuses every Init: the runtime's interface is
// declared here from what the plug-in calls, not from the vendor's headers,
// and calling a real runtime through unchecked declarations could corrupt
// memory; the host falls back to software codecs.
// A runtime that fails to start is unloaded at once: the next Init tries
// afresh.
#pragma once

#include <mutex>
#include <string>

#include "amf_api.h"
#include "codec/codec_logger.h"
#include "platform/module.h"

namespace amdplug {

// Init results besides 0 and the runtime's own.
constexpr int kNoRuntime = -13;

class AMDFactory {
 public:
  // The process's runtime, bound by its system name.
  static AMDFactory& process(const codec::CodecLogger& log);

  // `library`: the runtime's file (tests build one). `log` must outlive the
  // object. A non-null `refusal` makes every Init fail with kNoRuntime and
  // that reason logged, before anything is loaded or called.
  AMDFactory(std::string library, const codec::CodecLogger& log, const char* refusal = nullptr);
  ~AMDFactory();
  AMDFactory(const AMDFactory&) = delete;
  AMDFactory& operator=(const AMDFactory&) = delete;

  // 0 with one more reference; kNoRuntime when refused, or when the
  // library or an entry point is missing; the runtime's result when it
  // refuses to start.
  int Init();
  // Gives back one reference taken by a successful Init.
  void Release();
  // The factory while a reference is held.
  amf::AMFFactory* factory();
  int references();

 private:
  const std::string library_;
  const codec::CodecLogger& log_;
  const char* const refusal_;
  std::mutex mutex_;
  plat::Module module_;               // guarded by mutex_
  amf::AMFFactory* factory_ = nullptr;  // guarded by mutex_
  int references_ = 0;                // guarded by mutex_
};

}  // namespace amdplug
