/*
 * C entry points that make and delete a recorder; the caller owns it from CreateSessionRec until
 * it hands it to DestorySessionRec.
 */
#include <new>

#include "avcore/tracelog/trace_log.h"
#include "recording/include/session_rec_api.h"
#include "recording/rec/session_rec_impl.h"

extern "C" {

SESSIONREC_API ISessionRec* CreateSessionRec(const SessionRecParam* param) {
  auto* rec = new (std::nothrow) sessionrec::SessionRec();
  if (rec == nullptr) {
    LogError("[ISessionRecInterface]: new SessionRec failed");
    return nullptr;
  }
  // The file path and push addresses in param are not kept: SessionRecInit blanks them, and
  // FileRecordEnable and LiveEnable take their own.
  if (param != nullptr) rec->SessionRecInit(param);
  LogMessage("[ISessionRecInterface]: CreateSessionRec success");
  return rec;
}

SESSIONREC_API void DestorySessionRec(ISessionRec* rec) {
  if (rec == nullptr) {
    LogError("[ISessionRecInterface]: DestorySessionRec failed, param is null");
    return;
  }
  delete rec;
  LogMessage("[ISessionRecInterface]: DestorySessionRec success");
}

}  // extern "C"
