/*
 * Runs a session's life and delivers its events to the virtual handlers. Events come in through
 * OnEventArrived, which holds back whatever precedes the start event, then passes to the parallel
 * or the serial path; both end in dispatch, which calls the handler and frees what the event
 * carried. The event list, the executing thread and the start flags are shared under the session
 * lock, which is let go before dispatch so that handlers may call back into the session. Ownership
 * moves with the event: whoever holds it last releases its payload and its sender reference.
 */
#include "update/legacymodel/session.h"

#include <new>

#include "platform/clock.h"
#include "update/legacymodel/block_pool.h"
#include "update/legacymodel/lm_log.h"
#include "update/legacymodel/manager.h"
#include "update/legacymodel/sender.h"

namespace legacymodel {

// Lives in a fixed 80-byte pool block, so it is built with placement new and destroyed by hand.
// While linked it owns the event's payload as well as the sender reference.
struct Session::EventNode {
  EventNode* prev = nullptr;
  SessionEvent event;
  ISender* sender = nullptr;  // one reference
  EventNode* next = nullptr;
};


namespace {

// Splits the id space: resident ids stay below this value and transient ids begin at it.
constexpr uint32_t kResidentWrap = 0xFFFFD7FF;

// Carries a timer's data from set_timer to TransmitTimerEvent, which deletes it; set_timer deletes
// it itself when registration fails.
struct SessionTimerInfo {
  uint32_t timer_id = 0;
  ContextObject* context = nullptr;  // one reference or null
  uint8_t timeout_flag = 0;
};

// The mutex is allocated and never destroyed, so it can still be locked while static objects are
// being torn down.
std::mutex& id_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
uint32_t resident_counter = 1;            // guarded by id_lock()
uint32_t transient_counter = kResidentWrap;  // guarded by id_lock()

uint32_t take_id(bool resident) {
  std::lock_guard<std::mutex> guard(id_lock());
  if (!resident) return transient_counter++;
  // With the counter at 0xFFFFD7FE that id is handed out and the counter reaches the limit; the
  // next call returns 1 and leaves 2 for the one after.
  if (resident_counter >= kResidentWrap) {
    LM_LOG(writeMessage, kLogSession, "Session 常驻SessionID使用折回！");
    resident_counter = 2;
    return 1;
  }
  return resident_counter++;
}

void release_sender(ISender* sender) {
  if (sender) sender->Release();
}

}  // namespace

namespace testing {
void set_resident_counter(uint32_t value) {
  std::lock_guard<std::mutex> guard(id_lock());
  resident_counter = value;
}
}  // namespace testing

// The reference added here is the model's own, and Terminate gives it back.
Session::Session(const SessionAttr& attr) : attr_(attr), id_(take_id(attr.isResident != 0)) { AddRef(); }

Session::~Session() {
  SessionEvent event;
  ISender* sender = nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  // Events still queued were never dispatched, so their payloads and senders are released here.
  while (pop_locked(&event, &sender)) {
    release_event_payload(event);
    release_sender(sender);
  }
}

uint64_t Session::queued_events() {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

// Takes over the payload and the sender reference even on failure, so callers must not touch
// either afterwards.
void Session::append_locked(const SessionEvent& event, ISender* sender) {
  static_assert(sizeof(EventNode) <= 80, "event nodes are 80-byte pool blocks");
  void* block = FixedBlockPool::node_pool().allocate();
  if (block == nullptr) {
    // No memory for the node: the event is lost, not half-kept.
    LM_LOG(writeError, kLogSession, "[SID:%u] Session 事件节点分配失败，事件被丢弃。", id_);
    release_event_payload(event);
    release_sender(sender);
    return;
  }
  auto* node = new (block) EventNode;
  node->event = event;
  node->sender = sender;
  node->prev = last_;
  if (last_)
    last_->next = node;
  else
    first_ = node;
  last_ = node;
  ++count_;
}

// Hands the payload and sender reference of the oldest event to the caller. On an empty list it
// returns false and leaves both outputs alone.
bool Session::pop_locked(SessionEvent* event, ISender** sender) {
  EventNode* node = first_;
  if (node == nullptr) return false;
  first_ = node->next;
  if (first_)
    first_->prev = nullptr;
  else
    last_ = nullptr;
  --count_;
  *event = node->event;
  *sender = node->sender;
  node->~EventNode();
  FixedBlockPool::node_pool().release(node);
  return true;
}

void Session::PushEvent(const SessionEvent& event, ISender* sender) {
  std::lock_guard<std::mutex> guard(lock_);
  append_locked(event, sender);
}

int32_t Session::Start(uint32_t timeout_ms, uint8_t always_post) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (start_called_) return -1;
    start_called_ = true;
  }
  if (attr_.threadMode != 0 && attr_.threadMode != 1) {
    LM_LOG(writeError, kLogSession, "[SID:%u] Session::Start Session threadMode 属性非法,既非串行又非并行，直接Terminate。",
           id_);
    Terminate(kTerminateBadThreadMode);
    return -1;
  }
  AsynManager& manager = AsynManager::Instance();
  if (manager.state() != AsynManager::kRunning) {
    LM_LOG(writeError, kLogSession, "[SID:%u] Session::Start EvModel没有运行，直接Terminate。", id_);
    Terminate(kTerminateNotRunning);
    return -1;
  }
  // OnStart may terminate the session and so drop the model's reference; this one keeps the object
  // valid for the rest of Start.
  GMEmbedSmartPtr<Session> hold(this);
  if (attr_.isFindable) {
    // The session enters the table before its start event is delivered, so others can find it
    // early. What they send is queued by OnEventArrived until OnStart has returned.
    if (!manager.session_map().Insert(this)) {
      LM_LOG(writeDebug, kLogSession,
             "[SID:%u] Session::Start本Session为可找寻Session，加入到SessionMap中失败，SessionMap可能没有Ennable，直接Terminate。",
             id_);
      Terminate(kTerminateStartFailed);
      return -1;
    }
  } else {
    LM_LOG(writeDebug, kLogSession, "[SID:%u] Session::Start本Session为不可找寻Session，不加入到SessionMap中。", id_);
  }
  SessionEvent start;
  start.dst_sid = id_;
  start.kind = EventKind::kStart;
  start.time = plat::wall_clock_ms();
  if (always_post == 0 && manager.IsInternalThread(std::this_thread::get_id())) {
    LM_LOG(writeDebug, kLogSession, "[SID:%u] Session::Start当前执行线程是异步模型内部线程，直接调用OnEventArrived。", id_);
    if (OnEventArrived(start, nullptr) < 0) {
      Terminate(kTerminateStartFailed);
      return -1;
    }
  } else {
    LM_LOG(writeDebug, kLogSession, "[SID:%u] Session::Start当前执行线程不是异步模型内部线程，向完成端口PostLocalEvent。", id_);
    if (manager.port().PostLocalEvent(start, this, this) != 0) {
      LM_LOG(writeError, kLogSession, "[SID:%u] Session::Start向完成端口投递消息失败。", id_);
      Terminate(kTerminateStartFailed);
      return -1;
    }
  }
  // This comes after the start event, so a failure to set the timer can terminate a session whose
  // OnStart has already run.
  if (attr_.isFindable && timeout_ms != kNoTimeOut) {
    LM_LOG(writeDebug, kLogSession, "[SID:%u] Session::Start需要设置超时Timer，调用SetTimer。", id_);
    if (!SetTimeoutTimer(timeout_ms)) {
      LM_LOG(writeError, kLogSession, "[SID:%u] Session::Start SetTimer失败，直接Terminate。", id_);
      Terminate(kTerminateStartFailed);
      return -1;
    }
  }
  return 0;
}

// The lock is not recursive and is held across OnTerminate, so an override must not call
// Terminate, PushEvent or queued_events on this session. The flag is set first, so events arriving
// meanwhile are refused without waiting for the lock.
void Session::Terminate(int32_t code) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (terminated_.load(std::memory_order_relaxed)) return;
    terminated_.store(true, std::memory_order_release);
    LM_LOG(writeDebug, kLogSession, "[SID:%u] Session::Terminate 开始调用OnTerminate。", id_);
    OnTerminate(code);
    LM_LOG(writeDebug, kLogSession, "[SID:%u] Session::Terminate 调用OnTerminate结束。", id_);
  }
  if (attr_.isFindable) {
    // The removed table reference goes after the lock is let go: it may
    // not be the last, but the model's reference below can be.
    if (Session* removed = AsynManager::Instance().session_map().Remove(id_, this)) removed->Release();
  }
  // This may destroy the session, so no member may be used after it.
  Release();
}

bool Session::set_timer(uint32_t timer_id, uint32_t delay_ms, ContextObject* context, uint8_t timeout_flag,
                        const char* function) {
  auto* info = new (std::nothrow) SessionTimerInfo;
  if (info == nullptr) {
    LM_LOG(writeError, kLogSession, "[SID:%u] %s 中new SessionTimerInfo 失败。", id_, function);
    return false;
  }
  info->timer_id = timer_id;
  info->context = context;
  info->timeout_flag = timeout_flag;
  // The pending timer holds its own references to the session and the context. They are taken
  // before registration because the callback gives up the session's and passes the context's on.
  AddRef();
  if (context) context->AddRef();
  if (AsynManager::Instance().SessionTimer(id_).SetTimer(delay_ms, this, &Session::TransmitTimerEvent, info))
    return true;
  delete info;
  if (context) context->Release();
  LM_LOG(writeError, kLogSession, "[SID:%u] Session::SetTimer 中调用SessionTimer设置timer失败。传入超时时间为 %d", id_,
         int(delay_ms));
  // Released last, because the log call above still reads id_.
  Release();
  return false;
}

bool Session::SetTimer(uint32_t timer_id, uint32_t delay_ms, ContextObject* context) {
  return set_timer(timer_id, delay_ms, context, 0, "Session::SetTimer");
}

bool Session::SetTimeoutTimer(uint32_t delay_ms) {
  return set_timer(0, delay_ms, nullptr, 1, "Session::SetTimeoutTimer");
}

void Session::TransmitTimerEvent(bool cleared, void* opaque) {
  auto* info = static_cast<SessionTimerInfo*>(opaque);
  SessionEvent event;
  event.dst_sid = id_;
  event.kind = info->timeout_flag ? EventKind::kSessionTimeOut : EventKind::kTimer;
  // Bit 0 holds the cleared flag and the bits from 16 up hold the low half of the timer id. Timer
  // 0x12345 with cleared set gives 0x23450001, and OnTimer receives true and 0x2345.
  event.payload = uint64_t(cleared ? 1 : 0) | (uint64_t(info->timer_id & 0xFFFF) << 16);
  event.payload2 = reinterpret_cast<uint64_t>(info->context);
  event.time = plat::wall_clock_ms();
  CompletationPortControler& port = AsynManager::Instance().port();
  // A serial session with this model gets the event into its list at once, and the posted
  // notification just wakes a worker to drain it. List order then decides, not which worker runs
  // first. If the notification cannot be posted, the event stays queued for a later drain or the
  // destructor.
  if (attr_.threadMode == 0 && attr_.msgArrivedModel == 1) {
    PushEvent(event, nullptr);
    SessionEvent notify;
    notify.dst_sid = id_;
    notify.kind = EventKind::kNotify;
    notify.time = event.time;
    if (port.PostLocalEvent(notify, this, this) != 0)
      LM_LOG(writeWarning, kLogSession, "[SID:%u] Session::TransmitTimerEvent(SessionTimer到期相响应函数)向完成端口投放Event失败！",
             id_);
  } else if (port.PostLocalEvent(event, this, this) != 0) {
    LM_LOG(writeWarning, kLogSession, "[SID:%u] Session::TransmitTimerEvent(SessionTimer到期相响应函数)向完成端口投放Event失败！",
           id_);
    release_event_payload(event);
  }
  // The context reference has moved into the event, so just the record is deleted. The Release
  // below matches the AddRef in set_timer.
  delete info;
  Release();
}

int32_t Session::OnEventArrived(const SessionEvent& event, ISender* sender) {
  if (terminated()) {
    LM_LOG(writeDebug, kLogSession, "[SID:%u] Session::OnEventArrived Session处于销毁中，释放Event资源，直接返回。", id_);
    release_event_payload(event);
    release_sender(sender);
    return -1;
  }
  const bool notify = event.kind == EventKind::kNotify;
  bool just_started = false;
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (!start_event_done_) {
      if (event.kind != EventKind::kStart) {
        if (notify)
          release_sender(sender);  // its message is in the list already
        else
          append_locked(event, sender);
        return 0;
      }
      // Marks this thread as owner before OnStart, so once start_event_done_ is set other threads
      // still leave their events in the list until the drain below has finished.
      if (attr_.threadMode == 0) executing_ = std::this_thread::get_id();
      guard.unlock();
      // OnStart's return value is dropped here, so a negative result does not make Start fail; an
      // override has to call Terminate for that.
      dispatch(event, sender);
      guard.lock();
      start_event_done_ = true;
      just_started = true;
    }
  }
  if (attr_.threadMode == 1) return parallel_execute(event, sender, just_started);
  // A notification carries no work and a start event has been dispatched already, so both enter
  // the drain as consumed.
  if (attr_.threadMode == 0) return serial_execute(event, sender, notify || just_started);
  return -1;
}

// The worker that ran OnStart drains what was queued during it, while later events are dispatched
// directly by their own workers. A later event can therefore overtake one still in the list.
int32_t Session::parallel_execute(const SessionEvent& event, ISender* sender, bool just_started) {
  if (!just_started) {
    if (terminated()) {
      release_event_payload(event);
      release_sender(sender);
      return -1;
    }
    if (event.kind == EventKind::kNotify) {
      release_sender(sender);
      return 0;
    }
    return dispatch(event, sender);
  }
  for (;;) {
    SessionEvent next;
    ISender* next_sender = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (terminated()) {
        LM_LOG(writeWarning, kLogSession, "[SID:%u] Session::OnEventArrived Session处于销毁中 m_executingThreadCount 减少，直接返回。",
               id_);
        return -1;
      }
      if (!pop_locked(&next, &next_sender)) return 0;
    }
    dispatch(next, next_sender);
  }
}

int32_t Session::serial_execute(const SessionEvent& event, ISender* sender, bool consumed) {
  const std::thread::id self = std::this_thread::get_id();
  if (consumed && event.kind == EventKind::kNotify) release_sender(sender);
  for (;;) {
    SessionEvent current;
    ISender* current_sender = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Another thread owns the session, so the event is left in the list. The owner looks at the
      // list under this same lock before giving up ownership, so it cannot miss it.
      if (executing_ != std::thread::id() && executing_ != self) {
        if (!consumed) append_locked(event, sender);
        LM_LOG(writeDebug, kLogSession, "[SID:%u] Session::SerialerExecuteProcess session有执行线程，把消息留下即可", id_);
        return 0;
      }
      if (!consumed) {
        consumed = true;
        // With nothing waiting, the event runs without a list node. Otherwise it joins the tail
        // and the oldest one runs first, which keeps arrival order.
        if (first_ == nullptr) {
          current = event;
          current_sender = sender;
        } else {
          append_locked(event, sender);
          pop_locked(&current, &current_sender);
        }
      } else if (!pop_locked(&current, &current_sender)) {
        // Finding the list empty and clearing the owner happen under one lock; apart, an event
        // could be added in between with no thread left to run it.
        executing_ = std::thread::id();
        return 0;
      }
      executing_ = self;
    }
    dispatch(current, current_sender);
  }
}

// Must be called without the session lock, since Terminate takes it. After termination, events are
// released and not handled, so a running serial drain still empties the list.
int32_t Session::dispatch(const SessionEvent& event, ISender* sender) {
  int32_t result = 0;
  if (terminated()) {
    release_event_payload(event);
    release_sender(sender);
    return 0;
  }
  switch (event.kind) {
    case EventKind::kStart:
      result = OnStart();
      break;
    case EventKind::kMessage: {
      auto* record = reinterpret_cast<MsgRecord*>(event.payload);
      if (record) {
        uint32_t length = 0;
        const uint8_t* data = record->body(&length);
        if (record->body_kind == BodyKind::kObject)
          data = reinterpret_cast<const uint8_t*>(record->object);
        // Chain bodies are not passed to OnMsg; their record is just freed. For an object body,
        // data is the object pointer itself.
        if (record->body_kind != BodyKind::kChain)
          result = OnMsg(record->head.msg_id, data, length, record->head.src_sid, sender);
      }
      free_msg_record(record);
      break;
    }
    case EventKind::kTimer: {
      auto* context = reinterpret_cast<ContextObject*>(event.payload2);
      result = OnTimer((event.payload & 0xFFFF) != 0, uint16_t(event.payload >> 16), context);
      // The event's context reference ends here, so a handler that keeps the context needs its
      // own.
      if (context) context->Release();
      break;
    }
    case EventKind::kSessionTimeOut:
      OnSessionTimeOut((event.payload & 0xFFFF) != 0, 0);
      break;
    case EventKind::kTerminate:
      Terminate(kTerminateEvent);
      break;
    case EventKind::kSendResult: {
      auto* message = reinterpret_cast<PostMsgContext*>(event.payload);
      if (message) {
        const uint8_t* data = nullptr;
        uint32_t length = 0;
        // Reports the unread rest of the buffer: length 100 with read position 24 gives a pointer
        // 24 bytes in and a length of 76. No buffer, or one read to its end, gives null and 0.
        if (MemStream* buffer = message->send_buffer; buffer && buffer->length > buffer->read_position) {
          data = buffer->data() + buffer->read_position;
          length = buffer->length - buffer->read_position;
        }
        // The low 16 bits of payload2 are the origin and the next 16 the code, both signed:
        // 0x000C0001 gives origin 1 and code 12.
        result = OnPostRemoteMsg(int16_t(event.payload2 & 0xFFFF), int16_t(event.payload2 >> 16), message->msg.head.msg_id,
                                 data, length, message->msg.head.dst_sid, uint8_t(message->posted_through_sender),
                                 &message->address, message->sender.get(), message->context.get(), message->local_ip,
                                 message->local_port, message->reliable);
        message->Release();
      }
      break;
    }
    default:
      break;
  }
  // The sender reference goes once the handler returns, so a session that wants to answer later
  // must AddRef the sender inside the handler.
  release_sender(sender);
  return result;
}

}  // namespace legacymodel
