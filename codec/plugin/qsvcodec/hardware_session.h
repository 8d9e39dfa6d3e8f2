// HardwareSession: one hardware session of the Intel media runtime with the
// VA display it needs on Linux, opened and closed together; the decoder and
// the encoder each own one. Not thread-safe: the codec's lifecycle thread
// opens and closes it; get() may be read by the worker while it is open.
#pragma once

#include <chrono>

#include "codec/codec_logger.h"
#include "mfx_api.h"

namespace qsvcodec {

// Waits both Intel codecs share: per device-busy status, once when no
// surface is free, and the longest wait for a coded frame.
inline constexpr auto kBusyWait = std::chrono::milliseconds(1);
inline constexpr auto kSurfaceWait = std::chrono::milliseconds(25);
inline constexpr mfxU32 kSyncWaitMs = 300000;
// The fewest surfaces a codec allocates, whatever the runtime suggests.
inline constexpr int kMinSurfaces = 5;

class HardwareSession {
 public:
  // The texts of one codec's log lines; each must outlive the session.
  struct Names {
    const char* source;
    const char* function;    // the caller's qualified Init
    const char* no_session;  // error format: source, function, line
    const char* version;     // message format: source, function, major, minor
    const char* hevc_maybe;  // warning formats: source, function, line
    const char* hevc_none;
  };

  // `api`, `log` and `names` must outlive the session.
  HardwareSession(const MfxApi& api, const codec::CodecLogger& log, const Names& names)
      : api_(api), log_(log), names_(names) {}
  ~HardwareSession() { close(); }
  HardwareSession(const HardwareSession&) = delete;
  HardwareSession& operator=(const HardwareSession&) = delete;

  // Any hardware implementation (API 1.0), else the first one, then a VA
  // display on a render node. 0, or -3 when there is no device (logged
  // once); a failure leaves it closed. `runtime` gets the runtime's version.
  int open(mfxVersion& runtime);
  // The HEVC plug-in `hardware`, else `software`; false (two warnings)
  // when neither loads.
  bool load_hevc(const mfxPluginUID& hardware, const mfxPluginUID& software);
  // Closes the session, then the display. Harmless when closed.
  void close();

  mfxSession get() const { return session_; }
  bool is_open() const { return session_ != nullptr; }

 private:
  const MfxApi& api_;
  const codec::CodecLogger& log_;
  const Names& names_;
  mfxSession session_ = nullptr;
  void* display_ = nullptr;
};

}  // namespace qsvcodec
