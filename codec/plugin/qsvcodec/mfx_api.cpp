/*
 * Binds the Intel runtime's C functions and a libva display into one table. The display travels as
 * an opaque pointer to a VaDisplay, which the open function allocates, the handle function reads
 * and the close function frees.
 */
#include "mfx_api.h"

#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

#include <new>

namespace qsvcodec {
namespace {

// The render node's descriptor lives as long as its display.
struct VaDisplay {
  int fd = -1;
  VADisplay display = nullptr;
};

void close_va_display(void* handle) {
  auto* va = static_cast<VaDisplay*>(handle);
  if (va == nullptr) return;
  // The display works through the descriptor, so it must end before the descriptor is closed.
  if (va->display != nullptr) vaTerminate(va->display);
  if (va->fd >= 0) ::close(va->fd);
  delete va;
}

void* open_va_display() {
  int fd = ::open("/dev/dri/renderD128", O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* va = new (std::nothrow) VaDisplay;
  if (va == nullptr) {
    ::close(fd);
    return nullptr;
  }
  // Stored first, so that close_va_display can release the descriptor if a later step fails.
  va->fd = fd;
  va->display = vaGetDisplayDRM(fd);
  int major = 0, minor = 0;
  if (va->display == nullptr || vaInitialize(va->display, &major, &minor) != VA_STATUS_SUCCESS) {
    close_va_display(va);
    return nullptr;
  }
  return va;
}

mfxHDL va_display_handle(void* handle) { return static_cast<VaDisplay*>(handle)->display; }

}  // namespace

const MfxApi& system_mfx() {
  // Filled by position, in MfxApi's member order. DecodeInit and EncodeInit have the same type, so
  // swapping them would still compile.
  static const MfxApi api{
      MFXInit,
      MFXClose,
      MFXQueryVersion,
      MFXVideoCORE_SetHandle,
      MFXVideoUSER_Load,
      MFXVideoDECODE_DecodeHeader,
      MFXVideoDECODE_Query,
      MFXVideoDECODE_QueryIOSurf,
      MFXVideoDECODE_Init,
      MFXVideoDECODE_DecodeFrameAsync,
      MFXVideoDECODE_Close,
      MFXVideoENCODE_QueryIOSurf,
      MFXVideoENCODE_Init,
      MFXVideoENCODE_EncodeFrameAsync,
      MFXVideoENCODE_Close,
      MFXVideoCORE_SyncOperation,
      open_va_display,
      close_va_display,
      va_display_handle,
  };
  return api;
}

}  // namespace qsvcodec
