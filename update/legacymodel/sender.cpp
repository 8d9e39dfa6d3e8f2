/*
 * Lets a session answer the peer of a message through a counted sender object. The UDP and TCP
 * senders follow one path: AsynSendEx checks that the manager is running, obtains or renews a
 * socket item under the spin flag, takes its own counted pointer to that item, lets the flag go
 * and hands the message to the processor. After construction the item pointer and the local
 * address are shared between threads, so they are touched under the flag. A held item found closed
 * is dropped by one acquiring call and replaced by the next, which is why both send paths repeat
 * that call once.
 */
#include "update/legacymodel/sender.h"

#include <arpa/inet.h>

#include <thread>

#include "update/legacymodel/lm_log.h"

#include "update/legacymodel/manager.h"
#include "update/legacymodel/session.h"
#include "update/legacymodel/tcp_processor.h"
#include "update/legacymodel/udp_processor.h"

namespace legacymodel {

bool SpinFlag::lock() {
  uint32_t expected = 1;
  // A failed exchange overwrites expected with the word's current value, 0 while the flag is
  // taken. Without the reset to 1 the next try would match that 0, swap 0 for 0 and let a second
  // caller in.
  while (!word_.compare_exchange_weak(expected, 0, std::memory_order_acquire)) {
    expected = 1;
    if (!enabled_.load(std::memory_order_acquire)) return false;
    std::this_thread::yield();
  }
  return true;
}

LocalSender::LocalSender(Session* destination, Session* source) : destination_(destination), source_(source) {
  if (destination_) destination_->AddRef();
  if (source_) source_->AddRef();
}

LocalSender::~LocalSender() {
  if (destination_) destination_->Release();
  if (source_) source_->Release();
}

UDPSender::UDPSender(uint32_t local_ip, uint16_t local_port, const sockaddr_in& remote)
    : local_ip_(local_ip), local_port_(local_port), remote_(remote) {}

// The item must not be null, since its address is copied before the body runs. The reference added
// here belongs to the sender and goes in the destructor.
UDPSender::UDPSender(UdpSocketItem* item, const sockaddr_in& remote)
    : local_ip_(item->local_ip), local_port_(item->local_port), remote_(remote), item_(item) {
  item_->AddRef();
}

UDPSender::~UDPSender() {
  if (item_) item_->Release();
}

// If the flag cannot be taken, both outputs keep what the caller put in them.
void UDPSender::GetLocalAddr(uint32_t* ip, uint16_t* port) {
  if (!flag_.lock()) return;
  *ip = local_ip_;
  *port = local_port_;
  flag_.unlock();
}

void UDPSender::GetRemoteAddr(uint32_t* ip, uint16_t* port) {
  *ip = ntohl(remote_.sin_addr.s_addr);
  *port = ntohs(remote_.sin_port);
}

// A sender built from a remote address reports false until a send has given it an open item.
bool UDPSender::IsValid() {
  if (!flag_.lock()) return false;
  const bool open = item_ && item_->IsOpen();
  flag_.unlock();
  return open;
}

uint32_t UDPSender::AcquireSocketItem() {
  if (!flag_.lock()) return 29;
  uint32_t result = 30;
  if (item_ == nullptr) {
    UdpSocketItem* found = nullptr;
    if (AsynManager::Instance().udp().FindSocketIfNotThenCreateNewOne(local_ip_, local_port_, &found, false) < 0) {
      local_ip_ = 0;
      local_port_ = 0;
      result = 29;
    } else {
      item_ = found;  // the reference handed out is the sender's now
      local_ip_ = found->local_ip;
      local_port_ = found->local_port;
      result = 0;
    }
  } else if (!item_->IsOpen()) {
    // Clearing the address along with the item makes the next call ask for the default address,
    // not the one the closed socket had.
    item_->Release();
    item_ = nullptr;
    local_ip_ = 0;
    local_port_ = 0;
    result = 31;
  } else {
    local_ip_ = item_->local_ip;
    local_port_ = item_->local_port;
  }
  flag_.unlock();
  return result;
}

uint32_t UDPSender::AsynSendEx(PostMsgContext* message, Session* poster) {
  AsynManager& manager = AsynManager::Instance();
  if (manager.state() != AsynManager::kRunning) return 9;
  uint32_t acquired = AcquireSocketItem();
  // The first call dropped a closed item, so the second starts with none and looks one up. If
  // another thread's item has closed by then, 31 goes back to the caller.
  if (acquired == 31) acquired = AcquireSocketItem();
  if (acquired != 0 && acquired != 30) return acquired;
  if (!flag_.lock()) return 29;
  // The counted copy keeps the item alive through SendMsg even if another thread drops it from the
  // sender once the flag is free.
  GMEmbedSmartPtr<UdpSocketItem> item(item_);
  flag_.unlock();
  if (!item) return 29;
  return manager.udp().SendMsg(remote_, item.get(), message, poster);
}

TCPSender::TCPSender(uint32_t remote_ip, uint16_t remote_port, uint32_t local_ip, uint16_t local_port)
    : remote_ip_(remote_ip), local_ip_(local_ip), local_port_(local_port), remote_port_(remote_port) {}

TCPSender::TCPSender(TcpSocketItem* item)
    : remote_ip_(ntohl(item->remote_ip)),
      local_ip_(ntohl(item->local_ip)),
      local_port_(item->local_port),
      remote_port_(item->remote_port),
      item_(item),
      may_connect_(item->may_connect) {
  item_->AddRef();
}

TCPSender::~TCPSender() {
  if (item_) item_->Release();
}

void TCPSender::GetLocalAddr(uint32_t* ip, uint16_t* port) {
  if (!flag_.lock()) return;
  *ip = local_ip_;
  *port = local_port_;
  flag_.unlock();
}

// The remote pair is set at construction and not written afterwards, so it is read without the
// flag.
void TCPSender::GetRemoteAddr(uint32_t* ip, uint16_t* port) {
  *ip = remote_ip_;
  *port = remote_port_;
}

bool TCPSender::IsValid() {
  if (!flag_.lock()) return false;
  const bool open = item_ && item_->IsOpen();
  flag_.unlock();
  return open;
}

// The flag stays held through lookup and connect, so two threads sending through one sender cannot
// each start a connection.
uint32_t TCPSender::EstablishConnect(TCPIOProcessor& processor) {
  if (!flag_.lock()) return 19;
  uint32_t result = 0;
  if (item_ && item_->IsOpen()) {
    local_ip_ = ntohl(item_->local_ip);
    local_port_ = item_->local_port;
    result = 23;
  } else if (item_) {
    // The right to reconnect is copied before the item goes. With 0 here the caller's second
    // attempt ends in 22; otherwise it looks for a new item.
    may_connect_ = item_->may_connect;
    item_->Release();
    item_ = nullptr;
    LM_LOG(writeDebug, kLogSender, " TCPSender::EstablishConnect 中 Sender中包含的SocketItem 不可用");
    result = 20;
  } else if (!may_connect_) {
    local_ip_ = 0;
    local_port_ = 0;
    result = 22;
  } else {
    TcpSocketItem* found = nullptr;
    if (processor.FindTCPSocketItem(htonl(remote_ip_), remote_port_, htonl(local_ip_), local_port_, &found) != 0) {
      LM_LOG(writeError, kLogSender, " TCPSender::EstablishConnect 中 调用TCPProcessor的FindTCPSocketItem失败，传入参数为:\t\t\t\tm_uRemoteIP = %u,m_uRemotePort = %u m_uLocalIP = %u m_uLocalPort = %u。",
             remote_ip_, unsigned(remote_port_), local_ip_, unsigned(local_port_));
      result = 19;
    } else if (processor.AsynConn(found) != 0) {
      LM_LOG(writeError, kLogSender, " TCPSender::EstablishConnect 中调用TCPProcessor的AsynConn 失败。");
      // The lookup's reference is given back and item_ stays null, so a later send can try again.
      found->Release();
      result = 21;
    } else {
      may_connect_ = found->may_connect;
      item_ = found;
      local_ip_ = ntohl(found->local_ip);
      local_port_ = found->local_port;
    }
  }
  flag_.unlock();
  return result;
}

uint32_t TCPSender::AsynSendEx(PostMsgContext* message, Session* poster) {
  if (remote_ip_ == 0 || remote_port_ == 0) {
    LM_LOG(writeError, kLogSender, "TCPSender::AsynSendEx 中Sender 发送目的地的IP,Port非法,IP = %u Port = %u.", remote_ip_,
           unsigned(remote_port_));
    return 8;
  }
  AsynManager& manager = AsynManager::Instance();
  if (manager.state() != AsynManager::kRunning) {
    LM_LOG(writeError, kLogSender, " TCPSender::AsynSendEx 中 获取Manager失败。");
    return 9;
  }
  TCPIOProcessor& processor = manager.tcp();
  if (!processor.started()) {
    LM_LOG(writeError, kLogSender, " TCPSender::AsynSendEx 中 TCPIOProcessor 无法启用，原因为：%s。", "TCPProcessor当前状态为不可用");
    return 13;
  }
  uint32_t established = EstablishConnect(processor);
  if (established == 20) established = EstablishConnect(processor);
  // Both 0 and 23 leave an item to send on, 0 even while the connection is still being made.
  if (established != 0 && established != 23) return established;
  if (!flag_.lock()) return 19;
  GMEmbedSmartPtr<TcpSocketItem> item(item_);
  flag_.unlock();
  if (!item) return 19;
  return processor.PostUserData(item.get(), message, poster) < 0 ? 18 : 0;
}

}  // namespace legacymodel
