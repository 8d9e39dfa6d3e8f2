/*
 * Owns the session map, the completion port, its workers, the shared timer and both transports,
 * and drives them through the states destroyed, initialised, running and stopping. PostMsg wraps a
 * message in a record and sends it through the port; a worker takes it off and calls back into
 * OnLocalEvent, which hands it to the session. Socket completions come back the same way through
 * OnUdpCompletion and OnTcpCompletion. Each life-cycle step checks the state but takes no lock
 * across the whole change, so one thread at a time must run them. The flat functions at the end
 * forward to the single instance.
 */
#include "update/legacymodel/manager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "update/legacymodel/ev_model_flat.h"
#include "update/legacymodel/lm_log.h"
#include "update/legacymodel/sender.h"
#include "update/legacymodel/tcp_processor.h"
#include "update/legacymodel/udp_processor.h"

namespace legacymodel {

// ---- SessionMap ----

GMEmbedSmartPtr<Session> SessionMap::Find(uint32_t id) {
  // Ids that share a remainder share a bucket and its lock, so lookups in other buckets do not
  // wait. The returned pointer takes its reference while the lock is held; otherwise a Remove and
  // Release in between could destroy the session first.
  Bucket& bucket = buckets_[id % kBuckets];
  std::shared_lock<std::shared_mutex> guard(bucket.lock);
  auto it = bucket.sessions.find(id);
  return it == bucket.sessions.end() ? GMEmbedSmartPtr<Session>() : GMEmbedSmartPtr<Session>(it->second);
}

bool SessionMap::Insert(Session* session) {
  if (session == nullptr) return false;
  {
    std::lock_guard<std::mutex> guard(enabled_lock_);
    if (!enabled_) return false;
  }
  Bucket& bucket = buckets_[session->GetSessionID() % kBuckets];
  Session* replaced = nullptr;
  // The map's own reference, taken before the session becomes visible to Find. Inserting the same
  // session twice also works out: this adds one and the release of the replaced entry takes one
  // away.
  session->AddRef();
  {
    std::unique_lock<std::shared_mutex> guard(bucket.lock);
    Session*& slot = bucket.sessions[session->GetSessionID()];
    replaced = slot;
    slot = session;
  }
  // Done outside the bucket lock, because a last reference runs the session's destructor, which
  // may come back to the map.
  if (replaced) replaced->Release();
  return true;
}

// The map's reference passes to the caller with the returned pointer, so the caller must release
// it. With `expected` given, an entry that another session has since replaced under the same id
// stays in place.
Session* SessionMap::Remove(uint32_t id, Session* expected) {
  Bucket& bucket = buckets_[id % kBuckets];
  std::unique_lock<std::shared_mutex> guard(bucket.lock);
  auto it = bucket.sessions.find(id);
  if (it == bucket.sessions.end() || (expected && it->second != expected)) return nullptr;
  Session* removed = it->second;
  bucket.sessions.erase(it);
  return removed;
}

void SessionMap::Enable() {
  std::lock_guard<std::mutex> guard(enabled_lock_);
  enabled_ = true;
}

void SessionMap::Disable() {
  std::lock_guard<std::mutex> guard(enabled_lock_);
  enabled_ = false;
}

void SessionMap::DropAll() {
  for (Bucket& bucket : buckets_) {
    std::map<uint32_t, Session*> dropped;
    {
      std::unique_lock<std::shared_mutex> guard(bucket.lock);
      // Swapping with an empty map clears the bucket in one step, so the lock is not held during
      // the releases.
      dropped.swap(bucket.sessions);
    }
    // Released outside the bucket lock: a last reference runs a destructor.
    // A stop does not terminate the sessions it drops (their handlers may
    // still receive the timers the stop cleared); their creators do.
    for (auto& entry : dropped) entry.second->Release();
  }
}

// Buckets are counted one after another, so sessions that come or go meanwhile can make the sum
// differ from the size at any one moment.
size_t SessionMap::size() {
  size_t n = 0;
  for (Bucket& bucket : buckets_) {
    std::shared_lock<std::shared_mutex> guard(bucket.lock);
    n += bucket.sessions.size();
  }
  return n;
}

// ---- AsynManager ----

AsynManager& AsynManager::Instance() {
  // Made once, thread-safe, never deleted (sessions and transports may
  // reach it from any thread until the process ends).
  static AsynManager* manager = new AsynManager;
  return *manager;
}

AsynManager::AsynManager()
    : tcp_(std::make_unique<TCPIOProcessor>(port_, *this)), udp_(std::make_unique<UDPIOProcess>(port_, *this)) {
  timer_ = new GMQuickTimer(GMQuickTimer::Driver::kOwnThread, [] { return plat::wall_clock_ms(); });
  // The manager's own reference, since timer_ is a plain pointer.
  timer_->AddRef();
  // Queues 0 and 1 for the sessions, 2 to 16 for TCP send time-outs, 17 for
  // UDP resends.
  session_timers_[0].set(timer_);
  session_timers_[1].set(timer_);
  tcp_->SetTimerPool(timer_);
  udp_->SetTimerPool(timer_);
}

// Builds from the bottom up: port, workers, TCP, UDP. A step that fails takes down what was built
// before it, so the state is still kDestroyed and Init can be called again.
uint32_t AsynManager::Init(int32_t workers) {
  LM_LOG(writeWarning, kLogManager, "AsynManager::Version 1.2.");
  if (state() != kDestroyed) {
    LM_LOG(writeError, kLogManager, "AsynManager 初始化失败，系统状态不是Distroy，当前状态是%d。", int(state()));
    return kErrNotDestroyed;
  }
  // hardware_concurrency may return 0 when the number is unknown, so at least one worker is asked
  // for. A request of 0 or less means one per hardware thread, and both routes end at kMaxWorkers.
  uint32_t count = workers > 0 ? uint32_t(workers) : std::max(1u, std::thread::hardware_concurrency());
  count = std::min(count, kMaxWorkers);
  if (!port_.Init(count)) {
    LM_LOG(writeError, kLogManager, "AsynManager 初始化失败，完成端口初始化失败。");
    return kErrPortInit;
  }
  if (!CreateComputeWorkers(count)) {
    // Some workers may already be running. Destroy sends them their exit messages, RemoveWorkers
    // joins them, and only then may Forget free the proactor they wait on.
    port_.Destroy();
    RemoveWorkers();
    port_.Forget();
    LM_LOG(writeError, kLogManager, "AsynManager 初始化失败，创建工作线程失败。");
    return kErrWorkers;
  }
  if (!tcp_->Init()) {
    port_.Destroy();
    RemoveWorkers();
    port_.Forget();
    LM_LOG(writeError, kLogManager, "AsynManager 初始化失败，TcpIOProcessor初始化失败。");
    return kErrTcpInit;
  }
  if (!udp_->Init()) {
    tcp_->Destroy();
    port_.Destroy();
    RemoveWorkers();
    port_.Forget();
    LM_LOG(writeError, kLogManager, "AsynManager 初始化失败，UDPIOProcessor初始化失败。");
    return kErrUdpInit;
  }
  // Set last, so a thread that reads this state finds the port, workers and transports ready.
  state_.store(kInitialised, std::memory_order_release);
  LM_LOG(writeMessage, kLogManager, "AsynManager 初始化成功!");
  return kOk;
}

// The lock is held until the whole set is listed, so a new worker that calls IsInternalThread
// waits until its own id is there. On false the workers already started stay in workers_ for Init
// to end.
bool AsynManager::CreateComputeWorkers(uint32_t count) {
  std::lock_guard<std::mutex> guard(workers_lock_);
  for (uint32_t lane = 0; lane < count; ++lane) {
    auto worker = std::make_unique<Worker>();
    worker->running = true;
    // Set before the thread starts; set afterwards, it could overwrite the false of a worker that
    // had already ended.
    worker->alive = true;
    // The thread keeps this pointer. The Worker lives on the heap, so its address holds when the
    // vector grows or is swapped.
    Worker* raw = worker.get();
    try {
      raw->thread = std::thread([this, raw, lane] {
        port_.WorkerLoop(lane, *this);
        raw->alive.store(false, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      LM_LOG(writeError, kLogManager, "AsynManager::CreateComputeWorkers() 工作线程Run()失败");
      return false;
    }
    raw->id = raw->thread.get_id();
    workers_.push_back(std::move(worker));
  }
  return true;
}

void AsynManager::RemoveWorkers() {
  // The port's exit messages end every worker; joining waits for them.
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> guard(workers_lock_);
    // Joining happens without the lock: a handler still running on a worker may call
    // IsInternalThread, which needs it, and the two would wait for each other. From here on that
    // call no longer recognises these workers.
    workers.swap(workers_);
  }
  for (auto& worker : workers) {
    worker->running = false;
    // A thread cannot join itself, so this must not be reached from a handler on a worker.
    if (worker->thread.joinable()) worker->thread.join();
  }
}

uint32_t AsynManager::Start() {
  if (state() == kRunning) return kOk;
  if (state() != kInitialised) return kErrBadState;
  if (timer_ == nullptr) return kErrNoMemory;
  timer_->Start();
  sessions_.Enable();
  tcp_->Start();
  // Comes after the timer, the map and TCP are up, because PostMsg and the address setters go by
  // this state.
  state_.store(kRunning, std::memory_order_release);
  LM_LOG(writeMessage, kLogManager, "AsynManager::Start() 成功");
  return kOk;
}

uint32_t AsynManager::Stop() {
  if (state() != kRunning) {
    LM_LOG(writeWarning, kLogManager, "AsynManager::Stop() 已经停止。");
    return kErrBadState;
  }
  // PostMsg and the address setters refuse from here on, while the parts below are shut down.
  state_.store(kStopping, std::memory_order_release);
  timer_->Stop();
  tcp_->Stop();
  udp_->Stop();
  // Ahead of DropAll, so an Insert that begins once the map is being emptied is refused.
  sessions_.Disable();
  sessions_.DropAll();
  // Records still in the port may hold references to sessions, so the stop lasts until the workers
  // have taken them off. The port stays open and the workers stay alive, which is why Start can
  // follow directly.
  port_.WaitIdle();
  state_.store(kInitialised, std::memory_order_release);
  LM_LOG(writeMessage, kLogManager, "AsynManager::Stop() 成功。");
  return kOk;
}

// Does nothing while the model is running; Stop has to come first.
void AsynManager::Destroy() {
  if (state() != kInitialised) return;
  state_.store(kDestroyed, std::memory_order_release);
  // The transports go before the port: each socket operation in flight keeps the count above 0,
  // and port_.Destroy waits until it has completed.
  tcp_->Destroy();
  udp_->Destroy();
  port_.Destroy();
  RemoveWorkers();
  port_.Forget();
  LM_LOG(writeMessage, kLogManager, "AsynManager::Destroy() 成功。");
}

// Runs no handler itself; delivery happens on a worker. Data and length must agree: null with
// length 5 and a pointer with length 0 are both refused, while null with 0 is a message without a
// body.
uint32_t AsynManager::PostMsg(uint32_t dst_sid, uint32_t msg_id, const void* data, uint32_t length, uint8_t shared) {
  if (state() != kRunning) return kErrNotRunning;
  if ((data == nullptr) != (length == 0)) {
    LM_LOG(writeError, kLogManager, "AsynManager::PostMsg() destSid = %u 输入参数msgData和dataLen不匹配。", dst_sid);
    return kErrDataMismatch;
  }
  GMEmbedSmartPtr<Session> session = sessions_.Find(dst_sid);
  if (!session) return kErrNoSession;
  auto* record = new (std::nothrow) MsgRecord;
  if (record == nullptr) return kErrNoMemory;
  record->head.msg_id = msg_id;
  record->head.dst_sid = dst_sid;
  // Shared data is not copied: the record keeps the caller's pointer, so the bytes must stay valid
  // until the message has been handled. The size limit below applies to copied bodies only.
  if (shared || data == nullptr) {
    record->body_kind = BodyKind::kBytes;
    record->bytes = static_cast<const uint8_t*>(data);
    record->length = length;
  } else {
    if (length > kMaxCopiedBody) {
      LM_LOG(writeError, kLogManager,
             "AsynManager::PostMsg() 给目标[destSid=%u] 投递的非共享数据过大，数据大小[%u]，系统允许的最大值[%u] ", dst_sid,
             length, kMaxCopiedBody);
      free_msg_record(record);
      return kErrTooLong;
    }
    MemStream* stream = MemStream::Create(length);
    if (stream == nullptr) {
      free_msg_record(record);
      return kErrNoMemory;
    }
    std::memcpy(stream->data(), data, length);
    stream->length = length;
    record->body_kind = BodyKind::kStream;
    record->stream = stream;
  }
  SessionEvent event;
  event.dst_sid = dst_sid;
  event.kind = EventKind::kMessage;
  event.payload = reinterpret_cast<uint64_t>(record);
  // The event carries the record as an integer, which OnRecvMsg and the release code cast back, so
  // whoever holds the event owns the record.
  event.time = plat::wall_clock_ms();
  const SessionAttr& attr = session->attributes();
  // Sessions with these two settings get their messages through their own event list; the port
  // then carries just a kNotify event to wake them.
  if (attr.threadMode == 0 && attr.msgArrivedModel == 1) {
    // Queued here, the message still reaches its handler with a local
    // sender, as one taken off the port does.
    ISender* sender = new (std::nothrow) LocalSender(session.get(), nullptr);
    // This reference goes into the list with the event. If the allocation failed, the message is
    // queued with a null sender.
    if (sender) sender->AddRef();
    session->PushEvent(event, sender);
    SessionEvent notify;
    notify.dst_sid = dst_sid;
    notify.kind = EventKind::kNotify;
    notify.time = event.time;
    // A refused notification leaves the message in the list, where the
    // session finds it with its next event.
    return port_.PostLocalEvent(notify, nullptr, session.get());
  }
  const uint32_t posted = port_.PostLocalEvent(event, nullptr, session.get());
  // The port takes the payload over only when it returns 0, so a refused record is freed here.
  if (posted != 0) free_msg_record(record);
  return posted;
}

// Takes over the event's payload and one sender reference. Without the event-list setting, the
// session handles the event right here on the calling thread.
void AsynManager::PostEventToSession(Session* session, const SessionEvent& event, ISender* sender) {
  const SessionAttr& attr = session->attributes();
  if (attr.threadMode == 0 && attr.msgArrivedModel == 1) {
    session->PushEvent(event, sender);
    SessionEvent notify;
    notify.dst_sid = session->GetSessionID();
    notify.kind = EventKind::kNotify;
    notify.time = plat::wall_clock_ms();
    // The result can be ignored: the event is already in the list, and the notification has no
    // payload to free.
    port_.PostLocalEvent(notify, nullptr, session);
    return;
  }
  session->OnEventArrived(event, sender);
}

void AsynManager::OnUdpCompletion(PerIO* record, bool ok) {
  SessionEvent event;
  ISender* sender = nullptr;
  // 0 is a finished send, 1 a received message. With any other value the record stays with UDPProc
  // and must not be touched here.
  const int32_t result = udp_->UDPProc(record, ok, &event, &sender);
  if (result == 0) {
    IOProcessor::DeliverSendResult(record->session.get(), sender, event);
    // Deleted after the delivery, because the session pointer passed above is held by the record.
    delete record;
  } else if (result == 1) {
    udp_->OnRecvMsg(sender, event);
    delete record;
  }
}

void AsynManager::OnTcpCompletion(PerIO* record, bool ok) {
  SessionEvent event;
  ISender* sender = nullptr;
  const int32_t result = tcp_->TCPProc(record, ok, &event, &sender);
  if (result == 0) {
    IOProcessor::DeliverSendResult(record->session.get(), sender, event);
    delete record;
  } else if (result == 1) {
    // The record goes along here, unlike with UDP, so it has to live until the call returns.
    tcp_->OnRecvMsgFrom(record, sender, event);
    delete record;
  }
}

void AsynManager::OnLocalEvent(LocalEventIO* record) {
  // Holds the record, and with it the references to both sessions, until OnEventArrived has
  // returned; the plain destination pointer depends on that.
  std::unique_ptr<LocalEventIO> owned(record);
  Session* destination = record->destination.get();
  if (destination == nullptr) {
    // Every post of this model names its destination; one without is dropped.
    release_event_payload(record->event);
    return;
  }
  ISender* sender = nullptr;
  // Only messages get a sender; a kNotify event arrives with null.
  if (record->event.kind == EventKind::kMessage) {
    sender = new (std::nothrow) LocalSender(destination, record->source.get());
    if (sender) sender->AddRef();
  }
  destination->OnEventArrived(record->event, sender);
}

bool AsynManager::InternalEventCallBack(const InternalEvent& event) {
  if (event.type > 1) return false;
  char ip[16] = {};
  in_addr address{};
  // Type 0 brings the IP in network order, type 1 in host order. For UDP 0x7F000001 goes through
  // htonl and prints as 127.0.0.1.
  address.s_addr = event.type == 0 ? event.ip : htonl(event.ip);
  inet_ntop(AF_INET, &address, ip, sizeof ip);
  // Held during the callback, so SetSubscriber returns only after a callback in progress has
  // ended, and the old subscriber is no longer in use then. A subscriber that calls SetSubscriber
  // from its callback would block on this lock.
  std::lock_guard<std::mutex> guard(subscriber_lock_);
  const char* what = event.type == 0 ? "TCP默认监听错误" : "UDP默认端口错误";
  if (subscriber_ == nullptr) {
    LM_LOG(writeWarning, kLogManager,
           "AsynManager::InternalEventCallBack() 接收到异步框架内部事件通知，用户未注册观察实例。事件类型:%s,IP=%s,Port=%u", what,
           ip, unsigned(event.port));
    return false;
  }
  try {
    if (event.type == 0)
      subscriber_->OnTCPDefaultPortInvalid(ip, event.port, event.code);
    else
      subscriber_->OnUDPDefaultPortInvalid(ip, event.port, event.code);
  } catch (...) {
    LM_LOG(writeError, kLogManager,
           "AsynManager::InternalEventCallBack() 接收到异步框架内部事件通知，用户逻辑Catch()。事件类型:%s,IP=%s,Port=%u", what, ip,
           unsigned(event.port));
    return false;
  }
  return true;
}

void AsynManager::SetSubscriber(SubScribeEventCallBack* subscriber) {
  std::lock_guard<std::mutex> guard(subscriber_lock_);
  subscriber_ = subscriber;
}

bool AsynManager::IsInternalThread(std::thread::id id) {
  std::lock_guard<std::mutex> guard(workers_lock_);
  return std::any_of(workers_.begin(), workers_.end(), [&](const auto& w) { return w->id == id; });
}

// Counts workers whose loop has not ended, while WorkerCount counts those listed, ended or not.
uint32_t AsynManager::RunningWorkerCount() {
  std::lock_guard<std::mutex> guard(workers_lock_);
  return uint32_t(std::count_if(workers_.begin(), workers_.end(),
                                [](const auto& w) { return w->alive.load(std::memory_order_acquire); }));
}

size_t AsynManager::WorkerCount() {
  std::lock_guard<std::mutex> guard(workers_lock_);
  return workers_.size();
}

// ---- The flat interface ----

uint32_t InitEvModel(int32_t workers) { return AsynManager::Instance().Init(workers); }
uint32_t StartEvModel() { return AsynManager::Instance().Start(); }
uint32_t StopEvModel() { return AsynManager::Instance().Stop(); }
void DestroyEvModel() { AsynManager::Instance().Destroy(); }

uint32_t SetDefaultLocalUdpAddr(const char* ip, int32_t port) {
  AsynManager& manager = AsynManager::Instance();
  if (manager.state() != AsynManager::kRunning) return kErrNotRunning;
  // Stays all zeros for a null ip, which means any address.
  in_addr address{};
  if (ip != nullptr && inet_pton(AF_INET, ip, &address) != 1) return kUdpSetDefaultFailed;
  // Checked before the cast to 16 bits, which would turn 65536 into 0.
  if (port < 0 || port > 0xFFFF) return kUdpSetDefaultFailed;
  return manager.udp().SetDefaultIPPort(ntohl(address.s_addr), uint16_t(port));
}

uint32_t SetDefaultLocalTcpAddr(const char* ip, int32_t port) {
  AsynManager& manager = AsynManager::Instance();
  if (manager.state() != AsynManager::kRunning) return kErrNotRunning;
  in_addr address{};
  if (ip != nullptr && inet_pton(AF_INET, ip, &address) != 1) return 53;
  if (port < 0 || port > 0xFFFF) return 53;
  return manager.tcp().AddDefaultLocalListenIPPort(address.s_addr, uint16_t(port));
}

bool AddIOMsgPreProcessor(IOMsgPreProcessor* preprocessor) {
  AsynManager& manager = AsynManager::Instance();
  const AsynManager::State state = manager.state();
  if (preprocessor == nullptr || (state != AsynManager::kInitialised && state != AsynManager::kRunning)) return false;
  // Each transport has its own list, so the preprocessor goes into both and sees UDP and TCP
  // messages alike. The result can be dropped, as AddPreProcessor fails only for null, which was
  // ruled out above.
  manager.udp().AddPreProcessor(preprocessor);
  return manager.tcp().AddPreProcessor(preprocessor);
}

void SetSubScribeEventCallBack(SubScribeEventCallBack* subscriber) { AsynManager::Instance().SetSubscriber(subscriber); }

uint32_t PostSessionMsg(uint32_t dst_sid, uint32_t msg_id, const void* data, uint32_t length, uint8_t shared) {
  return AsynManager::Instance().PostMsg(dst_sid, msg_id, data, length, shared);
}

}  // namespace legacymodel
