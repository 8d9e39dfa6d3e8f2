// SessionImp: the work behind a Session (include/session.h): its id, state,
// held events and timers, and what its core knows of it (LocalEventTarget).
// Also the local events of sessions and the sender of local messages.
// Private to the library.
//
// Threads: the state is atomic; the held-event list has its own lock; the
// callbacks of the owner run on its core, on_terminate of a direct
// terminate on the caller's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "base/gmhelper/timer_callback.h"
#include "evmodel/include/session.h"
#include "evmodel/local_event.h"

class SessionImp final : public LocalEventTarget, public TimerCallBack {
 public:
  SessionImp(Session* owner, bool unlisted);
  ~SessionImp();  // destroys held events

  uint64_t id() const { return id_; }
  Session* owner() const { return owner_; }
  bool unlisted() const { return unlisted_; }

  AM_ECODE start(uint32_t life_time_ms);
  // The start completion on the core (StartSessionEvent).
  void complete_start(uint32_t life_time_ms);
  AM_ECODE setup_msg_stream(AM_NET_PROTOCOL protocol, uint64_t dst_sid, const GMAddrEx& remote,
                            const GMAddrEx& local_addr, AM_SIP_TYPE sip, AM_SPORT_TYPE sport,
                            const GMEmbedSmartPtr<CtxObj>& context, uint32_t value);
  AM_ECODE teardown_msg_stream(const MsgStream& stream);
  // A stream set up for this session (its completion, any thread).
  void add_stream(const MsgStream& stream);
  void call_on_setup_msg_stream(AM_ECODE result, const MsgStream& stream, const GMAddrEx& local,
                                GMEmbedSmartPtr<CtxObj>& context) {
    owner_->on_setup_msg_stream(result, stream, local, context);
  }
  AM_ECODE set_timer(uint64_t& timer_id, uint32_t interval_ms, uint32_t value, bool periodic, bool precise,
                     const GMEmbedSmartPtr<CtxObj>& context);
  // Queues a local message from `from` (null: anonymous).
  static AM_ECODE post_local(Session* from, const MsgDest& dest, uint32_t msg_id, GMEmbedSmartPtr<ArrivedMsg> msg,
                             MSG_PRIORITY priority);
  // Queued on the id's core, looked up there: AM_SUCCESS, or
  // AM_NOT_STARTED / AM_NO_MEMORY when nothing was queued.
  static AM_ECODE post_anonymous(uint64_t session_id, uint32_t msg_id, GMEmbedSmartPtr<ArrivedMsg> msg,
                                 MSG_PRIORITY priority);
  static AM_ECODE terminate_other(uint64_t session_id, uint64_t value);
  // A remote post of `count` pieces; `copy` (from XMemPool, may be null)
  // and `chain` are released once the send has completed.
  AM_ECODE post_remote(const MsgDest& dest, uint32_t msg_id, const GMBUF* bufs, uint32_t count, uint32_t total,
                       char* copy, const GMEmbedSmartPtr<LinkBuff>& chain, POST_NOTIFY notify,
                       MSG_PRIORITY priority, const GMEmbedSmartPtr<CtxObj>& context, uint32_t value,
                       const GMAddrEx& local_addr, AM_SIP_TYPE sip, AM_SPORT_TYPE sport);

  // LocalEventTarget
  void AddRef() override { owner_->AddRef(); }
  void Release() override { owner_->Release(); }
  int32_t dispatch_state() const override { return state_.load(std::memory_order_acquire); }
  void hold(LocalEvent* event) override;
  AM_ECODE terminate(SESSION_TERMINATE_REASON reason, uint64_t value) override;

  // TimerCallBack: every timer of this session, through the manager.
  void on_timer(int32_t cancelled, uint64_t timer_id, uint64_t periodic, uint64_t value, void* context) override;

  // Calls of the owner's protected callbacks, for the events.
  void call_on_start(AM_ECODE result) { owner_->on_start(result); }
  void call_on_msg(uint32_t msg_id, GMEmbedSmartPtr<ArrivedMsg>& msg, const GMEmbedSmartPtr<Sender>& sender) {
    owner_->on_msg(msg_id, msg, sender);
  }
  void call_on_time(bool cancelled, uint64_t id, uint32_t value, GMEmbedSmartPtr<CtxObj>& context, uint64_t fire,
                    uint64_t run) {
    owner_->on_time(cancelled, id, value, context, fire, run);
  }

  void call_on_post_remote_msg(AM_ECODE result, const MsgDest& dest, uint32_t msg_id, const GMAddrEx& local,
                               GMEmbedSmartPtr<CtxObj>& context) {
    owner_->on_post_remote_msg(result, dest, msg_id, local, context);
  }

  static SessionImp* of(Session* session) { return session->imp_; }

 private:
  struct TimerRecord;

  // Drops the reference start took, once.
  void drop_alive();

  const uint64_t id_;
  Session* const owner_;  // not counted: it owns this
  const bool unlisted_;
  std::atomic<int32_t> state_{kCreated};
  std::atomic<bool> alive_{false};       // start's reference is held
  std::atomic<bool> in_table_{false};    // entered in the core's session table
  std::atomic<uint64_t> life_timer_{0};  // id of the life-time timer, 0 none
  std::mutex streams_lock_;
  std::map<uint64_t, MsgStream> streams_;  // guarded by streams_lock_; by stream number
  std::mutex held_lock_;
  std::deque<LocalEvent*> held_;  // guarded by held_lock_
};

// The sender of a local message: the sending session (null for an
// anonymous post). Valid exactly when it holds one.
class LocalSender final : public Sender {
 public:
  explicit LocalSender(Session* from);

  AM_PROTOCOL protocol() const override { return static_cast<AM_PROTOCOL>(0); }
  bool valid() const override { return session_.get() != nullptr; }
  GMAddrEx local_addr() const override { return GMAddrEx(); }
  GMAddrEx remote_addr() const override { return GMAddrEx(); }
  Session* session() const { return session_.get(); }

  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* memory);

 private:
  GMEmbedSmartPtr<Session> session_;
};

// A message for a session: from a local post, or from the network.
class MsgArrivedEvent final : public LocalEvent {
 public:
  MsgArrivedEvent(int32_t priority, uint64_t session_id, LocalEventTarget* target, GMEmbedSmartPtr<Sender> sender,
                  uint32_t msg_id, GMEmbedSmartPtr<ArrivedMsg> msg)
      : LocalEvent(priority, session_id, target), sender_(std::move(sender)), msg_id_(msg_id), msg_(std::move(msg)) {}
  void execute() override;

 private:
  GMEmbedSmartPtr<Sender> sender_;
  uint32_t msg_id_;
  GMEmbedSmartPtr<ArrivedMsg> msg_;
};
