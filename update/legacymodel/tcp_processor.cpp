/*
 * Carries message frames over TCP between sessions: it keeps tables of connections and listens,
 * sends one frame at a time per connection and turns received frames into session events.
 * FindTCPSocketItem supplies a connection, AsynConn starts its connect, and PostUserData sends a
 * message or queues it. I/O is asynchronous: completions come in through TCPProc, which leads to
 * the next step, such as SendNext, another read or another accept. Items and I/O records are
 * reference counted, and a record keeps its item and message alive until the completion is
 * handled. A checker thread started by Init closes stalled connections and removes idle ones.
 */
#include "update/legacymodel/tcp_processor.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "evmodel/msg_head.h"
#include "evmodel/wire_le.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/tcp_peer.h"
#include "update/legacymodel/inet_address.h"
#include "update/legacymodel/lm_log.h"
#include "update/legacymodel/manager.h"
#include "update/legacymodel/sender.h"
#include "update/legacymodel/session.h"
#include "update/legacymodel/udp_processor.h"

namespace legacymodel {

namespace {

// Limit for one received message, head and body together: 2 MiB, or 2,097,152 bytes. The receive
// path takes the head size off it to get the largest body it accepts.
constexpr uint32_t kMaxReceived = 0x200000;
// Accepts posted on a new listen. TCPIOAcceptProc replaces the one that completed, so the number
// holds for as long as posting succeeds.
constexpr int kAcceptsPerListen = 5;

uint64_t now_ms() { return plat::wall_clock_ms(); }

// Time from `since` to `now`, 0 when `since` is later: another thread may
// stamp a connection after the checker read the clock, and the wall clock
// may step back; neither makes a connection look idle or stalled for ages.
uint64_t elapsed_ms(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

// The lane of a time-out: 200 ms steps below 1 s, 1 s steps below 10 s,
// the last lane beyond.
unsigned lane_of(uint32_t t) {
  // Gives lanes 0 to 4 here, 5 to 13 on the next line and 14 for the rest, so lanes_ needs 15
  // entries. For example, 450 ms goes to lane 2, 1000 ms to lane 5, 9999 ms to lane 13 and 10000
  // ms to lane 14.
  if (t < 1000) return t / 200;
  if (t / 1000 < 10) return t / 1000 + 4;
  return 14;
}

}  // namespace

// State of one asynchronous operation. It owns a reference to its buffer, message and item, so a
// failing path only has to delete the record to undo them, and an accepted socket that nobody took
// over is closed with it. Once the port has accepted a record, whoever handles the completion must
// delete it or pass it on.
struct TCPIOProcessor::TcpIOData : PerIO {
  TcpIOData() : PerIO(kTcp) {}
  ~TcpIOData() override {
    if (buffer) buffer->Release();
    if (message) message->Release();
    if (item) item->Release();
    if (accepted >= 0) plat::close_socket(accepted);
  }
  MemStream* buffer = nullptr;        // one reference
  PostMsgContext* message = nullptr;  // sends; one reference
  TcpSocketItem* item = nullptr;      // one reference
  uint32_t sequence = 0;
};

// What an armed send time-out needs when it fires. The smart pointers let go by themselves, but
// the reference in message must be released by hand.
struct TCPIOProcessor::TimeoutContext {
  GMEmbedSmartPtr<TcpSocketItem> item;
  PostMsgContext* message = nullptr;  // one reference
  uint32_t sequence = 0;
  GMEmbedSmartPtr<Session> poster;
};

// The acquire-release decrement lets the thread that frees the item see what other threads wrote
// before their own release. A queued record holds a reference to its item, so the queue must have
// been emptied, by sending, RemoveSocketItem or Stop, before the count can reach zero.
void TcpSocketItem::Release() {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  for (auto& entry : queue) delete entry.second;
  delete this;
}

bool TcpSocketItem::IsOpen() const { return handle && plat::Proactor::is_open(*handle); }

TCPIOProcessor::TCPIOProcessor(CompletationPortControler& port, AsynManager& manager)
    : IOProcessor(port), manager_(manager) {}

// Stop closes the sockets and empties the tables; Destroy then joins the checker thread, which
// must be over before the members it uses are destroyed.
TCPIOProcessor::~TCPIOProcessor() {
  Stop();
  Destroy();
}

bool TCPIOProcessor::Init() {
  std::lock_guard<std::mutex> guard(checker_lock_);
  if (checker_.joinable()) return true;
  checker_quit_ = false;
  try {
    // The new thread first needs checker_lock_, which is held here, so it enters its loop after
    // checker_ and checker_quit_ are set.
    checker_ = std::thread([this] { CheckerLoop(); });
  } catch (const std::system_error&) {
    LM_LOG(writeError, kLogTcp, "TCPIOProcessor::Init SocketItem检测线程无法 启动。");
    return false;
  }
  LM_LOG(writeMessage, kLogTcp, "TCPIOProcessor::Init 完成初始化。");
  return true;
}

void TCPIOProcessor::SetTimerPool(GMQuickTimer* pool) {
  // Arming a time-out takes the same lock, so the lanes cannot change pools in the middle of a
  // SetTimer call.
  std::lock_guard<std::mutex> guard(timer_lock_);
  for (auto& lane : lanes_) lane.set(pool);
}

void TCPIOProcessor::CheckerLoop() {
  std::unique_lock<std::mutex> guard(checker_lock_);
  while (!checker_quit_) {
    // The lock is dropped during the pass so that Destroy can set checker_quit_ without waiting
    // for the whole table to be checked.
    guard.unlock();
    CheckSocketItems();
    guard.lock();
    // The predicate ends the wait at once on a quit and also catches a quit that was set while the
    // pass was running.
    checker_wake_.wait_for(guard, std::chrono::milliseconds(kTcpCheckPeriod.ms()), [&] { return checker_quit_; });
  }
}

void TCPIOProcessor::CheckSocketItems() {
  const uint64_t now = now_ms();
  // Idle items are collected with a reference each and removed after the loop, because
  // RemoveSocketItem takes table_lock_ exclusively and would deadlock under the shared lock held
  // here.
  std::vector<GMEmbedSmartPtr<TcpSocketItem>> idle;
  {
    std::shared_lock<std::shared_mutex> guard(table_lock_);
    for (auto& entry : items_) {
      TcpSocketItem* item = entry.second;
      bool stalled = false, sending = false;
      {
        std::lock_guard<std::mutex> item_guard(item->lock);
        // TCPIOSendProc clears send_start but leaves the state at kSending until SendNext runs. In
        // that gap there is no send to time, so the item is judged by its last activity instead.
        sending = item->state == TcpSocketItem::kSending && item->send_start != 0;
        stalled = sending && elapsed_ms(now, item->send_start) >= kTcpStallLimit.ms();
      }
      if (sending) {
        // The send then completes with an error and its completion removes
        // the connection.
        if (stalled) CloseSocket(item);
        continue;
      }
      // Covers items that are not sending, including ones still connecting, since NewItem and
      // AsynConn stamp last_activity as well.
      if (elapsed_ms(now, item->last_activity.load(std::memory_order_relaxed)) >= kTcpIdleLimit.ms())
        idle.emplace_back(item);
    }
  }
  for (auto& item : idle) RemoveSocketItem(item.get(), kTcpSendFailed);
}

// Closes the socket but leaves the item and the tables alone. Operations still pending then
// complete with an error, and their completions do the clean-up.
void TCPIOProcessor::CloseSocket(TcpSocketItem* item) {
  if (item->handle) port_.Close(*item->handle);
}

// Returns a bound descriptor that the caller must close, or a negative code telling which step
// failed. The address comes back in network byte order and the port in host order.
int TCPIOProcessor::CreateBoundSocket(uint32_t ip, uint16_t port, uint32_t* bound_ip, uint16_t* bound_port) {
  plat::Error error;
  const int fd = plat::open_socket(AF_INET, SOCK_STREAM, error);
  if (fd < 0) return -1;
  // Address reuse affects the bind, so it has to be set before it.
  if (plat::set_reuse_address(fd, true)) {
    plat::close_socket(fd);
    return -4;
  }
  if (plat::bind_socket(fd, to_socket_address(make_address(ip, port)))) {
    plat::close_socket(fd);
    return -2;
  }
  // The address is read back because a port of 0 lets the system choose one, and the item must
  // record the real value.
  plat::SocketAddress bound;
  if (plat::local_address(fd, bound)) {
    plat::close_socket(fd);
    return -3;
  }
  const sockaddr_in in = from_socket_address(bound);
  *bound_ip = in.sin_addr.s_addr;
  *bound_port = ntohs(in.sin_port);
  return fd;
}

// Wraps a descriptor in an item bound to the port and returns it with one reference for the
// caller. On nullptr the descriptor still belongs to the caller, who has to close it.
TcpSocketItem* TCPIOProcessor::NewItem(int fd, bool listen) {
  auto* item = new (std::nothrow) TcpSocketItem;
  if (item == nullptr) return nullptr;
  item->AddRef();
  item->sn = next_socket_item_sn();
  item->listen = listen;
  item->handle = port_.Bind(fd, item->sn);
  if (!item->handle) {
    item->Release();
    return nullptr;
  }
  if (!listen) {
    // Larger buffers and no delay for small frames. Failures are ignored, since the connection
    // also works with the system's settings.
    plat::Proactor::with_socket(*item->handle, [](int s) {
      plat::set_buffer_size(s, plat::SocketBuffer::send, 0x100000);
      plat::set_buffer_size(s, plat::SocketBuffer::receive, 0x100000);
      return plat::set_no_delay(s, true);
    });
  }
  item->last_activity = now_ms();
  return item;
}

// Returns 0 with a referenced item in out, either an open connection to the remote address or a
// new one in state kCreated, which still needs AsynConn. Local values of 0 mean that any will do.
int32_t TCPIOProcessor::FindTCPSocketItem(uint32_t remote_ip, uint16_t remote_port, uint32_t local_ip,
                                          uint16_t local_port, TcpSocketItem** out) {
  if (remote_ip == 0 || remote_port == 0) {
    LM_LOG(writeError, kLogTcp,
           "TCPIOProcessor::FindTCPSocketItem 传入的remoteIP，remotePort非法\t\t\t\t\t\tremoteIP = %u\t\t\t\t\t\tremotePort = %u。",
           remote_ip, unsigned(remote_port));
    return -1;
  }
  // Held until the function returns, so two threads that want the same remote address cannot both
  // miss in the table and open a connection each. Addresses share 200 locks, so unrelated ones may
  // now and then wait for each other.
  std::lock_guard<std::mutex> connecting(connect_locks_[((uint64_t(remote_port) << 32) | remote_ip) % 200]);
  {
    std::shared_lock<std::shared_mutex> guard(table_lock_);
    TcpSocketItem* chosen = nullptr;
    size_t fewest = SIZE_MAX;
    auto range = items_.equal_range({remote_ip, remote_port});
    for (auto it = range.first; it != range.second; ++it) {
      TcpSocketItem* item = it->second;
      if (!item->IsOpen()) continue;
      // An exact local match wins at once, even over a partial match found earlier.
      if (item->local_ip == local_ip && item->local_port == local_port) {
        chosen = item;
        break;
      }
      // With a local address or port given, the first item that fits the given part is kept.
      // Asking for address A and port 0 takes the first open item bound to A, whatever its port.
      if (local_ip != 0 || local_port != 0) {
        if ((local_ip == 0 || item->local_ip == local_ip) && (local_port == 0 || item->local_port == local_port) &&
            chosen == nullptr)
          chosen = item;
        continue;
      }
      std::lock_guard<std::mutex> item_guard(item->lock);
      // With no local wish the shortest queue wins: for queues of 3, 0 and 2 the second item is
      // taken. The frame in flight is not in the queue and does not count.
      if (item->queue.size() < fewest) {
        fewest = item->queue.size();
        chosen = item;
      }
    }
    if (chosen) {
      // The reference is taken under table_lock_; otherwise RemoveSocketItem could drop the
      // table's reference and free the item in between.
      chosen->AddRef();
      *out = chosen;
      return 0;
    }
  }
  uint32_t bound_ip = 0;
  uint16_t bound_port = 0;
  const int fd = CreateBoundSocket(local_ip, local_port, &bound_ip, &bound_port);
  if (fd < 0) {
    LM_LOG(writeError, kLogTcp, "TCPIOProcessor::FindTCPSocketItem CreateSocket 错误[ret=%d lasterror=%d]，传入参数为：localIP = %u localPort = %u",
           fd, errno, local_ip, unsigned(local_port));
    return -2;
  }
  TcpSocketItem* item = NewItem(fd, false);
  if (item == nullptr) {
    plat::close_socket(fd);
    LM_LOG(writeError, kLogTcp, "TCPIOProcessor::FindTCPSocketItem 与完成端口绑定失败。");
    return -4;
  }
  // The fields are filled in before the item enters the table, where other threads can find it.
  item->state = TcpSocketItem::kCreated;
  item->remote_ip = remote_ip;
  item->remote_port = remote_port;
  item->local_ip = bound_ip;
  item->local_port = bound_port;
  {
    std::unique_lock<std::shared_mutex> guard(table_lock_);
    items_.emplace(Address{remote_ip, remote_port}, item);
    // This is the table's reference; the one from NewItem goes to the caller through out.
    item->AddRef();
  }
  *out = item;
  return 0;
}

// Starts the connect once: the first caller moves the item from kCreated to kConnecting, and later
// callers get 0 without doing anything. Messages may be queued before the connect is done, and
// TCPIOConnectProc starts them. On failure the item is removed and its queued messages are failed.
int32_t TCPIOProcessor::AsynConn(TcpSocketItem* item) {
  std::unique_lock<std::mutex> guard(item->lock);
  if (item->state == TcpSocketItem::kClosed) {
    LM_LOG(writeError, kLogTcp, "TCPIOProcessor::AsynConn 对于[SN %u]的SocketItem，状态为TCP_SOCKET_INVALID，不能连接。",
           item->sn);
    return -1;
  }
  if (item->state != TcpSocketItem::kCreated) return 0;
  auto* record = new (std::nothrow) TcpIOData;
  uint32_t result = 25;
  if (record) {
    record->operation = 4;
    item->AddRef();
    record->item = item;
    record->address = to_socket_address(make_address(item->remote_ip, item->remote_port));
    item->state = TcpSocketItem::kConnecting;
    result = port_.Connect(*item->handle, record);
    if (result != 0) delete record;
  }
  if (result != 0) {
    // RemoveSocketItem takes item->lock itself, so it must be free by now.
    guard.unlock();
    LM_LOG(writeError, kLogTcp, "TCPIOProcessor::AsynConn 对于[SN %u]的SocketItem，Connect 失败,错误代码为 %d。", item->sn,
           int(result));
    RemoveSocketItem(item, kTcpConnectFailed);
    return -1;
  }
  item->last_activity = now_ms();
  return 0;
}

// Makes an address the default listen, replacing the former one. Returns 0 also when it already is
// the default, 8 for a zero address or port and 53 when listening fails; the former default is not
// restored then.
uint32_t TCPIOProcessor::AddDefaultLocalListenIPPort(uint32_t ip, uint16_t port) {
  if (ip == 0 || port == 0) {
    LM_LOG(writeError, kLogTcp,
           "TCPIOProcessor::AddDefaultLocalListenIPPort 传入的localIP，localPort非法\t\t\t\t\t\tlocalIP = %u\t\t\t\t\t\tlocalPort = %u",
           ip, unsigned(port));
    return 8;
  }
  {
    std::shared_lock<std::shared_mutex> guard(default_lock_);
    if (default_ip_ == ip && default_port_ == port) return 0;
  }
  uint32_t old_ip = 0;
  uint16_t old_port = 0;
  {
    // The old pair is copied and the lock released before listen_lock_ is taken, so the two locks
    // are not held together.
    std::unique_lock<std::shared_mutex> guard(default_lock_);
    old_ip = default_ip_;
    old_port = default_port_;
    default_ip_ = ip;
    default_port_ = port;
  }
  if (old_ip != 0 || old_port != 0) {
    TcpSocketItem* old = nullptr;
    {
      std::unique_lock<std::shared_mutex> guard(listen_lock_);
      auto it = listens_.find({old_ip, old_port});
      if (it != listens_.end()) {
        old = it->second;
        listens_.erase(it);
      }
    }
    if (old) {
      CloseSocket(old);
      old->Release();
    }
    RaiseDefaultLost(old_ip, old_port);
  }
  if (AddListenPort(ip, port) == 0) return 0;
  LM_LOG(writeError, kLogTcp,
         "TCPIOProcessor::AddDefaultLocalListenIPPort AddListenPort失败，传入的localIP，localPort是：\t\t\t\t\t\tlocalIP = %u\t\t\t\t\t\tlocalPort = %u",
         ip, unsigned(port));
  std::unique_lock<std::shared_mutex> guard(default_lock_);
  // Cleared only if it is still the pair set above, as another thread may have chosen a new
  // default meanwhile.
  if (default_ip_ == ip && default_port_ == port) default_ip_ = default_port_ = 0;
  return 53;
}

// Returns 0, 54 if the pair is already listed, 55 if the socket cannot be created or set to
// listen, 58 if it cannot be bound to the port, or 59 if an accept cannot be posted.
uint32_t TCPIOProcessor::AddListenPort(uint32_t ip, uint16_t port) {
  TcpSocketItem* item = nullptr;
  {
    // Held from the lookup to the insertion, so two threads cannot both open a listen for the same
    // pair.
    std::unique_lock<std::shared_mutex> guard(listen_lock_);
    if (listens_.count({ip, port})) return 54;
    uint32_t bound_ip = 0;
    uint16_t bound_port = 0;
    const int fd = CreateBoundSocket(ip, port, &bound_ip, &bound_port);
    if (fd < 0) {
      LM_LOG(writeError, kLogTcp, "TCPIOProcessor::AddListenPort 创建Socket失败，传入的localIP，localPort 是：\t\t\t\t\t\t\tlocalIP = %u localPort = %u",
             ip, unsigned(port));
      return 55;
    }
    if (plat::listen_socket(fd, 200)) {
      LM_LOG(writeError, kLogTcp, "TCPIOProcessor::AddListenPort listen失败，参数中 socket， localIP，localPort 分别是：Socket = %u localIP = %u localPort = %u",
             unsigned(fd), ip, unsigned(port));
      plat::close_socket(fd);
      return 55;
    }
    item = NewItem(fd, true);
    if (item == nullptr) {
      plat::close_socket(fd);
      LM_LOG(writeError, kLogTcp, "TCPIOProcessor::AddListenPort 与完成端口进行绑定失败，参数中 socket， localIP，localPort 分别是：Socket = %u localIP = %u localPort = %u",
             unsigned(fd), ip, unsigned(port));
      return 58;
    }
    item->local_ip = bound_ip;
    item->local_port = bound_port;
    // The key is the pair that was asked for, not the bound one, because the default listen is
    // later matched against it.
    listens_[{ip, port}] = item;  // the table's reference
  }
  for (int i = 0; i < kAcceptsPerListen; ++i) {
    const uint32_t posted = PostAccept(item);
    if (posted != 0) {
      LM_LOG(writeError, kLogTcp, "TCPIOProcessor::AddListenPort Accept失败，参数中 socket， localIP，localPort 分别是：localIP = %u localPort = %u 错误代码为 %d。",
             ip, unsigned(port), int(posted));
      std::unique_lock<std::shared_mutex> guard(listen_lock_);
      auto it = listens_.find({ip, port});
      // The table's reference is released only by the thread that takes the entry out, so a listen
      // already dropped elsewhere is not released twice. Accepts posted before the failure hold
      // references of their own.
      if (it != listens_.end() && it->second == item) {
        listens_.erase(it);
        CloseSocket(item);
        item->Release();
      }
      return 59;
    }
  }
  return 0;
}

// Posts one accept whose record holds a reference to the listen. Returns 0, 25 when out of memory,
// or the port's error.
uint32_t TCPIOProcessor::PostAccept(TcpSocketItem* listen) {
  auto* record = new (std::nothrow) TcpIOData;
  if (record == nullptr) return 25;
  record->operation = 3;
  listen->AddRef();
  record->item = listen;
  // Counted before the call, because the completion may run on another thread, and count down,
  // before Accept returns.
  listen->accepts.fetch_add(1, std::memory_order_acq_rel);
  const uint32_t result = port_.Accept(*listen->handle, record);
  if (result != 0) {
    listen->accepts.fetch_sub(1, std::memory_order_acq_rel);
    delete record;
  }
  return result;
}

// Tells the manager that the default listen is gone. It is called with the listen and default
// locks released, so a handler can set a new default without deadlocking on them.
void TCPIOProcessor::RaiseDefaultLost(uint32_t ip, uint16_t port) {
  InternalEvent event;
  event.type = 0;
  event.code = 49;
  event.ip = ip;
  event.port = port;
  manager_.InternalEventCallBack(event);
}

// Closes a listen and takes it out of the table, searching by pointer because the item does not
// hold its key. Several completions may get here for one listen; the one that finds the entry
// releases the table's reference and reports a lost default. The caller's record keeps the item
// alive meanwhile.
void TCPIOProcessor::DropListen(TcpSocketItem* listen) {
  bool was_listed = false;
  Address key{};
  {
    std::unique_lock<std::shared_mutex> guard(listen_lock_);
    for (auto it = listens_.begin(); it != listens_.end(); ++it) {
      if (it->second == listen) {
        key = it->first;
        listens_.erase(it);
        was_listed = true;
        break;
      }
    }
  }
  CloseSocket(listen);
  if (!was_listed) return;
  listen->Release();
  bool was_default = false;
  {
    std::unique_lock<std::shared_mutex> guard(default_lock_);
    if (default_ip_ == key.first && default_port_ == key.second) {
      default_ip_ = default_port_ = 0;
      was_default = true;
    }
  }
  if (was_default) RaiseDefaultLost(key.first, key.second);
}

void TCPIOProcessor::TCPIOAcceptProc(TcpIOData* record, bool ok) {
  TcpSocketItem* listen = record->item;
  // The number of accepts still posted after this one. Once the listen is closed, the last
  // completion drops it from the table.
  const int32_t left = listen->accepts.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (!ok) {
    if (!listen->IsOpen()) {
      if (left == 0) DropListen(listen);
      return;
    }
    LM_LOG(writeWarning, kLogTcp, "TCPIOProcessor::TCPIOAcceptProc 对于[SN %u]的SocketItem，完成端口发生错误，错误ID为%d。",
           listen->sn, record->error);
  }
  // The replacement is posted before the new connection is set up, so the listen goes on accepting
  // meanwhile. This also happens after an error on a listen that is still open. If posting fails
  // the listen is dropped, but a connection already accepted is still served.
  if (PostAccept(listen) != 0) {
    if (listen->IsOpen())
      LM_LOG(writeError, kLogTcp, "TCPIOProcessor::TCPIOAcceptProc 对于[SN %u]的SocketItem，投递Accept包失败，删除该监听。",
             listen->sn);
    DropListen(listen);
  }
  if (!ok) return;
  const int fd = record->accepted;
  // Ownership moves to this function; without the reset the record's destructor would close the
  // socket a second time.
  record->accepted = -1;
  const sockaddr_in remote = from_socket_address(record->address);
  const sockaddr_in local = from_socket_address(record->local);
  // A peer on this machine (over any of its addresses) must run as our user.
  if (!plat::admit_tcp_peer(fd)) {
    LM_LOG(writeWarning, kLogTcp, "TCPIOProcessor::TCPIOAcceptProc 本机其他用户的连接被拒绝。");
    plat::close_socket(fd);
    return;
  }
  TcpSocketItem* item = NewItem(fd, false);
  if (item == nullptr) {
    LM_LOG(writeError, kLogTcp, "TCPIOProcessor::TCPIOAcceptProc 对于[SN %u]的SocketItem，新连接无法建立，关闭该Socket。",
           listen->sn);
    plat::close_socket(fd);
    return;
  }
  // The peer is already connected, so the item starts as idle and the first message can go out at
  // once.
  item->state = TcpSocketItem::kIdle;
  item->remote_ip = remote.sin_addr.s_addr;
  item->remote_port = ntohs(remote.sin_port);
  item->local_ip = local.sin_addr.s_addr;
  item->local_port = ntohs(local.sin_port);
  item->may_connect = 0;
  {
    std::unique_lock<std::shared_mutex> guard(table_lock_);
    items_.emplace(Address{item->remote_ip, item->remote_port}, item);
    item->AddRef();
  }
  const uint32_t posted = PostRecvHead(item);
  if (posted != 0) {
    LM_LOG(writeError, kLogTcp, "TCPIOProcessor::TCPIOAcceptProc 对于[SN %u]的SocketItem，投递Recv包失败，删除该SocketItem,errNo为%d。",
           item->sn, int(posted));
    RemoveSocketItem(item, kTcpSendFailed);
  }
  // Drops the reference from NewItem, which kept the item alive even if RemoveSocketItem has just
  // released the table's one.
  item->Release();
}

void TCPIOProcessor::TCPIOConnectProc(TcpIOData* record, bool ok) {
  TcpSocketItem* item = record->item;
  if (!ok) {
    if (item->IsOpen())
      LM_LOG(writeError, kLogTcp, "TCPIOProcessor::TCPIOConnectProc 对于[SN %u]的SocketItem，完成端口发生错误，错误ID为%d，删除该SocketItem。",
             item->sn, record->error);
    // The record still holds a reference, so the item outlives its removal from the table.
    RemoveSocketItem(item, kTcpConnectFailed);
    return;
  }
  sockaddr_in local{};
  bool admitted = true;
  std::string why;
  const plat::Error got = plat::Proactor::with_socket(*item->handle, [&](int fd) {
    plat::SocketAddress bound;
    plat::Error error = plat::local_address(fd, bound);
    local = from_socket_address(bound);
    // Every address of this machine is checked, not only loopback ones
    // (the any-address and the machine's own addresses reach it too).
    if (!error) admitted = plat::admit_tcp_server(fd, why);
    return error;
  });
  if (got || (local.sin_addr.s_addr == item->remote_ip && ntohs(local.sin_port) == item->remote_port) || !admitted) {
    LM_LOG(writeError, kLogTcp, "TCPIOProcessor::TCPIOConnectProc 连接失败 SocketItem[SN %u]，LocalAddr == RemoteAddr 或对端不是本用户。%s",
           item->sn, why.c_str());
    RemoveSocketItem(item, kTcpSendFailed);
    return;
  }
  if (PostRecvHead(item) != 0) {
    LM_LOG(writeError, kLogTcp, "TCPIOProcessor::TCPIOConnectProc 对于[SN %u]的SocketItem，投递Recv包失败，删除该SocketItem。",
           item->sn);
    RemoveSocketItem(item, kTcpSendFailed);
    return;
  }
  item->last_activity = now_ms();
  // Ends the kConnecting state: the first message queued during the connect is sent, or the item
  // becomes idle.
  SendNext(item);
}

// Builds the complete frame in one buffer and a record that refers to message, item and poster.
// Returns nullptr when the frame exceeds kMaxTcpFrame or memory runs out.
TCPIOProcessor::TcpIOData* TCPIOProcessor::PrepareSendPerIO(PostMsgContext* message, Session* poster,
                                                            TcpSocketItem* item) {
  const MsgRecord& msg = message->msg;
  // A message without a byte body still goes out, as a frame that is just a header.
  const uint32_t body = msg.body_kind == BodyKind::kBytes && msg.bytes ? msg.length : 0;
  const size_t frame = evmodel::kTcpFrameHeaderSize + body;
  if (frame > kMaxTcpFrame) return nullptr;
  auto* record = new (std::nothrow) TcpIOData;
  if (record == nullptr) return nullptr;
  record->buffer = MemStream::Create(frame);
  if (record->buffer == nullptr) {
    delete record;
    return nullptr;
  }
  evmodel::write_tcp_frame_header(record->buffer->data(), body, msg.head.priority, msg.head.msg_id, msg.head.src_sid,
                                  msg.head.dst_sid);
  if (body) std::memcpy(record->buffer->data() + evmodel::kTcpFrameHeaderSize, msg.bytes, body);
  record->buffer->length = uint32_t(frame);
  record->buffer->AddRef();
  // The message keeps a reference to its latest frame, so the buffer of an earlier send of the
  // same message has to be let go first.
  if (message->send_buffer) message->send_buffer->Release();
  message->send_buffer = record->buffer;
  record->operation = 0;
  message->AddRef();
  record->message = message;
  record->session = poster;
  item->AddRef();
  record->item = item;
  record->buffers[0] = {record->buffer->data(), frame};
  record->buffer_count = 1;
  return record;
}

// Sends the message at once on an idle connection and queues it while the connection is being set
// up or is busy. Returns 0 when the message is taken over. A negative result is the caller's only
// notice of failure, as no event is posted for it.
int32_t TCPIOProcessor::PostUserData(TcpSocketItem* item, PostMsgContext* message, Session* poster) {
  if (item == nullptr) return -1;
  TcpIOData* record = PrepareSendPerIO(message, poster, item);
  if (record == nullptr) return -2;
  // Held to the end, so the state cannot change between the decision and the queueing or sending.
  // An idle item has an empty queue, so sending directly does not overtake an older message.
  std::unique_lock<std::mutex> guard(item->lock);
  switch (item->state) {
    case TcpSocketItem::kCreated:
    case TcpSocketItem::kConnecting:
    case TcpSocketItem::kSending: {
      const uint32_t sequence = item->send_counter.fetch_add(1) + 1;
      record->sequence = sequence;
      item->queue.emplace_back(sequence, record);
      if (message->timeout_ms != kUnlimited && SetTCPSendTimeOutTimer(message, item, sequence, poster) != 0) {
        // The lock has been held since the insertion, so the last entry is still this record.
        item->queue.pop_back();
        delete record;
        return -3;
      }
      item->last_activity = now_ms();
      return 0;
    }
    case TcpSocketItem::kIdle: {
      const uint32_t sequence = item->send_counter.fetch_add(1) + 1;
      record->sequence = sequence;
      if (message->timeout_ms != kUnlimited && SetTCPSendTimeOutTimer(message, item, sequence, poster) != 0) {
        delete record;
        return -4;
      }
      // Set before Send, because the completion may arrive at once. TCPIOSendProc waits for
      // item->lock before it compares in_flight.
      item->in_flight = record;
      item->state = TcpSocketItem::kSending;
      item->send_start = now_ms();
      item->last_activity = item->send_start;
      const uint32_t sent = port_.Send(*item->handle, record);
      if (sent != 0) {
        // The time-out may already be armed. Claiming the result here keeps it from reporting a
        // failure that the caller learns from the return value.
        message->touch_result();
        item->in_flight = nullptr;
        item->state = TcpSocketItem::kIdle;
        item->send_start = 0;
        delete record;
        LM_LOG(writeError, kLogTcp, "TCPIOProcessor::PostUserData 对于[SN %u]的SocketItem，SerialSend失败。", item->sn);
        return -6;
      }
      return 0;
    }
    case TcpSocketItem::kClosed:
      LM_LOG(writeError, kLogTcp, "TCPIOProcessor::PostUserData 失败，原因为SocketItem状态为TCP_SOCKET_ERROR。 SN:%u", item->sn);
      delete record;
      return -7;
    default:
      delete record;
      return -7;
  }
}

// Starts the oldest queued message, or marks the item idle when there is none. A message whose
// send cannot be started is failed and the next is tried: with A and B queued and A refused, A is
// reported and B goes out. Returns -1 on a closed item.
int32_t TCPIOProcessor::SendNext(TcpSocketItem* item) {
  std::unique_lock<std::mutex> guard(item->lock);
  for (;;) {
    if (item->state == TcpSocketItem::kClosed) return -1;
    if (item->queue.empty()) {
      item->state = TcpSocketItem::kIdle;
      return 0;
    }
    auto* record = static_cast<TcpIOData*>(item->queue.front().second);
    item->queue.pop_front();
    item->in_flight = record;
    item->state = TcpSocketItem::kSending;
    item->send_start = now_ms();
    item->last_activity = item->send_start;
    record->created = item->send_start;
    if (port_.Send(*item->handle, record) == 0) return 0;
    item->in_flight = nullptr;
    item->send_start = 0;
    // The report is made under item->lock, so nothing that ReportSendResult calls may take that
    // lock.
    if (record->message->touch_result() && record->message->reports_failure())
      ReportSendResult(kTcpNotStarted, record->message, record->session.get());
    delete record;
  }
}

// Arms the time-out for one message. The context holds references to item, message and poster, as
// the timer may fire long after the send is over. It runs under item->lock, so the order is
// item->lock first, then timer_lock_.
int32_t TCPIOProcessor::SetTCPSendTimeOutTimer(PostMsgContext* message, TcpSocketItem* item, uint32_t sequence,
                                               Session* poster) {
  const uint32_t t = std::min(message->timeout_ms, kMaxTcpTimeOut);
  auto* context = new (std::nothrow) TimeoutContext;
  if (context == nullptr) {
    LM_LOG(writeError, kLogTcp, "TCPIOProcessor::SetTCPSendTimeOutTimer 无法New出 Timeout 上下文对象。");
    return -1;
  }
  context->item = item;
  message->AddRef();
  context->message = message;
  context->sequence = sequence;
  context->poster = poster;
  std::lock_guard<std::mutex> guard(timer_lock_);
  if (!lanes_[lane_of(t)].SetTimer(t, this, &TCPIOProcessor::OnTCPSendTimeOut, context)) {
    LM_LOG(writeError, kLogTcp, "TCPIOProcessor::SetTCPSendTimeOutTimer SetTimer 失败 传入参数为：timeout = %u", t);
    // The lane did not take the context, so the message reference is undone by hand before the
    // context is deleted.
    message->Release();
    delete context;
    return -2;
  }
  return 0;
}

void TCPIOProcessor::OnTCPSendTimeOut(bool, void* opaque) {
  std::unique_ptr<TimeoutContext> context(static_cast<TimeoutContext*>(opaque));
  PostMsgContext* message = context->message;
  // A finished send has claimed touch_send in TCPIOSendProc, so success here means the message is
  // still unsent. The whole connection is closed, even if the message was merely waiting in the
  // queue behind another one.
  if (message->touch_send()) {
    LM_LOG(writeError, kLogTcp, "TCPIOProcessor::OnTCPSendTimeOut 发现socket 发包超时关闭socket ");
    CloseSocket(context->item.get());
  }
  // The result is claimed apart from the send, so a message already reported as written or failed
  // gets no second event.
  if (message->touch_result() && message->reports_failure())
    ReportSendResult(kTcpTimedOut, message, context->poster.get());
  message->Release();
}

void TCPIOProcessor::MakeSendResult(PostMsgContext* message, uint16_t code, SessionEvent* event) {
  make_send_result(message, 0, code, now_ms(), event);
}

// Posts a send result to the poster or, without one, to the session found by the message's source
// id. If there is no target or posting fails, the event's payload is freed here, since nobody else
// will do it.
void TCPIOProcessor::ReportSendResult(uint16_t code, PostMsgContext* message, Session* poster) {
  SessionEvent event;
  MakeSendResult(message, code, &event);
  GMEmbedSmartPtr<Session> target(poster);
  if (!target) target = manager_.session_map().Find(message->msg.head.src_sid);
  if (!target || port_.PostLocalEvent(event, nullptr, target.get()) != 0) release_event_payload(event);
}

// Ends a connection: closes it, fails what is queued with the given reason and takes it out of the
// table. Several threads may call it for one item, because the queue and the table entry are each
// taken once. Callers need a reference of their own if they use the item afterwards.
void TCPIOProcessor::RemoveSocketItem(TcpSocketItem* item, uint16_t reason) {
  CloseSocket(item);
  std::deque<std::pair<uint32_t, PerIO*>> queued;
  {
    std::lock_guard<std::mutex> guard(item->lock);
    if (item->state != TcpSocketItem::kClosed) {
      // No code here leaves kClosed again: later posts are refused and SendNext stops. A send in
      // flight is not in the queue and is dealt with by its own completion.
      item->state = TcpSocketItem::kClosed;
      queued.swap(item->queue);
    }
  }
  // Reports are made after item->lock is released, working on the queue that was swapped out.
  for (auto& entry : queued) {
    auto* record = static_cast<TcpIOData*>(entry.second);
    if (record->message->touch_result() && record->message->reports_failure())
      ReportSendResult(reason, record->message, record->session.get());
    delete record;
  }
  TcpSocketItem* removed = nullptr;
  {
    std::unique_lock<std::shared_mutex> guard(table_lock_);
    auto range = items_.equal_range({item->remote_ip, item->remote_port});
    for (auto it = range.first; it != range.second; ++it) {
      // Several connections may share a remote address, so the serial number picks the right one.
      if (it->second->sn == item->sn) {
        removed = it->second;
        items_.erase(it);
        break;
      }
    }
  }
  if (removed) removed->Release();
}

// Handles a finished send. It returns 0 with the event filled in and the record left to the
// caller, or 2 when nothing is to be reported and the record is deleted.
int32_t TCPIOProcessor::TCPIOSendProc(TcpIOData* record, bool ok, SessionEvent* event) {
  TcpSocketItem* item = record->item;
  PostMsgContext* message = record->message;
  // Claimed first, so that a time-out firing from now on does not close the connection for a
  // message that has left it.
  message->touch_send();
  {
    std::lock_guard<std::mutex> guard(item->lock);
    if (item->in_flight == record) {
      // The state stays kSending for now, so new messages are queued behind the older ones until
      // SendNext has run.
      item->in_flight = nullptr;
      item->send_start = 0;
    }
  }
  uint16_t code = kTcpSendFailed;
  if (!ok) {
    if (item->IsOpen())
      LM_LOG(writeError, kLogTcp, "TCPIOProcessor::TCPIOSendProc 对于[SN %u]的SocketItem，发生完成端口错误,错误ID为%d，删除该socketItem。",
             item->sn, record->error);
    RemoveSocketItem(item, kTcpLostAfterIo);
  } else if (record->transferred > record->buffer->length) {
    SendNext(item);
    code = kTcpTooManyBytes;
  } else {
    // The proactor writes every byte before it completes a send.
    item->last_activity = now_ms();
    // The next message is started before this one is reported, so the connection does not wait for
    // the session.
    SendNext(item);
    if (message->touch_result() && message->reports_success()) {
      MakeSendResult(message, kTcpWritten, event);
      return 0;
    }
    delete record;
    return 2;
  }
  if (message->touch_result() && message->reports_failure()) {
    MakeSendResult(message, code, event);
    return 0;
  }
  delete record;
  return 2;
}

// Posts the read for the fixed-size prefix of the next frame. It returns 12 unless the manager is
// running, so reading ends during a shutdown, and 46 when out of memory. One read at a time is
// posted per connection, which keeps the stream in step.
uint32_t TCPIOProcessor::PostRecvHead(TcpSocketItem* item) {
  if (manager_.state() != AsynManager::kRunning) return 12;
  auto* record = new (std::nothrow) TcpIOData;
  if (record == nullptr) return 46;
  record->buffer = MemStream::Create(evmodel::kTcpPrefixSize);
  if (record->buffer == nullptr) {
    delete record;
    return 46;
  }
  record->operation = 1;
  item->AddRef();
  record->item = item;
  record->buffers[0] = {record->buffer->data(), evmodel::kTcpPrefixSize};
  record->buffer_count = 1;
  const uint32_t result = port_.Recv(*item->handle, record);
  if (result != 0) delete record;
  return result;
}

// Handles both parts of a frame: operation 1 brings the prefix and posts a read for the rest,
// operation 2 brings head and body and makes the event. It returns 1 with event and sender set and
// the record kept, or 2 with the record deleted.
int32_t TCPIOProcessor::TCPIORecvProc(TcpIOData* record, bool ok, SessionEvent* event, ISender** sender) {
  TcpSocketItem* item = record->item;
  const bool prefix = record->operation == 1;
  if (!ok) {
    if (item->IsOpen())
      LM_LOG(writeError, kLogTcp, "TCPIOProcessor::TCPIORecvHProc 对于[SN %u]的SocketItem，发生完成端口错误,错误ID为%d，删除该socketItem。",
             item->sn, record->error);
    RemoveSocketItem(item, kTcpLostAfterIo);
    delete record;
    return 2;
  }
  const size_t expected = record->buffers[0].iov_len;
  if (record->peer_closed || record->transferred != expected) {
    // The peer closed the connection before a whole part arrived.
    RemoveSocketItem(item, prefix ? kTcpSendFailed : kTcpLostAfterIo);
    delete record;
    return 2;
  }
  item->last_activity = now_ms();
  const uint8_t* data = record->buffer->data();
  if (prefix) {
    // Checked before anything is allocated for the body: a peer whose
    // stream cannot be trusted to be in step loses its connection.
    evmodel::TcpFrameHeader header;
    // The version is two little-endian bytes and the length the four after them: 01 00 40 00 00 00
    // reads as version 1 and length 64.
    header.prefix_version = evmodel::le::get16(data);
    header.msg_length = evmodel::le::get32(data + 2);
    uint32_t body = 0;
    if (header.prefix_version != 1 ||
        !evmodel::tcp_frame_body_length(header, kMaxReceived - uint32_t(evmodel::kMsgHeadSize), &body)) {
      LM_LOG(writeError, kLogTcp, "TCPIOProcessor::TCPIORecvHProc 对于[SN %u]的SocketItem，CheckRecvData中发现TCPSocketError，删除SocketItem。",
             item->sn);
      RemoveSocketItem(item, kTcpSendFailed);
      delete record;
      return 2;
    }
    // The second buffer holds just the message head and body, not the prefix, so the head starts
    // at its first byte.
    auto* next = new (std::nothrow) TcpIOData;
    MemStream* buffer = next ? MemStream::Create(header.msg_length) : nullptr;
    if (buffer == nullptr) {
      delete next;
      RemoveSocketItem(item, kTcpLostAfterIo);
      delete record;
      return 2;
    }
    next->operation = 2;
    next->created = now_ms();
    next->buffer = buffer;
    item->AddRef();
    next->item = item;
    next->buffers[0] = {buffer->data(), header.msg_length};
    next->buffer_count = 1;
    if (port_.Recv(*item->handle, next) != 0) {
      delete next;
      // The old record still holds a reference to the item, so the item can be used here after the
      // new record is gone.
      RemoveSocketItem(item, kTcpSendFailed);
    }
    delete record;
    return 2;
  }
  auto* message = new (std::nothrow) MsgRecord;
  auto* from = new (std::nothrow) TCPSender(item);
  if (message == nullptr || from == nullptr) {
    delete message;
    delete from;
    RemoveSocketItem(item, kTcpLostAfterIo);
    delete record;
    return 2;
  }
  const evmodel::MsgHead head = evmodel::read_msg_head(data);
  message->head.version = head.version;
  message->head.priority = head.priority;
  message->head.msg_id = head.msg_id;
  message->head.src_sid = head.src_sid;
  message->head.dst_sid = head.dst_sid;
  message->protocol = 2;
  message->body_kind = BodyKind::kStream;
  record->buffer->length = uint32_t(expected);
  // Readers of the stream start at the body, as the head has already been copied into the message.
  record->buffer->read_position = uint32_t(evmodel::kMsgHeadSize);
  message->stream = record->buffer;
  // The message shares the buffer instead of copying it, and this reference lets it outlive the
  // I/O record.
  message->stream->AddRef();
  // The caller gets this reference through sender and has to release it or hand it on.
  from->AddRef();
  *sender = from;
  event->dst_sid = head.dst_sid;
  event->kind = EventKind::kMessage;
  event->payload = reinterpret_cast<uint64_t>(message);
  event->time = now_ms();
  return 1;
}

// Sends a completion to its handler by operation: 0 send, 1 prefix, 2 head and body, 3 accept, 4
// connect. A result of 2 means the record is gone; with 0 or 1 the caller still owns it and has an
// event to deliver. Accept and connect records are deleted after the handler, because they keep
// the item alive while it runs.
int32_t TCPIOProcessor::TCPProc(PerIO* base, bool ok, SessionEvent* event, ISender** sender) {
  auto* record = static_cast<TcpIOData*>(base);
  if (record->item == nullptr) {
    delete record;
    return 2;
  }
  switch (record->operation) {
    case 0:
      return TCPIOSendProc(record, ok, event);
    case 1:
    case 2:
      return TCPIORecvProc(record, ok, event, sender);
    case 3:
      TCPIOAcceptProc(record, ok);
      delete record;
      return 2;
    case 4:
      TCPIOConnectProc(record, ok);
      delete record;
      return 2;
    default:
      delete record;
      return 2;
  }
}

// Delivers the message made by TCPIORecvProc and takes over its payload and the sender reference.
// The I/O record stays with the caller and keeps the item alive during the call.
void TCPIOProcessor::OnRecvMsgFrom(PerIO* base, ISender* sender, const SessionEvent& event) {
  TcpSocketItem* item = static_cast<TcpIOData*>(base)->item;
  auto* record = reinterpret_cast<MsgRecord*>(event.payload);
  Session* chosen = nullptr;
  // A pre-processor may choose the session itself. If none is chosen, the destination id decides,
  // unless the message was turned down.
  const bool pass = RunPreProcessors(*record, sender, &chosen);
  GMEmbedSmartPtr<Session> session;
  if (chosen) {
    session = chosen;
    // The smart pointer has its own reference by now, so the one that came with chosen is given
    // back.
    chosen->Release();
  } else if (pass) {
    session = manager_.session_map().Find(record->head.dst_sid);
  }
  // The next frame of this connection is read once this one is handed on.
  auto next = [&] {
    if (PostRecvHead(item) != 0) {
      LM_LOG(writeError, kLogTcp, "TCPIOProcessor::TCPIORecvBProc 对于[SN %u]的SocketItem，投递接收包失败，删除该socketItem。",
             item->sn);
      RemoveSocketItem(item, kTcpSendFailed);
    }
  };
  if (!session) {
    // A message without a session is dropped, but the connection stays and goes on reading.
    next();
    free_msg_record(record);
    if (sender) sender->Release();
    return;
  }
  const SessionAttr& attr = session->attributes();
  if (attr.threadMode == 0 && attr.msgArrivedModel == 1) {
    // Once in the list the record is the session's: another worker may
    // handle and free it at once.
    session->PushEvent(event, sender);
    // The next read is posted after the push, so the list keeps the order in which this
    // connection's frames arrived.
    next();
    SessionEvent notify;
    notify.dst_sid = event.dst_sid;
    notify.kind = EventKind::kNotify;
    notify.time = now_ms();
    port_.PostLocalEvent(notify, nullptr, session.get());
    return;
  }
  // Reading resumes before the handler runs, so a slow handler does not hold up the connection.
  next();
  session->OnEventArrived(event, sender);
}

// Returns false while no default listen is set, which is stored as port 0.
bool TCPIOProcessor::DefaultListen(uint32_t* ip, uint16_t* port) {
  std::shared_lock<std::shared_mutex> guard(default_lock_);
  *ip = default_ip_;
  *port = default_port_;
  return default_port_ != 0;
}

size_t TCPIOProcessor::connection_count() {
  std::shared_lock<std::shared_mutex> guard(table_lock_);
  return items_.size();
}

size_t TCPIOProcessor::listen_count() {
  std::shared_lock<std::shared_mutex> guard(listen_lock_);
  return listens_.size();
}

// Closes all connections and listens. The tables are swapped out under their locks and worked
// through without them, so a completion that calls RemoveSocketItem meanwhile finds no entry and
// the table's reference is released once. A second call, such as the one from the destructor,
// finds empty tables.
bool TCPIOProcessor::Stop() {
  started_.store(false, std::memory_order_release);
  std::multimap<Address, TcpSocketItem*> items;
  {
    std::unique_lock<std::shared_mutex> guard(table_lock_);
    items.swap(items_);
  }
  for (auto& entry : items) {
    TcpSocketItem* item = entry.second;
    CloseSocket(item);
    std::deque<std::pair<uint32_t, PerIO*>> queued;
    {
      std::lock_guard<std::mutex> guard(item->lock);
      item->state = TcpSocketItem::kClosed;
      queued.swap(item->queue);
    }
    for (auto& q : queued) {
      auto* record = static_cast<TcpIOData*>(q.second);
      // Claiming the result also silences time-outs that are still armed for these messages.
      record->message->touch_result();  // a stop reports nothing
      delete record;
    }
    item->Release();
  }
  std::map<Address, TcpSocketItem*> listens;
  {
    std::unique_lock<std::shared_mutex> guard(listen_lock_);
    listens.swap(listens_);
  }
  uint32_t default_ip = 0;
  uint16_t default_port = 0;
  {
    std::unique_lock<std::shared_mutex> guard(default_lock_);
    default_ip = default_ip_;
    default_port = default_port_;
    // Cleared before the listens are closed, so a late accept completion does not report the lost
    // default again.
    default_ip_ = default_port_ = 0;
  }
  for (auto& entry : listens) {
    CloseSocket(entry.second);
    if (entry.first.first == default_ip && entry.first.second == default_port) RaiseDefaultLost(default_ip, default_port);
    entry.second->Release();
  }
  return true;
}

void TCPIOProcessor::Destroy() {
  {
    std::lock_guard<std::mutex> guard(checker_lock_);
    // Set under the lock the checker waits with, so the wake-up cannot fall between its test of
    // the flag and its sleep.
    checker_quit_ = true;
  }
  checker_wake_.notify_all();
  // A thread cannot join itself, so the join is skipped when this runs on the checker thread.
  if (checker_.joinable() && checker_.get_id() != std::this_thread::get_id()) checker_.join();
  ClearPreProcessors();
}

}  // namespace legacymodel
