// Receive preprocessors: asked, in registration order, about every message
// that arrives from the network before it is queued for its session.
// Registered and removed only while the model is stopped; they run on the
// completion-port workers, possibly several at once.
#pragma once

#include <cstdint>

#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "evmodel/include/am_types.h"
#include "evmodel/include/evmodel_api.h"
#include "evmodel/include/msg_dest.h"

class Session;

class IOMsgPreprocessor {
 public:
  enum Verdict : int { kDrop = -1, kDeliver = 1 };  // anything else: ask the next one

  virtual ~IOMsgPreprocessor() = default;
  // The head's fields and the body (valid for the call). Setting `session`
  // delivers the message to that session instead of the head's destination.
  virtual int preprocess(uint64_t dst_sid, uint64_t src_sid, uint32_t msg_id, const char* body, int32_t length,
                         GMEmbedSmartPtr<Sender> sender, GMEmbedSmartPtr<Session>& session) = 0;
};

extern "C" {

// The C form: the sender as a plain pointer (valid for the call) and, in
// place of the session slot, its current content (null).
typedef int (*MsgPreprocessor_C)(uint64_t dst_sid, uint64_t src_sid, uint32_t msg_id, const char* body,
                                 int32_t length, Sender* sender, Session* session);

// AM_SUCCESS (also when registered already), AM_BAD_PARAMETER for null,
// AM_ALREADY_STARTED while the model runs. `preprocessor` must outlive its
// registration. The model's stop forgets every registration.
EVMODEL_API AM_ECODE reg_preprocessor(IOMsgPreprocessor* preprocessor);
// AM_SUCCESS, AM_UDP_WRITE_FAILD when not registered, AM_ALREADY_STARTED,
// AM_BAD_PARAMETER.
EVMODEL_API AM_ECODE unreg_preprocessor(IOMsgPreprocessor* preprocessor);
EVMODEL_API AM_ECODE reg_preprocessor_c(MsgPreprocessor_C preprocessor);
// AM_SUCCESS also for a function never registered.
EVMODEL_API AM_ECODE unreg_preprocessor_c(MsgPreprocessor_C preprocessor);

}  // extern "C"
