// SessionRec (libSessionRec.so): the session recorder. It mixes the
// participants' video (FrameBlend) and audio, encodes both through the
// codec hub and writes the encoded frames to an MP4 file and to a live-push
// address. The interface, ISessionRec, and its records are the media
// framework's (avcore/include/session_rec.h).
//
// The codec hub must be entered (EnterCodec) before a recorder starts.
#pragma once

#include "avcore/include/session_rec.h"

#if defined(SESSIONREC_BUILDING)
#define SESSIONREC_API __attribute__((visibility("default")))
#else
#define SESSIONREC_API
#endif

extern "C" {
// A recorder; with a record, its parameters are set from it (as
// SessionRecInit does). Null when it cannot be made.
SESSIONREC_API ISessionRec* CreateSessionRec(const SessionRecParam* param);
// Deletes a recorder; one still started is stopped first, and outputs still
// enabled are closed.
SESSIONREC_API void DestorySessionRec(ISessionRec* rec);
}
