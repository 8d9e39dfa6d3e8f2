// UDPIOProcess: the UDP transport of the legacy message model, in the
// datagram format of the message model (evmodel/datagram_header.h): one
// bound socket per local address, one datagram per message, plain or
// reliable (acknowledgement, resends at 200 ms x transmissions, give-up
// notice), duplicate filtering, and the default local address that
// senders without one of their own use.
//
// Every socket keeps exactly one receive outstanding. A received datagram
// is checked (version 1, total length equal to what arrived, check field
// 0, at most 2048 bytes, a loopback source of our own user); a reliable one
// is acknowledged and delivered once per (source, port, sn): its key is
// kept longer than any sender can resend, so a lost acknowledgement never
// delivers twice. Results of sends reach the posting session as send
// result events (origin 1; code 0 delivered, 1 send failed, 4 no
// acknowledgement, 6 no resend timer) when its report flags ask.
//
// Threads: posts from any thread; completions on the port's workers;
// resends on the timer pool's thread; SetDefaultIPPort, Stop and Destroy
// on the manager's life-cycle thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <tuple>

#include "base/gmhelper/log_rate_limit.h"
#include "base/gmhelper/gm_interval.h"
#include "evmodel/quick_timer.h"
#include "update/legacymodel/completion_port.h"
#include "update/legacymodel/io_processor.h"
#include "update/legacymodel/records.h"
#include "update/legacymodel/sender.h"

namespace legacymodel {

class AsynManager;

// Codes of the UDP transport.
inline constexpr uint32_t kUdpTooLarge = 14;
inline constexpr uint32_t kUdpSerialise = 16;
inline constexpr uint32_t kUdpNoMessage = 18;
inline constexpr uint32_t kUdpNoItem = 31;
inline constexpr uint32_t kUdpSetDefaultFailed = 33;
inline constexpr uint32_t kUdpNoRecord = 64;
inline constexpr uint32_t kUdpAckTableRefused = 70;
inline constexpr uint32_t kUdpDefaultExisted = 72;

// Send result codes.
inline constexpr uint16_t kResultDelivered = 0;
inline constexpr uint16_t kResultSendFailed = 1;
inline constexpr uint16_t kResultNoAck = 4;
inline constexpr uint16_t kResultNoTimer = 6;

inline constexpr size_t kMaxDatagram = 2048;
inline constexpr uint32_t kUnlimited = 0xFFFFFFFF;
inline constexpr uint32_t kMaxTransmissions = 6;  // the first and five resends

// The step of the resend waits (200, 400, 600, 800, 1000 ms).
inline constexpr GMInterval kResendStep{"legacymodel.udp_resend_step", 200};

// One bound UDP socket.
struct UdpSocketItem {
  void AddRef() { refs.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  bool IsOpen() const;

  std::atomic<int32_t> refs{0};
  uint32_t sn = 0;
  uint32_t local_ip = 0;  // host order
  uint16_t local_port = 0;
  std::atomic<uint32_t> last_use{0};  // seconds since 1970
  std::shared_ptr<plat::IoHandle> handle;  // set once at creation
  int fd = -1;  // for the admission check of loopback senders
};

// Hands out the next socket item sn (shared with TCP items; the first is 1).
uint32_t next_socket_item_sn();

class UDPIOProcess : public IOProcessor {
 public:
  UDPIOProcess(CompletationPortControler& port, AsynManager& manager);
  ~UDPIOProcess() override;

  bool Init();
  // Gives the resend timer its pool (manager construction).
  void SetTimerPool(GMQuickTimer* pool);
  // 0 created, 72 the address had a socket (it becomes the default), 33
  // failure.
  uint32_t SetDefaultIPPort(uint32_t ip, uint16_t port);
  // 1 found, 2 created, -1 failure. IP or port 0 take the default's.
  int32_t FindSocketIfNotThenCreateNewOne(uint32_t ip, uint16_t port, UdpSocketItem** item, bool allow_unset);
  // One message to `to` from `item`: 0 accepted, or a code above.
  uint32_t SendMsg(const sockaddr_in& to, UdpSocketItem* item, PostMsgContext* message, Session* poster);
  // A worker's completion: 0 deliver *event (a send result) to the
  // record's session, 1 a received message for OnRecvMsg with *sender, 2
  // nothing (the record was kept or freed).
  int32_t UDPProc(PerIO* record, bool ok, SessionEvent* event, ISender** sender);
  void PopAndCloseSocketFromTheTable(UdpSocketItem* item);
  void PopAndCloseAllSocketFromTheTable();
  void Stop();
  void Destroy();

  // The default address (host order) and whether one is set.
  bool DefaultAddress(uint32_t* ip, uint16_t* port);
  size_t socket_count();
  size_t pending_ack_count();
  size_t recv_key_count();
  // How long a received key is kept at least.
  static uint64_t KeyKeepMs();

  struct UDPIOData;

 private:
  struct AckEntry {
    PostMsgContext* message = nullptr;  // one reference
    Session* poster = nullptr;          // one reference or null
    sockaddr_in to{};                   // the destination, who alone acknowledges
  };
  using RecvKey = std::tuple<uint32_t, uint16_t, uint32_t>;

  UdpSocketItem* CreateANewUdpSocket(uint32_t ip, uint16_t port);
  uint32_t PostRecvPerIO(UdpSocketItem* item);
  uint32_t UnReliableSendMsg(const sockaddr_in& to, UdpSocketItem* item, PostMsgContext* message, Session* poster);
  uint32_t ReliableSendMsg(const sockaddr_in& to, UdpSocketItem* item, PostMsgContext* message, Session* poster);
  static void fill_send_record(UDPIOData* record, MemStream* stream, PostMsgContext* message, UdpSocketItem* item,
                               Session* poster, const sockaddr_in& to);
  uint32_t PostAckPerIO(UdpSocketItem* item, const sockaddr_in& to, uint32_t sn);
  int32_t RecvPerIOProc(UDPIOData* record, bool ok, SessionEvent* event, ISender** sender);
  int32_t SendFinish(UDPIOData* record, bool ok, SessionEvent* event);
  int SetTheReSendTimer(UDPIOData* record);
  void OnReSendTimeOut(bool cleared, void* record);
  // Takes the entry of sn out; with `from`, only when it went there.
  bool TakeAck(uint32_t sn, AckEntry* entry, const sockaddr_in* from = nullptr);
  bool HasAck(uint32_t sn);
  // Ends a taken entry: with `report`, *event is its send result (code) for
  // the worker to deliver (0); else the record is freed (2).
  int32_t EndAck(const AckEntry& entry, uint16_t code, bool report, UDPIOData* record, SessionEvent* event);
  bool InsertRecvKey(const RecvKey& key);
  void DefaultPortInvalidCallBack(UdpSocketItem* item);
  void MakeSendResult(PostMsgContext* message, uint16_t code, SessionEvent* event);

  AsynManager& manager_;
  std::atomic<bool> running_{false};

  std::shared_mutex table_lock_;
  std::map<std::pair<uint32_t, uint16_t>, UdpSocketItem*> items_;  // guarded by table_lock_; one reference each
  std::mutex create_lock_;  // serialises the making of sockets

  std::shared_mutex default_lock_;
  uint32_t default_ip_ = 0;  // guarded by default_lock_
  uint16_t default_port_ = 0;
  uint32_t default_sn_ = 0;

  std::mutex ack_lock_;
  std::map<uint32_t, AckEntry> acks_;  // guarded by ack_lock_

  std::mutex keys_lock_;
  std::set<RecvKey> keys_;                            // guarded by keys_lock_
  std::deque<std::pair<uint64_t, RecvKey>> key_ages_;  // guarded by keys_lock_

  std::atomic<uint32_t> sequence_;
  std::mutex timer_lock_;
  GMQuickTimerQueue<UDPIOProcess> resend_;  // guarded by timer_lock_ for set
  LogRateLimit bad_datagram_log_{5, 10000};  // short, cut or malformed datagrams
};

}  // namespace legacymodel
