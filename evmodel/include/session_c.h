// Sessions for C callers: a session made from six callback pointers and
// plain records that carry a release function with their data. The model
// calls every release function it is handed exactly once, also when the
// call fails: for a context (CtxObj_C) when the model drops it (after the
// callback that returned it, or at once when the request failed), for a
// body object (MsgObj_C) when the last reference to the received message
// goes, for a chain node (LinkBuff_C) when the send is done or refused.
//
// Handles: create_session returns a session owned by its creator until
// start_session (the model owns it from then and deletes it after it has
// terminated, or when its start fails) or release_session (only for a
// session never started). Pointers handed to callbacks are valid only
// until the callback returns.
//
// Callbacks run on the session's local event core; on_terminate of
// terminate_session on the caller's thread. Functions may be called from
// any thread.
#pragma once

#include <cstdint>

#include "evmodel/include/am_types.h"
#include "evmodel/include/evmodel_api.h"
#include "evmodel/include/gm_buf.h"
#include "evmodel/include/msg_dest.h"

class Session;
typedef Session* SESSION_HANDLE;

extern "C" {

typedef void (*ReleaseFunction_C)(void* user_data);

struct CtxObj_C {
  ReleaseFunction_C release;
  void* user_data;
};

struct MsgObj_C {
  ReleaseFunction_C release;
  void* user_data;
};

// A received message: type 0 a copied body (length, data); type 1 an
// uncopied one (the release function and user data of its MsgObj_C, both
// null when it was posted without one).
struct ArrivedMsg_C {
  uint32_t length;
  char* data;
  ReleaseFunction_C release;
  void* user_data;
  uint32_t type;
};

// One node of a chain sent without copying; `release` (may be null) gets
// `data` once the model is done with it.
struct LinkBuff_C {
  char* data;
  uint32_t length;
  LinkBuff_C* next;
  void (*release)(char* data);
};

typedef void (*OnStart_C)(AM_ECODE result, SESSION_HANDLE session);
typedef void (*OnPostRemoteMsg_C)(AM_ECODE result, SESSION_HANDLE session, const MsgDest* dest, uint32_t msg_id,
                                  const GMAddrEx* local_addr, CtxObj_C* context);
typedef void (*OnMsg_C)(uint32_t msg_id, SESSION_HANDLE session, ArrivedMsg_C* msg, Sender* sender);
typedef void (*OnSetupMsgStream_C)(AM_ECODE result, SESSION_HANDLE session, const uint64_t* stream,
                                   const GMAddrEx* local_addr, CtxObj_C* context);
typedef void (*OnTime_C)(bool cancelled, SESSION_HANDLE session, uint64_t timer_id, uint32_t value,
                         CtxObj_C* context, uint64_t fire_clock, uint64_t run_clock);
typedef void (*OnTerminate_C)(SESSION_TERMINATE_REASON reason, SESSION_HANDLE session, uint64_t value);

// Null when memory runs out. Any callback may be null; the operations that
// complete through one refuse to run without it (AM_BAD_PARAMETER).
EVMODEL_API SESSION_HANDLE create_session(OnStart_C on_start, OnPostRemoteMsg_C on_post_remote_msg, OnMsg_C on_msg,
                                          OnSetupMsgStream_C on_setup_msg_stream, OnTime_C on_time,
                                          OnTerminate_C on_terminate);
// Deletes a session that was never started; nothing for any other (the
// model owns it) or null.
EVMODEL_API void release_session(SESSION_HANDLE session);
EVMODEL_API AM_ECODE start_session(SESSION_HANDLE session, uint32_t life_time_ms);
EVMODEL_API uint64_t session_id(SESSION_HANDLE session);
EVMODEL_API AM_ECODE terminate_session(SESSION_HANDLE session, uint64_t value);
EVMODEL_API AM_ECODE terminate_other_session(uint64_t session_id, uint64_t value);
EVMODEL_API AM_ECODE set_session_timer(SESSION_HANDLE session, uint64_t* timer_id, uint32_t interval_ms,
                                       uint32_t value, bool periodic, bool precise, const CtxObj_C* context);

EVMODEL_API AM_ECODE post_local_msg_copy(SESSION_HANDLE session, const MsgDest* dest, uint32_t msg_id,
                                         const GMBUF* body, MSG_PRIORITY priority);
EVMODEL_API AM_ECODE post_local_msg_uncopy(SESSION_HANDLE session, const MsgDest* dest, uint32_t msg_id,
                                           const MsgObj_C* body, MSG_PRIORITY priority);
EVMODEL_API AM_ECODE post_anonymous_local_msg_copy(uint64_t session_id, uint32_t msg_id, const GMBUF* body,
                                                   MSG_PRIORITY priority);
EVMODEL_API AM_ECODE post_anonymous_local_msg_uncopy(uint64_t session_id, uint32_t msg_id, const MsgObj_C* body,
                                                     MSG_PRIORITY priority);
EVMODEL_API AM_ECODE post_remote_msg_copy(SESSION_HANDLE session, const MsgDest* dest, uint32_t msg_id,
                                          const GMBUF* body, POST_NOTIFY notify, MSG_PRIORITY priority,
                                          const CtxObj_C* context, uint32_t value, const GMAddrEx* local_addr,
                                          AM_SIP_TYPE sip, AM_SPORT_TYPE sport);
EVMODEL_API AM_ECODE post_remote_msg_uncopy(SESSION_HANDLE session, const MsgDest* dest, uint32_t msg_id,
                                            LinkBuff_C* chain, POST_NOTIFY notify, MSG_PRIORITY priority,
                                            const CtxObj_C* context, uint32_t value, const GMAddrEx* local_addr,
                                            AM_SIP_TYPE sip, AM_SPORT_TYPE sport);

// AM_BAD_PARAMETER when the handle or an address is null or the session
// has no on_setup_msg_stream; else Session::setup_msg_stream.
EVMODEL_API AM_ECODE setup_msg_stream(SESSION_HANDLE session, AM_NET_PROTOCOL protocol, uint64_t dst_sid,
                                      const GMAddrEx* remote, const GMAddrEx* local_addr, AM_SIP_TYPE sip,
                                      AM_SPORT_TYPE sport, const CtxObj_C* context, uint32_t value);
EVMODEL_API AM_ECODE teardown_msg_stream(SESSION_HANDLE session, const uint64_t* stream);

// The sender handed to on_msg; a null sender gives protocol 1, id 0,
// false and empty addresses.
EVMODEL_API AM_PROTOCOL get_sender_protocol(const Sender* sender);
EVMODEL_API uint64_t get_sender_remote_sid(const Sender* sender);
EVMODEL_API bool get_sender_valid(const Sender* sender);
EVMODEL_API GMAddrEx get_sender_local_addr(const Sender* sender);
EVMODEL_API GMAddrEx get_sender_remote_addr(const Sender* sender);

// Fill a destination record in place (nothing for a null record). They
// overwrite without releasing what the record held: for records of C
// callers, never run as C++ objects. init_sender_msgdest keeps the sender
// uncounted, valid as long as the on_msg call that handed it out.
EVMODEL_API void init_local_msgdest(MsgDest* dest, uint64_t session_id);
EVMODEL_API void init_remote_msgdest(MsgDest* dest, uint64_t session_id, const ConnID* conn, AM_PROTOCOL protocol);
EVMODEL_API void init_ms_msgdest(MsgDest* dest, const uint64_t* stream);
EVMODEL_API void init_sender_msgdest(MsgDest* dest, Sender* sender);
EVMODEL_API void init_linkbuf_c(LinkBuff_C* node, char* data, uint32_t length, void (*release)(char* data),
                                LinkBuff_C* next);

}  // extern "C"
