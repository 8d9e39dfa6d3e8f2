// Senders: the peer of a message. Every message reaches its session with a
// sender, and the session answers through it. A LocalSender stands for the
// session that posted a local message (it has no send path); a UDPSender
// for a remote address and the UDP socket its datagrams use. Protocol
// numbers are this model's: 0 local, 1 UDP, 2 TCP.
//
// Senders are counted (AddRef/Release from any thread) and shared between
// threads; a UDPSender takes its socket item lazily under its spin flag.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "base/gmhelper/gm_embed_smart_ptr.h"

namespace legacymodel {

class Session;
class PostMsgContext;
struct UdpSocketItem;
struct TcpSocketItem;
class TCPIOProcessor;

// A word that is 1 when free, 0 when taken, beside an enabled byte. Taking
// it spins (yielding) while it is enabled; once disabled a take fails: it
// never lets a caller on without the flag.
class SpinFlag {
 public:
  bool lock();
  void unlock() { word_.store(1, std::memory_order_release); }
  void disable() { enabled_.store(false, std::memory_order_release); }

 private:
  std::atomic<uint32_t> word_{1};
  std::atomic<bool> enabled_{true};
};

// What ISender::GetProtocol() returns.
inline constexpr int kSenderLocal = 0;
inline constexpr int kSenderUdp = 1;
inline constexpr int kSenderTcp = 2;

class ISender {
 public:
  virtual uint32_t GetRemoteSid() = 0;
  virtual void GetLocalAddr(uint32_t* ip, uint16_t* port) = 0;
  virtual void GetRemoteAddr(uint32_t* ip, uint16_t* port) = 0;
  virtual void AddRef() = 0;
  virtual void Release() = 0;
  virtual int GetProtocol() = 0;
  virtual bool IsValid() = 0;

 protected:
  virtual ~ISender() = default;
};

class BaseSender : public ISender {
 public:
  void AddRef() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  std::atomic<uint32_t> refs_{0};
};

class LocalSender final : public BaseSender {
 public:
  LocalSender(Session* destination, Session* source);
  ~LocalSender() override;
  uint32_t GetRemoteSid() override { return 0xFFFFFFFF; }
  void GetLocalAddr(uint32_t*, uint16_t*) override {}
  void GetRemoteAddr(uint32_t*, uint16_t*) override {}
  int GetProtocol() override { return kSenderLocal; }
  bool IsValid() override { return destination_ != nullptr || source_ != nullptr; }

 private:
  Session* destination_;  // one reference each, may be null
  Session* source_;
};

class UDPSender final : public BaseSender {
 public:
  // To a remote address (a post): local 0:0 means the default address.
  UDPSender(uint32_t local_ip, uint16_t local_port, const sockaddr_in& remote);
  // From a socket item and a datagram's source (the receive path).
  UDPSender(UdpSocketItem* item, const sockaddr_in& remote);
  ~UDPSender() override;

  uint32_t GetRemoteSid() override { return 0xFFFFFFFF; }
  void GetLocalAddr(uint32_t* ip, uint16_t* port) override;
  void GetRemoteAddr(uint32_t* ip, uint16_t* port) override;
  int GetProtocol() override { return kSenderUdp; }
  bool IsValid() override;

  // 30 an open item is held; 0 one was found or made; 29 none could be;
  // 31 the held item was closed and has been dropped.
  uint32_t AcquireSocketItem();
  // Hands the message to the UDP processor: 0 or its codes; 9 no running
  // manager; 29 no socket.
  uint32_t AsynSendEx(PostMsgContext* message, Session* poster);

 private:
  SpinFlag flag_;
  uint32_t local_ip_;  // host order; guarded by flag_
  uint16_t local_port_;
  sockaddr_in remote_;
  UdpSocketItem* item_ = nullptr;  // one reference; guarded by flag_
};

class TCPSender final : public BaseSender {
 public:
  // To a remote address (a post; host-order IPs): may connect.
  TCPSender(uint32_t remote_ip, uint16_t remote_port, uint32_t local_ip, uint16_t local_port);
  // For a connection (the receive path): may connect only when this side
  // opened it.
  explicit TCPSender(TcpSocketItem* item);
  ~TCPSender() override;

  uint32_t GetRemoteSid() override { return 0; }
  void GetLocalAddr(uint32_t* ip, uint16_t* port) override;
  void GetRemoteAddr(uint32_t* ip, uint16_t* port) override;
  int GetProtocol() override { return kSenderTcp; }
  bool IsValid() override;

  // 0 connecting or connected through a new item; 23 already connected;
  // 20 the held item was closed and dropped; 22 no item and may not
  // connect; 19 no item could be found or made; 21 the connect failed.
  uint32_t EstablishConnect(TCPIOProcessor& processor);
  // 0 queued; 8 remote IP or port 0; 9 no running manager; 13 TCP not
  // started; 18 refused; or a code of EstablishConnect.
  uint32_t AsynSendEx(PostMsgContext* message, Session* poster);

 private:
  SpinFlag flag_;
  uint32_t remote_ip_;  // host order
  uint32_t local_ip_;   // host order; guarded by flag_
  uint16_t local_port_;
  uint16_t remote_port_;
  TcpSocketItem* item_ = nullptr;  // one reference; guarded by flag_
  uint8_t may_connect_ = 1;        // guarded by flag_
};

}  // namespace legacymodel
