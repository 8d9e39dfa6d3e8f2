// TCPIOProcessor: the TCP transport of the legacy message model, in the
// frame format of the message model (evmodel/msg_head.h: a 6-byte prefix
// {u16 1, u32 16 + body}, the 16-byte head, the body).
//
// Connections are kept by the peer's address (several per address, told
// apart by their local address); a send opens one on demand
// (FindTCPSocketItem, AsynConn). The default listen address accepts
// connections, five accepts outstanding. A connection writes one frame at
// a time: further messages wait in its send queue, each with an optional
// send time-out (15 lanes of the timer pool by length). Received frames
// are checked before anything is allocated for them (prefix version 1,
// length 16..2 MiB) and handed to their session; the next receive is
// posted after the previous message was handed on, so one connection's
// messages arrive in order. Peers on loopback must run as our user.
//
// Results of sends reach the posting session as send results (origin 0):
// 0 written, 1 connection lost after an I/O failure, 2 send failed or
// connection lost, 3 connect failed, 5 time-out, 7 too many bytes, 9 not
// startable. Each message reports at most once.
//
// Item states: 0 created, 1 connecting, 2 sending, 3 idle, 4 closed.
//
// Threads: posts from any thread; completions on the port's workers;
// time-outs on the timer pool's thread; the checker thread closes stalled
// sends (30 s) and idle connections (1800 s) every 300 s; the life cycle
// and the default address on the manager's thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/gmhelper/gm_interval.h"
#include "evmodel/quick_timer.h"
#include "update/legacymodel/completion_port.h"
#include "update/legacymodel/io_processor.h"
#include "update/legacymodel/records.h"

namespace legacymodel {

class AsynManager;

inline constexpr GMInterval kTcpCheckPeriod{"legacymodel.tcp_check_period", 300000};
inline constexpr GMInterval kTcpIdleLimit{"legacymodel.tcp_idle", 1800000};
inline constexpr GMInterval kTcpStallLimit{"legacymodel.tcp_send_stall", 30000};

inline constexpr size_t kMaxTcpFrame = 2048;
inline constexpr uint32_t kMaxTcpTimeOut = 300000;

// Send result codes of TCP.
inline constexpr uint16_t kTcpWritten = 0;
inline constexpr uint16_t kTcpLostAfterIo = 1;
inline constexpr uint16_t kTcpSendFailed = 2;
inline constexpr uint16_t kTcpConnectFailed = 3;
inline constexpr uint16_t kTcpTimedOut = 5;
inline constexpr uint16_t kTcpTooManyBytes = 7;
inline constexpr uint16_t kTcpNotStarted = 9;

struct TcpSocketItem {
  enum State : int32_t { kCreated = 0, kConnecting = 1, kSending = 2, kIdle = 3, kClosed = 4 };
  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  bool IsOpen() const;

  std::atomic<int32_t> refs{0};
  uint32_t sn = 0;
  std::shared_ptr<plat::IoHandle> handle;  // set at creation
  std::atomic<uint64_t> last_activity{0};  // wall ms
  std::mutex lock;
  int32_t state = kCreated;   // guarded by lock
  uint64_t send_start = 0;    // guarded by lock; wall ms, 0: no send running
  PerIO* in_flight = nullptr; // guarded by lock
  std::deque<std::pair<uint32_t, PerIO*>> queue;  // guarded by lock
  uint32_t remote_ip = 0;  // network order
  uint16_t remote_port = 0;
  uint32_t local_ip = 0;   // network order
  uint16_t local_port = 0;
  uint8_t may_connect = 1;
  bool listen = false;
  std::atomic<int32_t> accepts{0};  // listen items: accepts outstanding
  std::atomic<uint32_t> send_counter{0};
};

class TCPIOProcessor : public IOProcessor {
 public:
  TCPIOProcessor(CompletationPortControler& port, AsynManager& manager);
  ~TCPIOProcessor() override;

  // Starts the checker thread.
  bool Init();
  void Start() { started_.store(true, std::memory_order_release); }
  bool started() const { return started_.load(std::memory_order_acquire); }
  bool Stop();
  void Destroy();
  // Binds the 15 time-out lanes to the pool.
  void SetTimerPool(GMQuickTimer* pool);

  // 0 listening (or already the default), 8 IP or port 0, 53 failure.
  // IP in network order.
  uint32_t AddDefaultLocalListenIPPort(uint32_t ip, uint16_t port);
  // 0, 54 already listening, 55 socket/bind/listen, 56 no memory, 58 port
  // binding, 59 no accept could be posted.
  uint32_t AddListenPort(uint32_t ip, uint16_t port);
  // A live connection to the remote address (network-order IPs), or a new
  // unconnected one: 0 with *item (a reference); -1 remote IP or port 0,
  // -2 socket, -3 no memory, -4 port binding.
  int32_t FindTCPSocketItem(uint32_t remote_ip, uint16_t remote_port, uint32_t local_ip, uint16_t local_port,
                            TcpSocketItem** item);
  // Starts the connect of a new item: 0 (or nothing to do), -1 closed or failed.
  int32_t AsynConn(TcpSocketItem* item);
  // Sends or queues one message: 0, or -1..-7 (see the .cpp).
  int32_t PostUserData(TcpSocketItem* item, PostMsgContext* message, Session* poster);
  // A worker's completion: 0 a send result for DeliverSendResult, 1 a
  // received message for OnRecvMsgFrom, 2 nothing.
  int32_t TCPProc(PerIO* record, bool ok, SessionEvent* event, ISender** sender);
  // Hands a received message on and posts the connection's next receive.
  void OnRecvMsgFrom(PerIO* record, ISender* sender, const SessionEvent& event);

  bool DefaultListen(uint32_t* ip, uint16_t* port);
  size_t connection_count();
  size_t listen_count();
  // One pass of the checker (tests).
  void CheckSocketItems();

  struct TcpIOData;
  struct TimeoutContext;

 private:
  using Address = std::pair<uint32_t, uint16_t>;

  int CreateBoundSocket(uint32_t ip, uint16_t port, uint32_t* bound_ip, uint16_t* bound_port);
  TcpSocketItem* NewItem(int fd, bool listen);
  uint32_t PostAccept(TcpSocketItem* listen);
  uint32_t PostRecvHead(TcpSocketItem* item);
  TcpIOData* PrepareSendPerIO(PostMsgContext* message, Session* poster, TcpSocketItem* item);
  int32_t SendNext(TcpSocketItem* item);
  int32_t SetTCPSendTimeOutTimer(PostMsgContext* message, TcpSocketItem* item, uint32_t sequence, Session* poster);
  void OnTCPSendTimeOut(bool cleared, void* context);
  void ReportSendResult(uint16_t code, PostMsgContext* message, Session* poster);
  void RemoveSocketItem(TcpSocketItem* item, uint16_t reason);
  void CloseSocket(TcpSocketItem* item);
  void DropListen(TcpSocketItem* listen);
  void RaiseDefaultLost(uint32_t ip, uint16_t port);
  int32_t TCPIOSendProc(TcpIOData* record, bool ok, SessionEvent* event);
  void TCPIOConnectProc(TcpIOData* record, bool ok);
  void TCPIOAcceptProc(TcpIOData* record, bool ok);
  int32_t TCPIORecvProc(TcpIOData* record, bool ok, SessionEvent* event, ISender** sender);
  void MakeSendResult(PostMsgContext* message, uint16_t code, SessionEvent* event);
  void CheckerLoop();

  AsynManager& manager_;
  std::atomic<bool> started_{false};

  std::shared_mutex table_lock_;
  std::multimap<Address, TcpSocketItem*> items_;  // guarded by table_lock_; one reference each
  std::shared_mutex listen_lock_;
  std::map<Address, TcpSocketItem*> listens_;  // guarded by listen_lock_; one reference each
  std::shared_mutex default_lock_;
  uint32_t default_ip_ = 0;  // guarded by default_lock_
  uint16_t default_port_ = 0;
  std::mutex connect_locks_[200];

  std::mutex timer_lock_;
  GMQuickTimerQueue<TCPIOProcessor> lanes_[15];  // bound under timer_lock_

  std::mutex checker_lock_;
  std::condition_variable checker_wake_;
  bool checker_quit_ = false;  // guarded by checker_lock_
  std::thread checker_;
};

}  // namespace legacymodel
