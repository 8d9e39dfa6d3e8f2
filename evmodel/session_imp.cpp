/*
 * Takes a session through kCreated, kStarting, kRunning and kTerminated, and turns timers,
 * messages and network completions into events queued on a core. start queues an event,
 * complete_start finishes the work on the core and lets held events run, and terminate undoes it
 * from whatever state it finds. What must outlast a call keeps a reference to the owner: the
 * started model, an armed timer, a pending network operation. An event belongs to its creator
 * until push_event returns AM_SUCCESS; when refused, the creator deletes it.
 */
#include "evmodel/session_imp.h"

#include <cstring>
#include <vector>

#include "base/gmhelper/gm_clock.h"
#include "corekit/mempool/xmem_pool.h"
#include "evmodel/am_manager.h"
#include "evmodel/evmodel_log.h"

namespace {

class StartSessionEvent final : public LocalEvent {
 public:
  StartSessionEvent(SessionImp* session, uint32_t life_time_ms)
      : LocalEvent(MSG_PRIORITY_HIGH, session->id(), session), life_time_ms_(life_time_ms) {}
  void execute() override { static_cast<SessionImp*>(target())->complete_start(life_time_ms_); }
  // complete_start is what ends kStarting, so this event has to be told apart from those held back
  // during that state; if it were held too, the start would never finish.
  bool is_start_event() const override { return true; }

 private:
  uint32_t life_time_ms_;
};

// The target may be null, as from terminate_other; then only the id names the session, and the
// target has to be filled in before execute uses it.
class TerminateSessionEvent final : public LocalEvent {
 public:
  TerminateSessionEvent(uint64_t session_id, LocalEventTarget* target, SESSION_TERMINATE_REASON reason,
                        uint64_t value)
      : LocalEvent(MSG_PRIORITY_HIGH, session_id, target), reason_(reason), value_(value) {}
  void execute() override { target()->terminate(reason_, value_); }

 private:
  SESSION_TERMINATE_REASON reason_;
  uint64_t value_;
};

// Carries two clocks to on_time: fire_clock_ is read when on_timer builds the event, the second
// when the event runs. Their difference is the wait in the queue: built at 1000 and run at 1040
// means 40 ticks.
class TimerEvent final : public LocalEvent {
 public:
  TimerEvent(SessionImp* session, GMEmbedSmartPtr<CtxObj> context, uint64_t timer_id, uint32_t value,
             bool cancelled)
      : LocalEvent(MSG_PRIORITY_HIGH, session->id(), session),
        context_(std::move(context)),
        timer_id_(timer_id),
        value_(value),
        cancelled_(cancelled),
        fire_clock_(Session::get_precise_tickcount()) {}
  void execute() override {
    static_cast<SessionImp*>(target())->call_on_time(cancelled_, timer_id_, value_, context_, fire_clock_,
                                                      Session::get_precise_tickcount());
  }

 private:
  GMEmbedSmartPtr<CtxObj> context_;
  uint64_t timer_id_;
  uint32_t value_;
  bool cancelled_;
  uint64_t fire_clock_;
};

// Keeps its own copies of the destination and local address, because the notifier that queues it
// deletes itself right afterwards.
class PostFinishEvent final : public LocalEvent {
 public:
  PostFinishEvent(SessionImp* session, int32_t priority, AM_ECODE result, uint32_t msg_id, const MsgDest& dest,
                  const GMAddrEx& local, GMEmbedSmartPtr<CtxObj> context)
      : LocalEvent(priority, session->id(), session),
        result_(result),
        msg_id_(msg_id),
        dest_(dest),
        local_(local),
        context_(std::move(context)) {}
  void execute() override {
    static_cast<SessionImp*>(target())->call_on_post_remote_msg(result_, dest_, msg_id_, local_, context_);
  }

 private:
  AM_ECODE result_;
  uint32_t msg_id_;
  MsgDest dest_;
  GMAddrEx local_;
  GMEmbedSmartPtr<CtxObj> context_;
};

// The completion of one remote post: queues on_post_remote_msg when the
// mode asks for it, then gives the body back.
class NetCpuSendMsgNotifier final : public SendMsgNotifier {
 public:
  // Takes over `copy`, which must come from XMemPool or be null. The references to the session,
  // chain and context last until the notifier is deleted, so the pieces being sent stay valid that
  // long.
  NetCpuSendMsgNotifier(SessionImp* session, char* copy, const GMEmbedSmartPtr<LinkBuff>& chain,
                        const GMEmbedSmartPtr<CtxObj>& context, POST_NOTIFY notify, MSG_PRIORITY priority)
      : session_(session->owner()),
        copy_(copy),
        chain_(chain),
        context_(context),
        notify_(notify),
        priority_(priority) {}
  ~NetCpuSendMsgNotifier() {
    if (copy_) XMemPool::dealloc(copy_);
  }

  void on_send_msg(AM_ECODE result, const MsgDest& dest, uint32_t msg_id, const GMBUF*, uint32_t, uint32_t,
                   uint32_t, const GMAddrEx& local) override {
    // With POST_NOTIFY_ON_FAILURE, a result of AM_NO_MEMORY queues an event and AM_SUCCESS does
    // not; POST_NOTIFY_ON_SUCCESS is the reverse. A mode other than these three queues nothing.
    const bool wanted = notify_ == POST_NOTIFY_ALWAYS || (notify_ == POST_NOTIFY_ON_SUCCESS && result == AM_SUCCESS) ||
                        (notify_ == POST_NOTIFY_ON_FAILURE && result != AM_SUCCESS);
    if (wanted) {
      SessionImp* imp = SessionImp::of(session_.get());
      auto* event = new (std::nothrow) PostFinishEvent(imp, priority_, result, msg_id, dest, local, context_);
      if (event && AMManager::instance()->local_cpu().push_event(event) != AM_SUCCESS) delete event;
    }
    // The notifier owns itself, so it must come from new and be called once. This frees the body
    // and may drop the last session reference, hence it stays the last statement.
    delete this;
  }

 private:
  GMEmbedSmartPtr<Session> session_;
  char* copy_;
  GMEmbedSmartPtr<LinkBuff> chain_;
  GMEmbedSmartPtr<CtxObj> context_;
  POST_NOTIFY notify_;
  MSG_PRIORITY priority_;
};

class SetupmsgstreamEvent final : public LocalEvent {
 public:
  SetupmsgstreamEvent(SessionImp* session, AM_ECODE result, const MsgStream& stream, const GMAddrEx& local,
                      GMEmbedSmartPtr<CtxObj> context)
      : LocalEvent(MSG_PRIORITY_HIGH, session->id(), session),
        result_(result),
        stream_(stream),
        local_(local),
        context_(std::move(context)) {}
  void execute() override {
    static_cast<SessionImp*>(target())->call_on_setup_msg_stream(result_, stream_, local_, context_);
  }

 private:
  AM_ECODE result_;
  MsgStream stream_;
  GMAddrEx local_;
  GMEmbedSmartPtr<CtxObj> context_;
};

// The completion of one stream set-up: records the stream with the session
// and queues on_setup_msg_stream.
class NetCpuMsgStreamNotifier final : public SetupMsgStreamNotifier {
 public:
  NetCpuMsgStreamNotifier(SessionImp* session, const GMEmbedSmartPtr<CtxObj>& context)
      : session_(session->owner()), context_(context) {}
  void on_setup_msg_stream(AM_ECODE result, const MsgStream& stream, AM_NET_PROTOCOL, const GMAddrEx&,
                           const GMAddrEx& local) override {
    SessionImp* imp = SessionImp::of(session_.get());
    // Recorded before the event is queued, so that a teardown_msg_stream made from the owner's
    // callback already finds the stream. A failed set-up records nothing but is still reported.
    if (result == AM_SUCCESS) imp->add_stream(stream);
    auto* event = new (std::nothrow) SetupmsgstreamEvent(imp, result, stream, local, context_);
    if (event && AMManager::instance()->local_cpu().push_event(event) != AM_SUCCESS) delete event;
    delete this;
  }

 private:
  GMEmbedSmartPtr<Session> session_;
  GMEmbedSmartPtr<CtxObj> context_;
};

LocalEventCPU& cores() { return AMManager::instance()->local_cpu(); }

}  // namespace

// What a timer carries through the manager as its untyped context. on_timer reads `kind` to choose
// between ending the session and calling on_time, and deletes the record on the timer's last call.
struct SessionImp::TimerRecord {
  enum Kind : uint32_t { kSessionTimer = 0, kLifeTime = 1 };
  Kind kind;
  GMEmbedSmartPtr<CtxObj> context;
};

SessionImp::SessionImp(Session* owner, bool unlisted)
    : id_(AMManager::instance()->next_session_id()), owner_(owner), unlisted_(unlisted) {}

SessionImp::~SessionImp() {
  std::deque<LocalEvent*> held;
  {
    std::lock_guard<std::mutex> guard(held_lock_);
    held.swap(held_);
  }
  for (LocalEvent* event : held) delete event;
}

void SessionImp::drop_alive() {
  // terminate and a failing start can both get here; the exchange lets just one of them see true,
  // so start's reference is released once.
  if (alive_.exchange(false, std::memory_order_acq_rel)) owner_->Release();
}

AM_ECODE SessionImp::start(uint32_t life_time_ms) {
  int32_t state = kCreated;
  // A failed exchange leaves the actual state in `state`. A repeated start of a starting or
  // running session thus returns AM_SUCCESS and changes nothing, not even the life time.
  if (!state_.compare_exchange_strong(state, kStarting, std::memory_order_acq_rel)) {
    return state == kTerminated ? AM_SESSION_TERMINATED : AM_SUCCESS;
  }
  // From here the model holds the session; a failure below may delete it,
  // so nothing of it is touched after drop_alive.
  owner_->AddRef();
  // Set before the push: the event may run on the core at once, and a drop_alive there must find
  // the flag true or the reference would stay.
  alive_.store(true, std::memory_order_release);
  AM_ECODE result = AM_SUCCESS;
  if (!AMManager::instance()->started()) {
    result = AM_NOT_STARTED;
  } else if (auto* event = new (std::nothrow) StartSessionEvent(this, life_time_ms)) {
    result = cores().push_event(event);
    if (result != AM_SUCCESS) delete event;
  } else {
    result = AM_NO_MEMORY;
  }
  if (result != AM_SUCCESS) {
    // A start that fails here is reported by the return value alone; neither on_start nor
    // on_terminate is called.
    state_.store(kTerminated, std::memory_order_release);
    drop_alive();
  }
  return result;
}

void SessionImp::complete_start(uint32_t life_time_ms) {
  // The event holds a reference, so the session lives through this call.
  AM_ECODE code = AM_SUCCESS;
  // An unlisted session skips the table, so in_table_ stays false and terminate has no entry to
  // remove.
  if (!unlisted_) {
    code = cores().add_session(id_, this);
    if (code == AM_SUCCESS) {
      in_table_.store(true);
      // A terminate from another thread that ran before the entry existed
      // could not remove it; whichever of the two sees the other removes it.
      if (state_.load() == kTerminated && in_table_.exchange(false)) cores().remove_session(id_);
    }
  }
  if (code == AM_SUCCESS && life_time_ms != Session::kNoLifeTime) {
    auto* record = new (std::nothrow) TimerRecord{TimerRecord::kLifeTime, {}};
    if (!record) {
      code = AM_NO_MEMORY;
    } else {
      // Taken before the timer is armed, since a short timer can run on_timer, which releases this
      // reference, before set_timer has returned.
      owner_->AddRef();  // held by the timer until its last call
      const uint64_t timer = AMManager::instance()->set_timer(life_time_ms, 0, false, this, record, false);
      if (timer == 0) {
        // Id 0 means nothing was armed, so no on_timer call will come to free the record or give
        // the reference back.
        delete record;
        owner_->undo_ref();
        code = AM_SET_TIMER_FAILD;
      } else {
        life_timer_.store(timer, std::memory_order_release);
      }
    }
  }
  // Stored ahead of on_start, so that calls the owner makes from the callback, such as set_timer,
  // already get AM_SESSION_TERMINATED.
  if (code != AM_SUCCESS) state_.store(kTerminated, std::memory_order_release);

  owner_->on_start(code);

  int32_t starting = kStarting;
  // An exchange instead of a plain store: if on_start or another thread has terminated the
  // session, kTerminated must not be overwritten with kRunning.
  if (code == AM_SUCCESS) state_.compare_exchange_strong(starting, kRunning, std::memory_order_acq_rel);

  // Events that came while starting run now, in arrival order, or are
  // dropped when the start failed (or on_start ended the session).
  for (;;) {
    LocalEvent* event = nullptr;
    {
      // The lock covers only the pop. hold takes the same non-recursive mutex, so dispatching
      // under it could deadlock as soon as an event led back there.
      std::lock_guard<std::mutex> guard(held_lock_);
      if (held_.empty()) break;
      event = held_.front();
      held_.pop_front();
    }
    dispatch_local_event(event);
  }

  if (code != AM_SUCCESS) {
    // Only an entry this start made is removed: on AM_SESSION_EXIST the
    // table's entry is another session's.
    if (in_table_.exchange(false, std::memory_order_acq_rel)) cores().remove_session(id_);
    drop_alive();
  }
}

// Takes ownership of the event. Appending here and popping from the front in complete_start keeps
// arrival order; what is never popped is deleted by the destructor.
void SessionImp::hold(LocalEvent* event) {
  std::lock_guard<std::mutex> guard(held_lock_);
  held_.push_back(event);
}

AM_ECODE SessionImp::terminate(SESSION_TERMINATE_REASON reason, uint64_t value) {
  int32_t state = state_.load(std::memory_order_acquire);
  // The weak exchange may fail spuriously or because the state moved on; it reloads `state` each
  // time, so the loop repeats until this call wins or finds kTerminated. One caller wins, hence
  // on_terminate runs once. A session never started can be terminated too: alive_ is false then,
  // and drop_alive does nothing.
  do {
    if (state == kTerminated) return AM_SESSION_TERMINATED;
  } while (!state_.compare_exchange_weak(state, kTerminated, std::memory_order_acq_rel));

  // Keep the session alive for the rest of this call: dropping the alive
  // reference below may be the last one.
  GMEmbedSmartPtr<Session> keep(alive_.load() ? owner_ : nullptr);
  if (in_table_.exchange(false)) {
    // A missing entry is only logged; the streams and the owner still have to be dealt with.
    if (!cores().remove_session(id_)) {
      EV_LOG(3, "SessionImp::terminate",
             "AM:SessionImp:terminate->logic error. session(%llu) is alive but it's not in session map",
             static_cast<unsigned long long>(id_));
    }
  }
  // A pending life-time timer would only hold the session until it
  // elapses; end it now.
  if (const uint64_t timer = life_timer_.exchange(0, std::memory_order_acq_rel)) {
    AMManager::instance()->cancle_timer(timer);
  }
  std::map<uint64_t, MsgStream> streams;
  {
    std::lock_guard<std::mutex> guard(streams_lock_);
    // Swapped out so that the network calls below run without the lock, which add_stream may want
    // from a completion on another thread.
    streams.swap(streams_);
  }
  for (const auto& [number, stream] : streams) AMManager::instance()->net_cpu().teardown_msg_stream(stream);
  owner_->on_terminate(reason, value);
  drop_alive();
  return AM_SUCCESS;
}

AM_ECODE SessionImp::setup_msg_stream(AM_NET_PROTOCOL protocol, uint64_t dst_sid, const GMAddrEx& remote,
                                      const GMAddrEx& local_addr, AM_SIP_TYPE sip, AM_SPORT_TYPE sport,
                                      const GMEmbedSmartPtr<CtxObj>& context, uint32_t value) {
  if (state_.load(std::memory_order_acquire) == kTerminated) return AM_SESSION_TERMINATED;
  // The notifier keeps the session and context alive until completion. Once the request is
  // accepted it deletes itself, possibly before this method returns, so it must not be touched
  // after a success.
  auto* notifier = new (std::nothrow) NetCpuMsgStreamNotifier(this, context);
  if (!notifier) return AM_NO_MEMORY;
  const AM_ECODE result = AMManager::instance()->net_cpu().asyn_setup_msgstream(notifier, protocol, dst_sid, remote,
                                                                               local_addr, sip, sport, value);
  if (result != AM_SUCCESS) delete notifier;  // refused: it was never called
  return result;
}

void SessionImp::add_stream(const MsgStream& stream) {
  std::lock_guard<std::mutex> guard(streams_lock_);
  streams_[stream.stream_num()] = stream;
}

AM_ECODE SessionImp::teardown_msg_stream(const MsgStream& stream) {
  if (state_.load(std::memory_order_acquire) == kTerminated) return AM_SESSION_TERMINATED;
  {
    std::lock_guard<std::mutex> guard(streams_lock_);
    // The erase decides who tears the stream down: of two calls with the same stream, the second
    // finds nothing and gets AM_MSG_STREAM_NOEXIST. A stream not recorded for this session is
    // refused the same way.
    if (streams_.erase(stream.stream_num()) == 0) return AM_MSG_STREAM_NOEXIST;
  }
  return AMManager::instance()->net_cpu().teardown_msg_stream(stream);
}

AM_ECODE SessionImp::set_timer(uint64_t& timer_id, uint32_t interval_ms, uint32_t value, bool periodic,
                               bool precise, const GMEmbedSmartPtr<CtxObj>& context) {
  if (state_.load(std::memory_order_acquire) == kTerminated) return AM_SESSION_TERMINATED;
  auto* record = new (std::nothrow) TimerRecord{TimerRecord::kSessionTimer, context};
  if (!record) return AM_NO_MEMORY;
  owner_->AddRef();  // held by the timer until its last call
  const uint64_t id = AMManager::instance()->set_timer(interval_ms, value, periodic, this, record, precise);
  if (id == 0) {
    delete record;
    owner_->undo_ref();
    return AM_SET_TIMER_FAILD;
  }
  // Written only on success; after a failure the caller's variable keeps its old value.
  timer_id = id;
  return AM_SUCCESS;
}

// Does no session work itself but queues it for the core. The context is copied into each event
// because a periodic timer reuses one record for all its calls.
void SessionImp::on_timer(int32_t cancelled, uint64_t timer_id, uint64_t periodic, uint64_t value, void* context) {
  auto* record = static_cast<TimerRecord*>(context);
  LocalEvent* event = nullptr;
  if (record->kind == TimerRecord::kLifeTime) {
    // The cancel made by terminate comes back here too: the session has
    // ended already, and the event is dropped at dispatch.
    life_timer_.store(0, std::memory_order_release);
    // A cancel that reaches a session still alive is reported as the model stopping, an elapsed
    // timer as the end of the life time.
    event = new (std::nothrow) TerminateSessionEvent(
        id_, this, cancelled ? SESSION_TERMINATE_MODEL_STOP : SESSION_TERMINATE_LIFETIME, 0);
  } else {
    // Narrowing loses nothing: the value entered through set_timer as a uint32_t.
    event = new (std::nothrow) TimerEvent(this, record->context, timer_id, static_cast<uint32_t>(value),
                                          cancelled != 0);
  }
  if (event && cores().push_event(event) != AM_SUCCESS) {
    delete event;
    EV_LOG(3, "SessionImp::on_time", "logic error. AMManager should cancel timer first, then stop local cpu");
  }
  // Tells the last call from the others. A periodic timer that fires three times and is then
  // cancelled keeps its record through three calls and frees it on the fourth; a one-shot timer
  // frees it on its first.
  if (!periodic || cancelled) {
    delete record;
    owner_->Release();  // the timer's reference; may delete the session
  }
}

AM_ECODE SessionImp::post_local(Session* from, const MsgDest& dest, uint32_t msg_id, GMEmbedSmartPtr<ArrivedMsg> msg,
                                MSG_PRIORITY priority) {
  GMEmbedSmartPtr<Sender> sender(new (std::nothrow) LocalSender(from));
  if (!sender) return AM_NO_MEMORY;
  uint64_t target_id = 0;
  LocalEventTarget* target = nullptr;
  if (dest.type() == MsgDest::MSG_DEST_LOCAL) {
    if (dest.session_id() == 0) return AM_BAD_PARAMETER;
    // Only the id is known here, so the target stays null and the session is looked up on the
    // core. A missing session therefore does not show in the return value.
    target_id = dest.session_id();
  } else if (dest.type() == MsgDest::MSG_DEST_SENDER) {
    const GMEmbedSmartPtr<Sender>& reply_to = dest.sender();
    // Protocol 0 is what LocalSender reports, and the cast below relies on that check. valid()
    // then guarantees a session, so a reply to an anonymous sender ends in AM_BAD_PARAMETER.
    if (!reply_to || reply_to->protocol() != 0 || !reply_to->valid()) return AM_BAD_PARAMETER;
    Session* session = static_cast<LocalSender*>(reply_to.get())->session();
    // A reply goes straight to the session the sender holds, without a lookup by id, so it can
    // reach an unlisted one as well.
    target = session->imp_;
    target_id = session->imp_->id();
  } else {
    return AM_BAD_PARAMETER;
  }
  auto* event = new (std::nothrow) MsgArrivedEvent(priority, target_id, target, std::move(sender), msg_id,
                                                   std::move(msg));
  if (!event) return AM_NO_MEMORY;
  const AM_ECODE result = cores().push_event(event);
  if (result != AM_SUCCESS) delete event;
  return result;
}

AM_ECODE SessionImp::post_anonymous(uint64_t session_id, uint32_t msg_id, GMEmbedSmartPtr<ArrivedMsg> msg,
                                    MSG_PRIORITY priority) {
  // A sender without a session: its valid() is false and its remote session id is 0, so the
  // receiver cannot answer through it.
  GMEmbedSmartPtr<Sender> sender(new (std::nothrow) LocalSender(nullptr));
  if (!sender) return AM_NO_MEMORY;
  auto* event = new (std::nothrow) MsgArrivedEvent(priority, session_id, nullptr, std::move(sender), msg_id,
                                                   std::move(msg));
  if (!event) return AM_NO_MEMORY;
  const AM_ECODE result = cores().push_event(event);
  if (result != AM_SUCCESS) delete event;
  return result;
}

// AM_SUCCESS says that the request was queued, not that such a session exists or has ended.
AM_ECODE SessionImp::terminate_other(uint64_t session_id, uint64_t value) {
  auto* event = new (std::nothrow) TerminateSessionEvent(session_id, nullptr, SESSION_TERMINATE_OTHER, value);
  if (!event) return AM_NO_MEMORY;
  const AM_ECODE result = cores().push_event(event);
  if (result != AM_SUCCESS) delete event;
  return result;
}

AM_ECODE SessionImp::post_remote(const MsgDest& dest, uint32_t msg_id, const GMBUF* bufs, uint32_t count,
                                 uint32_t total, char* copy, const GMEmbedSmartPtr<LinkBuff>& chain,
                                 POST_NOTIFY notify, MSG_PRIORITY priority, const GMEmbedSmartPtr<CtxObj>& context,
                                 uint32_t value, const GMAddrEx& local_addr, AM_SIP_TYPE sip,
                                 AM_SPORT_TYPE sport) {
  auto* notifier = new (std::nothrow) NetCpuSendMsgNotifier(this, copy, chain, context, notify, priority);
  if (!notifier) {
    // `copy` belongs to this method from the moment it is called. With no notifier to take it
    // over, it has to be freed here.
    if (copy) XMemPool::dealloc(copy);
    return AM_NO_MEMORY;
  }
  // From here the notifier may already have run and deleted itself along with `copy`. The outcome
  // of the send reaches the owner only through on_post_remote_msg, if `notify` asks for it; the
  // return value below just means handed over.
  AMManager::instance()->net_cpu().asyn_send_msg(notifier, id_, dest, msg_id, bufs, count, total,
                                                 uint32_t(priority), value, local_addr, sip, sport);
  return AM_SUCCESS;
}

// The cast is unchecked, as in the other session events, so only a SessionImp may be the target,
// and it must be set by the time the event runs.
void MsgArrivedEvent::execute() { static_cast<SessionImp*>(target())->call_on_msg(msg_id_, msg_, sender_); }

LocalSender::LocalSender(Session* from) : session_(from) { remote_sid_ = from ? SessionImp::of(from)->id() : 0; }

// Being noexcept, a null result makes the new expression skip the constructor and yield null,
// which the callers test for. As the class declares only this form, a plain `new LocalSender` does
// not compile.
void* LocalSender::operator new(size_t size, const std::nothrow_t&) noexcept {
  return XMemPool::alloc(static_cast<unsigned>(size), "anonymous");
}

// Must stay paired with the operator above: memory from the pool has to go back to the pool, also
// when the last smart pointer deletes the sender.
void LocalSender::operator delete(void* memory) { XMemPool::dealloc(static_cast<char*>(memory)); }
