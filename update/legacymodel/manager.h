// AsynManager: the one process-wide object of the legacy message model. It
// owns the table of findable sessions, the UDP processor, the completion
// port with its workers, the timer pool with the two session timer
// handles, and the subscriber told when a default local address is lost;
// it drives their life through four states and delivers local messages to
// sessions (PostMsg).
//
// States: 0 destroyed → Init → 1 initialised → Start → 2 running → Stop
// (3 stopping) → 1 → Destroy → 0; Init may follow Destroy again. The life
// cycle calls come from one thread and are not to be raced against each
// other; PostMsg and the flat functions may be called from any thread.
// Session handlers never run on the caller of PostMsg: every event goes
// through the completion port to a worker.
//
// The manager is made on first use and never deleted.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "evmodel/quick_timer.h"
#include "update/legacymodel/completion_port.h"
#include "update/legacymodel/io_processor.h"
#include "update/legacymodel/records.h"
#include "update/legacymodel/session.h"

namespace legacymodel {

class UDPIOProcess;
class TCPIOProcessor;

// Result codes of the manager.
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kErrNotDestroyed = 1;
inline constexpr uint32_t kErrPortInit = 2;
inline constexpr uint32_t kErrWorkers = 3;
inline constexpr uint32_t kErrTcpInit = 4;
inline constexpr uint32_t kErrUdpInit = 5;
inline constexpr uint32_t kErrBadState = 6;
inline constexpr uint32_t kErrNotRunning = 12;
inline constexpr uint32_t kErrTooLong = 14;
inline constexpr uint32_t kErrNoSession = 24;
inline constexpr uint32_t kErrNoMemory = 25;
inline constexpr uint32_t kErrDataMismatch = 40;

inline constexpr uint32_t kMaxCopiedBody = 2048;
inline constexpr uint32_t kMaxWorkers = 500;

// Told when a default local address is lost. Runs on the thread of the
// transport that lost it.
class SubScribeEventCallBack {
 public:
  virtual void OnTCPDefaultPortInvalid(const char* ip, uint32_t port, uint32_t code) = 0;
  virtual void OnUDPDefaultPortInvalid(const char* ip, uint32_t port, uint32_t code) = 0;

 protected:
  virtual ~SubScribeEventCallBack() = default;
};

// What a transport reports when it loses a default address.
struct InternalEvent {
  uint32_t type = 0;  // 0 TCP default listen address, 1 UDP default address
  uint32_t code = 0;  // 49 from TCP, 32 from UDP
  uint32_t ip = 0;    // TCP: network order; UDP: host order
  uint16_t port = 0;
};

// Findable sessions by id: 100 buckets, each with its own reader-writer
// lock. Insertion is refused while the map is disabled.
class SessionMap {
 public:
  static constexpr uint32_t kBuckets = 100;

  GMEmbedSmartPtr<Session> Find(uint32_t id);
  // False while disabled; an entry of the same id is replaced.
  bool Insert(Session* session);
  // Removes the entry of `id` when it is `expected` (or any when null); the
  // removed reference (the caller releases it) or null.
  Session* Remove(uint32_t id, Session* expected = nullptr);
  void Enable();
  void Disable();
  // Empties every bucket, releasing the table's references (the sessions
  // are not terminated).
  void DropAll();
  size_t size();

 private:
  struct Bucket {
    std::shared_mutex lock;
    std::map<uint32_t, Session*> sessions;  // guarded by lock; one reference each
  };
  Bucket buckets_[kBuckets];
  std::mutex enabled_lock_;
  bool enabled_ = false;  // guarded by enabled_lock_
};

class AsynManager final : public PortDispatcher {
 public:
  enum State : int32_t { kDestroyed = 0, kInitialised = 1, kRunning = 2, kStopping = 3 };

  static AsynManager& Instance();

  // Worker count 0: one per processor; at most 500.
  uint32_t Init(int32_t workers);
  uint32_t Start();
  uint32_t Stop();
  void Destroy();
  // A local message to session `dst_sid` (see the codes above). `shared`
  // or null data: the session reads the caller's bytes, which must stay
  // valid until it has handled them; otherwise up to 2048 bytes are copied.
  uint32_t PostMsg(uint32_t dst_sid, uint32_t msg_id, const void* data, uint32_t length, uint8_t shared);

  // A transport lost a default address: the subscriber is told. False
  // without a subscriber, for an unknown type, or when it threw.
  bool InternalEventCallBack(const InternalEvent& event);
  void SetSubscriber(SubScribeEventCallBack* subscriber);

  bool IsInternalThread(std::thread::id id);
  uint32_t RunningWorkerCount();
  size_t WorkerCount();

  State state() const { return state_.load(std::memory_order_acquire); }
  CompletationPortControler& port() { return port_; }
  UDPIOProcess& udp() { return *udp_; }
  TCPIOProcessor& tcp() { return *tcp_; }
  SessionMap& session_map() { return sessions_; }
  GMQuickTimer* timer_pool() { return timer_; }
  GMQuickTimerQueue<Session>& SessionTimer(uint32_t session_id) { return session_timers_[session_id & 1]; }

  // Hands an event to a session on a worker: a serial, ordered session gets
  // it in its list and a notification through the port; any other session
  // handles it here. Takes the payload and one sender reference over.
  void PostEventToSession(Session* session, const SessionEvent& event, ISender* sender);

  void OnUdpCompletion(PerIO* record, bool ok) override;
  void OnTcpCompletion(PerIO* record, bool ok) override;
  void OnLocalEvent(LocalEventIO* record) override;

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> alive{false};
    std::thread::id id;
  };

  AsynManager();
  ~AsynManager() = delete;
  bool CreateComputeWorkers(uint32_t count);
  void RemoveWorkers();

  SessionMap sessions_;
  std::unique_ptr<TCPIOProcessor> tcp_;
  std::unique_ptr<UDPIOProcess> udp_;
  std::mutex subscriber_lock_;
  SubScribeEventCallBack* subscriber_ = nullptr;  // guarded by subscriber_lock_; not owned
  std::atomic<State> state_{kDestroyed};
  GMQuickTimer* timer_ = nullptr;  // one reference, kept for the process
  GMQuickTimerQueue<Session> session_timers_[2];
  CompletationPortControler port_;
  std::mutex workers_lock_;
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by workers_lock_ (changed by the life-cycle thread)
};

}  // namespace legacymodel
