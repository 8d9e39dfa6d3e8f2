// Session: the unit of application logic of the message model. Derive from
// it, override the callbacks wanted, create it with `new` and call start.
// The model then calls, on the session's local event core (session id
// modulo the core count; one event at a time): on_start first, then one
// callback per arriving message and timer expiry, and on_terminate last.
// on_terminate of terminate() runs on the caller's thread instead.
//
// Lifetime: sessions are counted (GMEmbedSmartPtr<Session>). start takes a
// reference that the model holds until the session terminates (or the
// start fails); every queued event and every pending timer holds one too.
// The last release deletes the session, on whichever thread drops it, so
// a session that nothing else holds must not be touched after a failed
// start or after termination.
//
// States: created -> starting (start queued) -> running (on_start(0)) ->
// terminated; a failed start goes straight to terminated. State changes
// are atomic: of racing terminates exactly one ends the session.
//
// Thread-safety: every public operation may be called from any thread,
// callbacks included.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "base/gmhelper/gm_addr_ex.h"
#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "evmodel/include/am_types.h"
#include "evmodel/include/arrived_msg.h"
#include "evmodel/include/evmodel_api.h"
#include "evmodel/include/gm_buf.h"
#include "evmodel/include/link_buff.h"
#include "evmodel/include/msg_dest.h"

class SessionImp;

class EVMODEL_API Session {
 public:
  static constexpr uint32_t kNoLifeTime = 0xFFFFFFFF;

  // `unlisted`: the session is never entered in its core's session table,
  // so nothing reaches it by id (only through its senders). `second` is
  // recorded and not used.
  Session(bool unlisted, bool second);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Queues the start; on_start follows with the outcome. AM_SUCCESS (also
  // when starting or running already), AM_SESSION_TERMINATED,
  // AM_NOT_STARTED (model stopped; the session ends), AM_NO_MEMORY.
  // `life_time_ms` other than kNoLifeTime ends the session with reason 2
  // once it elapses.
  AM_ECODE start(uint32_t life_time_ms);
  uint64_t session_id() const;

  // A local message from this session: to a session by id (MsgDest of type
  // 0; id 0 is AM_BAD_PARAMETER) or as a reply through the Sender of a
  // local message (type 2). The GMBUF body is copied; a MsgObj is handed
  // by reference. AM_SUCCESS when queued (a message for an id that no
  // session has is dropped at the core), AM_SESSION_TERMINATED,
  // AM_NO_MEMORY, AM_BAD_PARAMETER, AM_NOT_STARTED.
  AM_ECODE post_local_msg(const MsgDest& dest, uint32_t msg_id, const GMBUF& body, MSG_PRIORITY priority);
  AM_ECODE post_local_msg(const MsgDest& dest, uint32_t msg_id, const GMEmbedSmartPtr<MsgObj>& body,
                          MSG_PRIORITY priority);
  // A local message without a sending session (its sender cannot carry a
  // reply). AM_SUCCESS when queued, AM_NOT_STARTED when nothing was
  // queued, AM_NO_MEMORY.
  static AM_ECODE post_anonymous_local_msg(uint64_t session_id, uint32_t msg_id, const GMBUF& body,
                                           MSG_PRIORITY priority);
  static AM_ECODE post_anonymous_local_msg(uint64_t session_id, uint32_t msg_id,
                                           const GMEmbedSmartPtr<MsgObj>& body, MSG_PRIORITY priority);

  // A message to another process (TCP so far): to a remote session at an
  // address pair (MsgDest type 1, TCP uses its second address) or as a
  // reply through the Sender of a received message (type 2). The GMBUF
  // body is copied; a LinkBuff chain (at most 17 buffers) is sent as it
  // is and released when the send is done. AM_SUCCESS means the send was
  // handed on: its outcome comes to on_post_remote_msg as `notify` asks
  // (with `context`). At once: AM_SESSION_TERMINATED, AM_BAD_PARAMETER
  // (type 0), AM_MSG_TOO_LONG (above the maximum of its transport in
  // "evmodel.xml", or a chain of 18 or more), AM_NO_MEMORY.
  AM_ECODE post_remote_msg(const MsgDest& dest, uint32_t msg_id, const GMBUF& body, POST_NOTIFY notify,
                           MSG_PRIORITY priority, const GMEmbedSmartPtr<CtxObj>& context, uint32_t value,
                           const GMAddrEx& local_addr, AM_SIP_TYPE sip, AM_SPORT_TYPE sport);
  AM_ECODE post_remote_msg(const MsgDest& dest, uint32_t msg_id, const GMEmbedSmartPtr<LinkBuff>& body,
                           POST_NOTIFY notify, MSG_PRIORITY priority, const GMEmbedSmartPtr<CtxObj>& context,
                           uint32_t value, const GMAddrEx& local_addr, AM_SIP_TYPE sip, AM_SPORT_TYPE sport);

  // Opens a message stream to session `dst_sid` at `remote` (TCP: a
  // connection found or opened as a send would; UDP: a socket): its
  // outcome and handle come to on_setup_msg_stream with `context`.
  // AM_SESSION_TERMINATED, or the network core's refusal (then no
  // callback follows). Only TCP streams carry messages (MsgDest(stream)).
  AM_ECODE setup_msg_stream(AM_NET_PROTOCOL protocol, uint64_t dst_sid, const GMAddrEx& remote,
                            const GMAddrEx& local_addr, AM_SIP_TYPE sip, AM_SPORT_TYPE sport,
                            const GMEmbedSmartPtr<CtxObj>& context, uint32_t value);
  // Closes a stream this session set up: AM_MSG_STREAM_NOEXIST for any
  // other; AM_TCP_CONNECT_NOEXIST when its connection has gone already.
  AM_ECODE teardown_msg_stream(const MsgStream& stream);

  // A timer whose expiries (and last, cancelled call) come to on_time with
  // `value` and `context`. AM_SUCCESS with `timer_id` set, or
  // AM_SESSION_TERMINATED / AM_SET_TIMER_FAILD (nothing armed).
  AM_ECODE set_timer(uint64_t& timer_id, uint32_t interval_ms, uint32_t value, bool periodic, bool precise,
                     const GMEmbedSmartPtr<CtxObj>& context);
  // AM_SUCCESS (the cancelled call follows), AM_BAD_PARAMETER otherwise.
  AM_ECODE cancle_timer(uint64_t timer_id);
  // Milliseconds of the monotonic clock.
  static uint64_t get_precise_tickcount();

  // Ends this session with reason 0 now; on_terminate runs on the calling
  // thread. AM_SESSION_TERMINATED when it had ended already.
  AM_ECODE terminate(uint64_t value);
  // Asks the listed session `session_id` to end with reason 1, on its
  // core. AM_SESSION_NOEXIST for id 0, AM_NOT_STARTED when nothing was
  // queued; an id no session has is dropped at the core.
  static AM_ECODE terminate_other_session(uint64_t session_id, uint64_t value);

  // From XMemPool.
  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* memory);
  static void operator delete(void* memory, const std::nothrow_t&) noexcept;

 protected:
  virtual void on_start(AM_ECODE result) {}
  virtual void on_post_remote_msg(AM_ECODE result, const MsgDest& dest, unsigned int msg_id,
                                  const GMAddrEx& local_addr, GMEmbedSmartPtr<CtxObj>& context) {}
  virtual void on_msg(unsigned int msg_id, GMEmbedSmartPtr<ArrivedMsg>& msg, const GMEmbedSmartPtr<Sender>& sender) {}
  virtual void on_setup_msg_stream(AM_ECODE result, const MsgStream& stream, const GMAddrEx& local_addr,
                                   GMEmbedSmartPtr<CtxObj>& context) {}
  // fire_clock: get_precise_tickcount when the expiry was queued; run_clock:
  // when this call began.
  virtual void on_time(bool cancelled, uint64_t timer_id, unsigned int value, GMEmbedSmartPtr<CtxObj>& context,
                       uint64_t fire_clock, uint64_t run_clock) {}
  virtual void on_terminate(SESSION_TERMINATE_REASON reason, uint64_t value) {}
  virtual ~Session();

 private:
  friend class SessionImp;
  template <typename T>
  friend class GMEmbedSmartPtr;

  void AddRef();
  void Release();
  // Takes back a reference just added when what it was for did not happen:
  // like Release, except that a session never started stays (its creator
  // owns it, uncounted).
  void undo_ref();

  SessionImp* imp_;
  std::atomic<int32_t> refcount_{0};
};
