/*
 * Opens listening sockets, keeps accepts pending on them and turns each accepted descriptor into a
 * record bound to the port. A completion first settles the listener's side, by posting again,
 * parking the accept or delisting the socket, and then deals with the new connection. The table of
 * address and CPID decides whether a listener is still current, and listen_lock_ makes that check
 * and the following post or close one step. Accepts that must wait go to a single pause thread
 * with its own mutex.
 */
#include "evmodel/aio/tcp_accept_operator.h"

#include <cerrno>
#include <chrono>
#include <new>

#include "base/gmhelper/gm_interval.h"
#include "evmodel/aio/addr_convert.h"
#include "evmodel/aio/aio_log.h"
#include "platform/socket.h"
#include "platform/tcp_peer.h"

namespace aio {

namespace {

constexpr int kBacklog = 200;
constexpr GMInterval kAcceptBackoff{"aio.accept_backoff", 100};

// connection posts again at once, connection_wait after the pause, and listener delists the socket
// and tells the notifier.
enum class AcceptFailure { none, connection, connection_wait, listener };

// Which failures concern one connection only. With EMFILE and the like the
// connection stays in the backlog, so an accept posted again at once would
// fail again at once.
AcceptFailure classify(int error) {
  switch (error) {
    case 0:
      return AcceptFailure::none;
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::connection;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::connection_wait;
    // Any error not named above counts against the listener, so it ends the listening and does not
    // risk an endless repost.
    default:
      return AcceptFailure::listener;
  }
}

}  // namespace

TcpAcceptOperator::TcpAcceptOperator(TcpAcceptNotifier* notifier) : notifier_(notifier) {}

TcpAcceptOperator::~TcpAcceptOperator() {
  std::thread pause;
  {
    std::lock_guard lock(pause_mutex_);
    // Set under the mutex, so that no repost_later can start another thread once this one has been
    // moved out. The join comes after the unlock because pause_loop needs the mutex to finish.
    pause_ending_ = true;
    pause = std::move(pause_thread_);
  }
  pause_changed_.notify_all();
  if (pause.joinable()) pause.join();
}

bool TcpAcceptOperator::add_listen_socket(GMAddrEx& address, uint32_t accepts) {
  constexpr const char* kFunction = "aio::TcpAcceptOperator::add_listen_socket";
  if (accepts == 0 || !port_) return false;
  GMEmbedSmartPtr<TcpPerHandle> listening;
  {
    GMWriteGuard guard(listen_lock_);
    // Port 0 can't be checked yet: the real port is known only after the bind, hence the second
    // look at the table below. The exclusive lock is held from here to the insertion, so two calls
    // cannot both list one address.
    if (address.port != 0 && listen_table_.count(address)) {
      AIO_LOG(3, kFunction, "重复监听 %s", address.toText().c_str());
      return false;
    }
    int fd = -1;
    GMAddrEx bound = address;
    if (!create_bind_tcp_socket(fd, bound)) {
      AIO_LOG(3, kFunction, "Fail to createThenBindTcpSocket.");
      return false;
    }
    if (listen_table_.count(bound)) {
      AIO_LOG(3, kFunction, "重复监听 %s", bound.toText().c_str());
      // Until port_->bind succeeds the descriptor belongs to this function, and each failing exit
      // closes it.
      plat::close_socket(fd);
      return false;
    }
    if (plat::listen_socket(fd, kBacklog)) {
      AIO_LOG(3, kFunction, "Fail to listen");
      plat::close_socket(fd);
      return false;
    }
    listening = new (std::nothrow) TcpPerHandle;
    if (!listening) {
      AIO_LOG(3, kFunction, "Fail to new TcpPerHandle");
      plat::close_socket(fd);
      return false;
    }
    listening->conn.first = bound;
    if (!port_->bind(fd, listening.get())) {
      AIO_LOG(3, kFunction, "Fail to bind to completion port");
      plat::close_socket(fd);
      return false;
    }
    listen_table_[bound] = listening->cpid;
    address = bound;
  }
  // Posted only once the address is in the table, since a completion that found it unlisted would
  // not be posted again.
  for (uint32_t i = 0; i < accepts; ++i)
    if (!post_accept(listening.get())) AIO_LOG(3, kFunction, "Fail to postAccept");
  return true;
}

bool TcpAcceptOperator::remove_listen_socket(const GMAddrEx& address) {
  GMWriteGuard guard(listen_lock_);
  auto found = listen_table_.find(address);
  if (found == listen_table_.end()) return false;
  // Closing and erasing under the exclusive lock keeps repost_if_listed from posting on the socket
  // in between.
  port_->unbind_close(found->second);
  listen_table_.erase(found);
  return true;
}

void TcpAcceptOperator::remove_all_listen_sockets() {
  GMWriteGuard guard(listen_lock_);
  for (auto& [address, cpid] : listen_table_) port_->unbind_close(cpid);
  listen_table_.clear();
}

bool TcpAcceptOperator::is_listening(const GMAddrEx& address) {
  GMReadGuard guard(listen_lock_);
  return listen_table_.count(address) != 0;
}

void TcpAcceptOperator::get_listen_addrs(std::vector<GMAddrEx>& addresses) {
  GMReadGuard guard(listen_lock_);
  for (auto& [address, cpid] : listen_table_) addresses.push_back(address);
}

bool TcpAcceptOperator::post_accept(TcpPerHandle* listening) {
  auto* pio = new (std::nothrow) PerIO;
  if (!pio) {
    AIO_LOG(3, "aio::TcpAcceptOperator::post_accept", "Fail to new PerIO");
    return false;
  }
  // The completion gives this reference back. Everything is filled in and counted before accept()
  // is called, as the completion may then run on another thread.
  pio->AddRef();
  pio->owner = this;
  pio->set_handle(listening);
  port_->add_pending();
  port_->proactor()->accept(*listening->io, *pio);
  return true;
}

bool TcpAcceptOperator::is_listed(const TcpPerHandle& listening) {
  auto found = listen_table_.find(listening.conn.first);
  // The address alone is not enough: if it was listed as CPID 5, removed and listed again as CPID
  // 9, a late completion of 5 must not pass for the new listener. The caller holds listen_lock_.
  return found != listen_table_.end() && found->second == listening.cpid;
}

void TcpAcceptOperator::repost_if_listed(TcpPerHandle* listening) {
  GMReadGuard guard(listen_lock_);
  if (is_listed(*listening) && !post_accept(listening))
    AIO_LOG(3, "aio::TcpAcceptOperator::on_operator_complete", "Fail to postAccept");
}

void TcpAcceptOperator::on_operator_complete(bool bSuc, BasePerHandle* key, PerIO* pio) {
  constexpr const char* kFunction = "aio::TcpAcceptOperator::on_operator_complete";
  auto* listening = static_cast<TcpPerHandle*>(key);
  GMEmbedSmartPtr<TcpPerHandle> hold(listening);  // outlives the operation's reference
  // All that is needed later is copied out before pio->Release(), which may free the operation.
  const ConnID listen_conn = listening->conn;
  int fd = pio->accepted;
  int error = pio->error;
  ConnID conn{to_addr_ex(pio->local), to_addr_ex(pio->address)};
  pio->Release();

  switch (bSuc ? AcceptFailure::none : classify(error)) {
    case AcceptFailure::listener: {
      // A listed listener that fails is taken off the table and closed
      // first, so that a listener made again on its address is never taken
      // for it; every failed accept is still reported.
      {
        GMWriteGuard guard(listen_lock_);
        if (is_listed(*listening)) {
          port_->unbind_close(listening->cpid);
          listen_table_.erase(listen_conn.first);
        }
      }
      AIO_LOG(3, kFunction, "The result got is failure");
      // Called with listen_lock_ released, so the notifier can list or remove addresses from here.
      // With 8 accepts pending on a failed listener it is called 8 times, while the socket is
      // closed once.
      notifier_->on_tcp_accept(kTcpFailure, 0, listen_conn);
      return;
    }
    case AcceptFailure::connection:
      AIO_LOG(3, kFunction, "Fail to accept a connection on %s. LastError %d", listen_conn.first.toText().c_str(),
              error);
      repost_if_listed(listening);
      return;
    case AcceptFailure::connection_wait:
      AIO_LOG(3, kFunction, "Fail to accept a connection on %s. LastError %d; accepting again after a pause",
              listen_conn.first.toText().c_str(), error);
      repost_later(listening);
      return;
    case AcceptFailure::none:
      break;
  }
  // Replaced before the connection is examined, so a refused or failed connection does not lower
  // the number of pending accepts.
  repost_if_listed(listening);

  if (!plat::admit_tcp_peer(fd)) {
    AIO_LOG(2, kFunction, "refused %s: a loopback peer of another user", conn.second.toText().c_str());
    plat::close_socket(fd);
    return;
  }
  GMEmbedSmartPtr<TcpPerHandle> record(new (std::nothrow) TcpPerHandle);
  if (!record) {
    AIO_LOG(3, kFunction, "malloc perhandle fault. socket=%d", fd);
    plat::close_socket(fd);
    return;
  }
  record->conn = conn;
  // A failure here is only logged; the connection goes on without the option.
  if (plat::Error e = plat::set_no_delay(fd, true))
    AIO_LOG(3, kFunction, "Fail to setsockopt TCP_NODELAY. LastError:%d", e.code);
  if (!port_->bind(fd, record.get())) {
    plat::close_socket(fd);
    return;
  }
  // Reported only after the bind, when the CPID can be used with the port; on the earlier exits
  // the notifier hears nothing.
  notifier_->on_tcp_accept(kTcpSuccess, record->cpid, record->conn);
}

void TcpAcceptOperator::repost_later(TcpPerHandle* listening) {
  // Reference and count are taken before the entry is visible, because pause_loop may take it and
  // give both back at once.
  listening->AddRef();
  port_->add_pending();
  {
    std::lock_guard lock(pause_mutex_);
    paused_.push_back(listening);
    if (!pause_thread_.joinable() && !pause_ending_) pause_thread_ = std::thread([this] { pause_loop(); });
  }
  pause_changed_.notify_all();
}

void TcpAcceptOperator::pause_loop() {
  std::unique_lock lock(pause_mutex_);
  for (;;) {
    pause_changed_.wait(lock, [this] { return pause_ending_ || !paused_.empty(); });
    // The pause runs from the first parked accept and later ones join its batch: with 100 ms,
    // accepts parked at 0 and 60 ms are both posted at 100. Ending cuts the wait short.
    if (!pause_ending_)
      pause_changed_.wait_for(lock, std::chrono::milliseconds(kAcceptBackoff.ms()), [this] { return pause_ending_; });
    std::vector<TcpPerHandle*> due;
    due.swap(paused_);
    // Unlocked while posting, so workers can go on parking accepts and listen_lock_ is not taken
    // inside pause_mutex_.
    lock.unlock();
    for (TcpPerHandle* listening : due) {
      repost_if_listed(listening);
      listening->Release();
      // Comes after the repost has added its own count, so the port's pending count does not dip
      // between the two.
      port_->sub_pending();
    }
    lock.lock();
    // Accepts parked during the unlocked stretch get another round before the thread ends, so
    // their references and counts are given back.
    if (pause_ending_ && paused_.empty()) return;
  }
}

}  // namespace aio
