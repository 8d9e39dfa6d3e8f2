// Session: the unit of application logic of the legacy message model, a
// counted object with a 32-bit id. Everything that happens to it arrives
// as an event (start, local and remote messages, timers, its time-out, a
// terminate request, the result of a remote send, a bare notification);
// OnEventArrived decides by the session's attributes whether the event is
// handled at once, queued in the session's own list, or left for the
// thread that already owns the session.
//
// Serial sessions (threadMode 0) run one handler at a time, in the order
// events entered their list; the thread that runs them changes from drain
// to drain. Parallel sessions (threadMode 1) may run handlers on several
// workers at once; only OnStart is always alone and first.
//
// Life: constructed (one reference, the model's) → Start → started →
// Terminate (OnTerminate runs once, under the session lock; the session
// leaves the manager's table and the model's reference goes) → destroyed
// with the last reference. Handlers run on the completion port's workers
// (or on the caller of Start when that is a worker).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "update/legacymodel/records.h"

namespace legacymodel {

class ISender;

// Terminate codes.
inline constexpr int32_t kTerminateStartFailed = 6000;
inline constexpr int32_t kTerminateEvent = 6001;
inline constexpr int32_t kTerminateTimeOut = 6002;
inline constexpr int32_t kTerminateBadThreadMode = 6003;
inline constexpr int32_t kTerminateNotRunning = 6005;

inline constexpr uint32_t kNoTimeOut = 0xFFFFFFFF;

struct SessionAttr {
  uint32_t threadMode = 0;      // 0 serial, 1 parallel
  int32_t isResident = 1;       // id from the resident counter
  int32_t msgArrivedModel = 1;  // 1: a serial session's messages and timers are queued by their producer
  uint8_t isFindable = 1;       // entered into the manager's table
};

// The remote posting operations (remote_post.cpp).
class PostMsgBaseSession {
 public:
  virtual Session* GetSession() = 0;

  // To the address record: TCP (protocol 2) to its second pair, UDP (any
  // other) to its first.
  // 0 accepted; 9 no manager, 12 not running, 14 too long, 25 no memory,
  // 27 bad address record, 11 a local-only id (3000 and above), or the
  // transport's codes.
  uint32_t PostRemoteMsg(const AddressRecord& address, uint32_t dst_sid, uint32_t msg_id, const void* data,
                         uint32_t length, uint8_t reliable, int32_t timeout_ms, int32_t report_flags,
                         int32_t protocol, ContextObject* context, uint32_t local_ip, uint16_t local_port);
  // Through a sender a message arrived with: 10 no sender, 11 not a UDP
  // sender, else as above.
  uint32_t PostRemoteMsgBySender(ISender* sender, uint32_t dst_sid, uint32_t msg_id, const void* data,
                                 uint32_t length, uint8_t reliable, int32_t timeout_ms, int32_t report_flags,
                                 ContextObject* context);

 protected:
  virtual ~PostMsgBaseSession() = default;
};

class Session : public PostMsgBaseSession {
 public:
  explicit Session(const SessionAttr& attr = SessionAttr());

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  Session* GetSession() override { return this; }
  uint32_t GetSessionID() const { return id_; }
  const SessionAttr& attributes() const { return attr_; }

  // Starts the session: 0, or -1 (a second start changes nothing; any other
  // failure terminates the session first). `timeout_ms` other than
  // kNoTimeOut sets the session time-out (findable sessions only).
  // `always_post` 0 lets a worker run OnStart at once.
  virtual int32_t Start(uint32_t timeout_ms, uint8_t always_post);
  // Terminates once: OnTerminate(code), out of the manager's table, the
  // model's reference released.
  void Terminate(int32_t code);

  // A timer of this session: OnTimer(cleared, id & 0xFFFF, context) after
  // `delay_ms`, or with cleared set when the manager stops. False (nothing
  // will be called) when it cannot be registered.
  bool SetTimer(uint32_t timer_id, uint32_t delay_ms, ContextObject* context);
  bool SetTimeoutTimer(uint32_t delay_ms);

  // 0 handled or queued, -1 refused (terminated). Takes the event's payload
  // and one reference of `sender` over.
  int32_t OnEventArrived(const SessionEvent& event, ISender* sender);
  // Appends the event (payload and a sender reference taken over).
  void PushEvent(const SessionEvent& event, ISender* sender);

  bool terminated() const { return terminated_.load(std::memory_order_acquire); }
  // Events waiting in the list (tests).
  uint64_t queued_events();

  // The timer pool's callback.
  void TransmitTimerEvent(bool cleared, void* info);

 protected:
  ~Session() override;

  virtual int32_t OnStart() { return 0; }
  virtual void OnTerminate(int32_t) {}
  virtual void OnSessionTimeOut(bool, int32_t) { Terminate(kTerminateTimeOut); }
  virtual int32_t OnPostRemoteMsg(int16_t /*origin*/, int16_t /*code*/, uint32_t /*msg_id*/,
                                  const uint8_t* /*data*/, uint32_t /*length*/, uint32_t /*dst_sid*/,
                                  uint8_t /*through_sender*/, const AddressRecord* /*address*/,
                                  ISender* /*sender*/, ContextObject* /*context*/, uint32_t /*local_ip*/,
                                  uint16_t /*local_port*/, uint8_t /*reliable*/) {
    return 0;
  }
  virtual int32_t OnMsg(uint32_t /*msg_id*/, const uint8_t* /*data*/, uint32_t /*length*/, uint32_t /*src_sid*/,
                        ISender* /*sender*/) {
    return 0;
  }
  virtual int32_t OnTimer(bool /*cleared*/, uint16_t /*timer_id*/, ContextObject* /*context*/) { return 0; }

 private:
  struct EventNode;
  bool set_timer(uint32_t timer_id, uint32_t delay_ms, ContextObject* context, uint8_t timeout_flag,
                 const char* function);
  void append_locked(const SessionEvent& event, ISender* sender);  // session lock held
  bool pop_locked(SessionEvent* event, ISender** sender);          // session lock held
  int32_t dispatch(const SessionEvent& event, ISender* sender);    // takes both over
  int32_t parallel_execute(const SessionEvent& event, ISender* sender, bool just_started);
  int32_t serial_execute(const SessionEvent& event, ISender* sender, bool consumed);

  std::atomic<int32_t> refs_{0};
  const SessionAttr attr_;
  std::mutex lock_;
  uint64_t count_ = 0;              // guarded by lock_
  EventNode* first_ = nullptr;      // guarded by lock_
  EventNode* last_ = nullptr;       // guarded by lock_
  std::thread::id executing_;       // guarded by lock_; default: none
  std::atomic<bool> terminated_{false};  // written under lock_
  uint32_t id_ = 0;
  bool start_event_done_ = false;   // guarded by lock_
  bool start_called_ = false;       // guarded by lock_
};

namespace testing {
// Sets the next resident session id (tests of the wrap-around).
void set_resident_counter(uint32_t value);
}  // namespace testing

}  // namespace legacymodel
