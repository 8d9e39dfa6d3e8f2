// MfxApi: the Intel media runtime as the Intel plug-ins reach it, one table
// of functions. The system table binds the libmfx dispatcher (API 1.35) and
// a VA display on a DRM render node; tests hand the codecs a table of
// scripted fakes instead, so every rule above the runtime runs without a
// device.
//
// Thread-safety: the table is immutable; the functions are the runtime's
// own and carry its rules (one session per codec, decode calls on one
// thread, SyncOperation from another).
#pragma once

#include <mfx/mfxplugin.h>
#include <mfx/mfxvideo.h>

namespace qsvcodec {

struct MfxApi {
  mfxStatus (*Init)(mfxIMPL impl, mfxVersion* version, mfxSession* session);
  mfxStatus (*Close)(mfxSession session);
  mfxStatus (*QueryVersion)(mfxSession session, mfxVersion* version);
  mfxStatus (*SetHandle)(mfxSession session, mfxHandleType type, mfxHDL handle);
  mfxStatus (*UserLoad)(mfxSession session, const mfxPluginUID* uid, mfxU32 version);
  mfxStatus (*DecodeHeader)(mfxSession session, mfxBitstream* bs, mfxVideoParam* par);
  mfxStatus (*DecodeQuery)(mfxSession session, mfxVideoParam* in, mfxVideoParam* out);
  mfxStatus (*DecodeQueryIOSurf)(mfxSession session, mfxVideoParam* par,
                                 mfxFrameAllocRequest* request);
  mfxStatus (*DecodeInit)(mfxSession session, mfxVideoParam* par);
  mfxStatus (*DecodeFrameAsync)(mfxSession session, mfxBitstream* bs,
                                mfxFrameSurface1* work, mfxFrameSurface1** out,
                                mfxSyncPoint* syncp);
  mfxStatus (*DecodeClose)(mfxSession session);
  mfxStatus (*EncodeQueryIOSurf)(mfxSession session, mfxVideoParam* par,
                                 mfxFrameAllocRequest* request);
  mfxStatus (*EncodeInit)(mfxSession session, mfxVideoParam* par);
  mfxStatus (*EncodeFrameAsync)(mfxSession session, mfxEncodeCtrl* ctrl,
                                mfxFrameSurface1* surface, mfxBitstream* bs,
                                mfxSyncPoint* syncp);
  mfxStatus (*EncodeClose)(mfxSession session);
  mfxStatus (*SyncOperation)(mfxSession session, mfxSyncPoint syncp, mfxU32 wait_ms);
  // A VA display on this machine's first DRM render node, or nullptr when
  // there is none (no device). `close_display` ends what it opened.
  void* (*open_display)();
  void (*close_display)(void* display);
  // What SetHandle takes as MFX_HANDLE_VA_DISPLAY for an open display.
  mfxHDL (*display_handle)(void* display);
};

// The libmfx dispatcher and libva.
const MfxApi& system_mfx();

}  // namespace qsvcodec
