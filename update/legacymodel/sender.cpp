#include "update/legacymodel/sender.h"

#include <arpa/inet.h>

#include <thread>

#include "update/legacymodel/manager.h"
#include "update/legacymodel/session.h"
#include "update/legacymodel/udp_processor.h"

namespace legacymodel {

bool SpinFlag::lock() {
  uint32_t expected = 1;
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

UDPSender::UDPSender(UdpSocketItem* item, const sockaddr_in& remote)
    : local_ip_(item->local_ip), local_port_(item->local_port), remote_(remote), item_(item) {
  item_->AddRef();
}

UDPSender::~UDPSender() {
  if (item_) item_->Release();
}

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
  if (acquired == 31) acquired = AcquireSocketItem();
  if (acquired != 0 && acquired != 30) return acquired;
  if (!flag_.lock()) return 29;
  GMEmbedSmartPtr<UdpSocketItem> item(item_);
  flag_.unlock();
  if (!item) return 29;
  return manager.udp().SendMsg(remote_, item.get(), message, poster);
}

}  // namespace legacymodel
