/*
 * Binds datagram sockets to a completion port and passes receive and send requests on to the two
 * operators. add_socket ties a socket to a record and enters the record's cpid in a table keyed by
 * local address; requests then name the cpid alone, and the table serves removal and listing. A
 * request goes to a post lane if one takes it, and otherwise straight to the operator on the
 * caller's thread. Each table bucket has its own lock.
 */
#include "evmodel/aio/udp_completion_port.h"

#include <algorithm>
#include <map>
#include <new>

#include "base/gmhelper/gm_exception.h"
#include "base/gmhelper/gm_socket_base.h"
#include "evmodel/aio/aio_log.h"
#include "evmodel/aio/sock_buf.h"

namespace aio {

namespace {

constexpr const char* kAddSocket = "aio::UdpCompletionPort::add_socket";

}  // namespace

UdpCompletionPort::UdpCompletionPort() = default;

UdpCompletionPort::~UdpCompletionPort() { stop(); }

bool UdpCompletionPort::start(const ThreadGroup* completion_groups, uint32_t completion_group_count,
                              const ThreadGroup* receive_groups, uint32_t receive_group_count,
                              const ThreadGroup* send_groups, uint32_t send_group_count) {
  // A second start leaves the running threads alone; the groups passed with it are not looked at.
  if (completion_port_) return true;
  if (!start_port_and_lanes(completion_port_, post_lanes_, completion_groups, completion_group_count, receive_groups,
                            receive_group_count, send_groups, send_group_count,
                            [this](void* item) { run_post_item(item); }))
    return false;
  // Without a port an operator cannot borrow a record and answers each request with a failure.
  read_op_.set_completion_port(completion_port_.get());
  write_op_.set_completion_port(completion_port_.get());
  return true;
}

void UdpCompletionPort::stop() {
  if (!completion_port_) return;
  // The order matters. The lanes end first, so they issue nothing more; the sockets close while
  // the workers still run, so pending requests can be answered; the port goes last, because
  // close_all_sockets needs it to unbind.
  post_lanes_.stop();
  close_all_sockets();
  completion_port_->stop();
  completion_port_.reset();
}

int UdpCompletionPort::add_socket(uint64_t& cpid, GMAddrEx& address, int receive_size, int send_size) {
  if (!completion_port_) return kUdpFailure;
  GMSocketBase socket;
  if (!socket.createUdp(address.is_ipv4 != 0)) {
    AIO_LOG(3, kAddSocket, "Fail to create a datagram socket. LastError:%d", GMSocketBase::lastError());
    return kUdpFailure;
  }
  if (!set_sock_buf(socket.socket(), true, receive_size)) AIO_LOG(3, kAddSocket, "fail to set recv buffer.");
  if (!set_sock_buf(socket.socket(), false, send_size)) AIO_LOG(3, kAddSocket, "fail to set send buffer.");
  GMSocketBase::disableConnReset(socket.socket());
  // Bound through a copy, so the caller's address stays untouched if a later step fails.
  GMAddrEx bound = address;
  try {
    socket.bind(bound);
  } catch (const GMSocketException& e) {
    AIO_LOG(3, kAddSocket, "%s", e.what());
    socket.close();
    return kUdpFailure;
  }
  GMEmbedSmartPtr<UdpPerHandle> record(new (std::nothrow) UdpPerHandle);
  if (!record) {
    socket.close();
    return kUdpFailure;
  }
  record->local = bound;
  // Up to here a failure closes the socket by hand. Once bound it is closed through its cpid with
  // unbind_close.
  if (!completion_port_->bind(socket.socket(), record.get())) {
    socket.close();
    return kUdpFailure;
  }
  bool entered = false;
  {
    // The bucket follows from the port, so the lookup must use the bound address: port 40000 gives
    // 40000 % 127 = 122, while a requested port 0 would give bucket 0 and never be found again.
    UdpSocketTable::Bucket& bucket = sockets_.bucket_of(bound);
    GMAutoLock guard(bucket.lock);
    // emplace does not replace an existing entry, so the socket that came first keeps the address.
    entered = bucket.map.emplace(bound, record->cpid).second;
  }
  if (!entered) {
    AIO_LOG(3, kAddSocket, "The address %s is bound already", bound.toText().c_str());
    completion_port_->unbind_close(record->cpid);
    return kUdpFailure;
  }
  address = bound;
  cpid = record->cpid;
  return kUdpSuccess;
}

int UdpCompletionPort::remove_socket(const GMAddrEx& address) {
  uint64_t cpid = 0;
  {
    UdpSocketTable::Bucket& bucket = sockets_.bucket_of(address);
    GMAutoLock guard(bucket.lock);
    auto found = bucket.map.find(address);
    if (found == bucket.map.end()) return kUdpFailure;
    cpid = found->second;
    // Erased under the lock, so of two threads removing the same address only one gets the cpid to
    // close.
    bucket.map.erase(found);
  }
  if (completion_port_) completion_port_->unbind_close(cpid);
  return kUdpSuccess;
}

void UdpCompletionPort::close_all_sockets() {
  for (size_t i = 0; i < UdpSocketTable::bucket_count(); ++i) {
    UdpSocketTable::Bucket& bucket = sockets_.bucket(i);
    GMAutoLock guard(bucket.lock);
    for (auto& [address, cpid] : bucket.map)
      if (completion_port_) completion_port_->unbind_close(cpid);
    bucket.map.clear();
  }
}

// The buckets are locked one after another, so the list is no snapshot: sockets added or removed
// meanwhile may or may not appear.
void UdpCompletionPort::get_socket_addrs(std::vector<GMAddrEx>& addresses) {
  for (size_t i = 0; i < UdpSocketTable::bucket_count(); ++i) {
    UdpSocketTable::Bucket& bucket = sockets_.bucket(i);
    GMAutoLock guard(bucket.lock);
    for (auto& [address, cpid] : bucket.map) addresses.push_back(address);
  }
}

void UdpCompletionPort::asyn_readv(UdpReadvNotifier* notifier, uint64_t cpid, GMBUF buf, uint64_t ctx1) {
  if (post_lanes_.post(PostKind::receive, cpid, &buf, 1, ctx1, 0, notifier)) return;
  read_op_.asyn_readv(notifier, cpid, &buf, 1, ctx1, 0);
}

void UdpCompletionPort::asyn_writev(UdpWritevNotifier* notifier, uint64_t cpid, const GMAddrEx& destination,
                                    const GMBUF* bufs, uint32_t count, uint64_t ctx1) {
  if (post_lanes_.post(PostKind::send, cpid, bufs, count, ctx1, 0, notifier, destination)) return;
  write_op_.asyn_writev(notifier, cpid, destination, bufs, count, ctx1, 0);
}

void UdpCompletionPort::run_post_item(void* raw) {
  // The kind decides which type the untyped notifier is cast back to, so it must match the one the
  // request was posted with. Receives are posted with exactly one buffer, hence the fixed 1. The
  // item belongs to this call and is deleted once the operator has its request.
  auto* item = static_cast<PostItem*>(raw);
  if (item->kind == PostKind::send)
    write_op_.asyn_writev(static_cast<UdpWritevNotifier*>(item->notifier), item->cpid, item->address, item->bufs,
                          item->count, item->ctx1, 0);
  else
    read_op_.asyn_readv(static_cast<UdpReadvNotifier*>(item->notifier), item->cpid, item->bufs, 1, item->ctx1, 0);
  delete item;
}

}  // namespace aio
