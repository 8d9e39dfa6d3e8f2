/*
 * Opens a hardware session of the media runtime, binds a VA display to it and tears both down
 * again. A failure part-way through open undoes what was already set up, so the object is left
 * either fully open or closed. load_hevc needs an open session.
 */
#include "hardware_session.h"

namespace qsvcodec {

int HardwareSession::open(mfxVersion& runtime) {
  // Lets open be called again without leaking the earlier session or display.
  close();
  mfxVersion version{};
  version.Major = 1;
  version.Minor = 0;
  if (api_.Init(MFX_IMPL_HARDWARE_ANY, &version, &session_) != MFX_ERR_NONE &&
      api_.Init(MFX_IMPL_HARDWARE, &version, &session_) != MFX_ERR_NONE) {
    log_.error(names_.no_session, names_.source, names_.function, __LINE__);
    // Keeps a handle from a failed Init away from close, which closes any non-null session.
    session_ = nullptr;
    return -3;
  }
  // Zeroed first, so a query that writes nothing reports version 0.0.
  runtime = mfxVersion{};
  api_.QueryVersion(session_, &runtime);
  log_.message(names_.version, names_.source, names_.function, runtime.Major, runtime.Minor);
  // On Linux a hardware session codes only once it has a VA display.
  display_ = api_.open_display();
  if (display_ == nullptr ||
      api_.SetHandle(session_, MFX_HANDLE_VA_DISPLAY, api_.display_handle(display_)) !=
          MFX_ERR_NONE) {
    log_.error("%s, %s no VA display on a render node, line: %d", names_.source, names_.function,
               __LINE__);
    close();
    return -3;
  }
  return 0;
}

bool HardwareSession::load_hevc(const mfxPluginUID& hardware, const mfxPluginUID& software) {
  if (api_.UserLoad(session_, &hardware, 1) == MFX_ERR_NONE) return true;
  // Not yet a failure: the software plug-in is still to be tried.
  log_.warning(names_.hevc_maybe, names_.source, names_.function, __LINE__);
  if (api_.UserLoad(session_, &software, 1) == MFX_ERR_NONE) return true;
  log_.warning(names_.hevc_none, names_.source, names_.function, __LINE__);
  return false;
}

void HardwareSession::close() {
  // The session goes first because it was given the display's handle and may use it until closed.
  if (session_ != nullptr) api_.Close(session_);
  session_ = nullptr;
  if (display_ != nullptr) api_.close_display(display_);
  display_ = nullptr;
}

}  // namespace qsvcodec
