/*
 * Carries messages between sessions and the network over TCP, UDP and RUDP, building and parsing
 * message headers on the way. A send becomes a SendRequest that passes through address resolution
 * and a connection or socket lookup to the transport; its completion calls the notifier and frees
 * it. Receiving is a loop: a completion hands its message to the preprocessors and the local CPU,
 * then posts the next read. An operation under way holds one count from enter() to leave(), and
 * stop() waits until none is left. lock_ guards the tables, state_lock_ serialises start, stop and
 * preprocessor registration.
 */
#include "evmodel/net_event_cpu.h"

#include <algorithm>

#include <cstring>
#include <new>

#include "corekit/mempool/xmem_pool.h"
#include "evmodel/am_manager.h"
#include "evmodel/ev_model_cfg.h"
#include "evmodel/evmodel_log.h"
#include "evmodel/session_imp.h"

namespace {

// A frame is read as its header (its first bytes, then the rest, in as
// many pieces as it takes), then its body.
enum ReadKind : uint64_t { kFrameHeader = 1, kBody = 2 };

// The sender of a message that came over a TCP connection: replies go back
// on that connection.
class TcpSender final : public Sender {
 public:
  // remote_sid_ belongs to the base class, so it is assigned in the body and not in the
  // initialiser list.
  TcpSender(uint64_t remote_sid, const ConnID& conn, uint64_t cpid) : conn_(conn), cpid_(cpid) {
    remote_sid_ = remote_sid;
  }
  AM_PROTOCOL protocol() const override { return AM_PROTOCOL_TCP; }
  // A cpid of all ones marks a sender with no connection behind it. asyn_send_msg refuses such a
  // sender, and also one whose cpid is 0, since 0 means "no socket found yet" there.
  bool valid() const override { return cpid_ != ~0ull; }
  GMAddrEx local_addr() const override { return conn_.first; }
  GMAddrEx remote_addr() const override { return conn_.second; }
  uint64_t cpid() const { return cpid_; }

  // Being noexcept, a null from the pool makes the new expression yield null without running the
  // constructor; on_recv_msg relies on that for its check. The matching operator delete has to
  // return the memory to the same pool.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return XMemPool::alloc(static_cast<unsigned>(size), "anonymous");
  }
  static void operator delete(void* memory) { XMemPool::dealloc(static_cast<char*>(memory)); }

 private:
  ConnID conn_;  // {local, remote}
  uint64_t cpid_;
};

// The sender of a datagram message: replies go from the socket it came to.
class UdpSender final : public Sender {
 public:
  // Takes remote before local, the reverse of ConnID's {local, remote}. Both have the same type,
  // so a swapped call would still compile and send replies to the wrong end.
  UdpSender(uint64_t remote_sid, AM_PROTOCOL protocol, const GMAddrEx& remote, const GMAddrEx& local, uint64_t cpid)
      : protocol_(protocol), remote_(remote), local_(local), cpid_(cpid) {
    remote_sid_ = remote_sid;
  }
  AM_PROTOCOL protocol() const override { return protocol_; }
  bool valid() const override { return cpid_ != ~0ull; }
  GMAddrEx local_addr() const override { return local_; }
  GMAddrEx remote_addr() const override { return remote_; }
  uint64_t cpid() const { return cpid_; }

  static void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return XMemPool::alloc(static_cast<unsigned>(size), "anonymous");
  }
  static void operator delete(void* memory) { XMemPool::dealloc(static_cast<char*>(memory)); }

 private:
  AM_PROTOCOL protocol_;
  GMAddrEx remote_;
  GMAddrEx local_;
  uint64_t cpid_;
};

// Receives posted on a UDP socket that was made for a send or a stream set-up, so that datagrams
// sent back to that socket are taken in too. Listening sockets use the count given to
// add_listen_addr instead.
constexpr uint32_t kSendSocketReceives = 10;

// RUDP shares the sockets and the message head with plain UDP; the two differ only in the reliable
// flag handed to and reported by rudp_.
bool is_udp(AM_PROTOCOL protocol) { return protocol == AM_PROTOCOL_UDP || protocol == AM_PROTOCOL_RUDP; }

bool has_number_and_port(const GMAddrEx& addr) { return addr.ipv4 != 0 && addr.port != 0; }

}  // namespace

// One send or stream set-up on its way. It travels through the transports as an integer context
// and has exactly one owner at a time: the function working on it, the transport, or the waiting
// list of a pending connect. It ends in notify_and_free, except when asyn_setup_msgstream fails
// before handing it on and deletes it directly.
struct NetEventCPU::SendRequest {
  SendMsgNotifier* notifier;
  uint64_t src_sid;
  uint64_t dst_sid;
  uint32_t priority;
  uint32_t msg_id;
  GMBUF bufs[1 + evmodel::kMaxBodyPieces];  // [0] the frame header once written
  uint32_t count;                          // body pieces
  uint32_t total;
  MsgDest dest;
  GMAddrEx remote;
  // Starts as the address the caller gave, then becomes the resolved one, and finally that of the
  // connection or socket picked. The notifier is told this value.
  GMAddrEx local;
  AM_SPORT_TYPE sport;
  // Stream set-ups only.
  SetupMsgStreamNotifier* stream_notifier = nullptr;
  MsgStream stream;
  AM_NET_PROTOCOL net_protocol = AM_NET_PROTOCOL_TCP;
  uint32_t value = 0;
};

// Kept for one posted receive. It remembers both buffers with their capacities and the socket's
// table key, which on_udp_msg_recv needs to decide whether to post again.
struct NetEventCPU::UdpRecvContext {
  GMBUF bufs[2];  // the message head, the body
  GMAddrEx local;
};

// Carries the parsed head from the header read to the completion of the body read, since the
// header's buffer is freed in between.
struct NetEventCPU::BodyContext {
  evmodel::MsgHead head;
  char* body;
};

NetEventCPU::NetEventCPU() = default;

// stop() returns at once when nothing was started, so destroying an idle object is fine.
NetEventCPU::~NetEventCPU() { stop(); }

bool NetEventCPU::start() {
  const EvModelCfg* cfg = EvModelCfg::instance();
  RUdp::Settings settings;
  settings.resend_start_ms = uint32_t(cfg->rudp_resend_start);
  settings.resend_tolerance_ms = uint32_t(cfg->rudp_resend_tolerance);
  settings.resend_num = uint32_t(cfg->rudp_resend_num);
  settings.key_capacity = cfg->rudp_mem_size / 16;
  settings.min_time_ms = uint64_t(cfg->rudp_min_time);
  settings.max_msg_len = uint32_t(cfg->udp_max_msg_len);
  return start(settings);
}

// Starting twice is a success without effect. started_ is set last, with both transports up, so
// until then enter() refuses every operation.
bool NetEventCPU::start(const RUdp::Settings& rudp) {
  std::lock_guard<std::mutex> guard(state_lock_);
  if (started()) return true;
  const EvModelCfg* cfg = EvModelCfg::instance();
  if (!rudp_.start(rudp, cfg->udp_completion_threads, cfg->udp_post_receive_threads, cfg->udp_post_send_threads)) {
    return false;
  }
  // Has to come before tcp_.start: the deadline is handed over once per start, and this is the
  // place where a value from set_tcp_frame_deadline takes effect.
  tcp_.set_read_deadline(frame_deadline_ms_);
  if (!tcp_.start(this, cfg->tcp_completion_threads.data(), uint32_t(cfg->tcp_completion_threads.size()),
                  cfg->tcp_post_receive_threads.data(), uint32_t(cfg->tcp_post_receive_threads.size()),
                  cfg->tcp_post_send_threads.data(), uint32_t(cfg->tcp_post_send_threads.size()))) {
    // Undoes the first half, so that a failed start leaves neither transport running and can be
    // tried again.
    rudp_.stop();
    return false;
  }
  started_.store(true, std::memory_order_release);
  return true;
}

// Must not be called from a completion or notifier: those run while their operation still holds
// its count, and the wait below would then wait for its own caller. state_lock_ stays held
// throughout, so a start or registration from another thread waits until the stop is done.
void NetEventCPU::stop() {
  std::lock_guard<std::mutex> guard(state_lock_);
  // Clearing the flag first makes enter() fail, so completions post no further reads and failed
  // accepts are not reported as lost listeners. The exchange also lets a second stop return at
  // once.
  if (!started_.exchange(false, std::memory_order_acq_rel)) return;
  // Every pending operation now completes with failure and gives back its
  // count; nothing new begins.
  tcp_.remove_all_listen_sockets();
  tcp_.close_all_connections();
  rudp_.stop();
  {
    std::unique_lock<std::mutex> wait(inflight_lock_);
    inflight_zero_.wait(wait, [&] { return inflight_ == 0; });
  }
  // Only after the wait, because the completions waited for still call into tcp_, for example to
  // close their connection.
  tcp_.stop();
  {
    std::lock_guard<std::mutex> tables(lock_);
    tcp_sockets_.clear();
    tcp_connecting_.clear();
    tcp_listen_.clear();
    udp_sockets_.clear();
    udp_listen_.clear();
    streams_.clear();
  }
  stream_counter_.store(0);
  // Forgets the registrations without deleting anything, as the pointers belong to their
  // registrants. They have to be registered again before the next start.
  preprocessors_.clear();
  std::unique_lock<std::shared_mutex> defaults(defaults_lock_);
  tcp_default_ = GMAddrEx();
  udp_default_ = GMAddrEx();
}

// Takes effect at the next start; a running core keeps the deadline it was started with.
void NetEventCPU::set_tcp_frame_deadline(uint32_t deadline_ms) {
  std::lock_guard<std::mutex> guard(state_lock_);
  frame_deadline_ms_ = deadline_ms;
}

// Refused while started, because on_recv_msg walks the list without a lock and relies on it not
// changing. The order of registration is the order of the calls.
AM_ECODE NetEventCPU::reg_preprocessor(IOMsgPreprocessor* preprocessor) {
  std::lock_guard<std::mutex> guard(state_lock_);
  if (started()) {
    EV_LOG(3, "NetEventCPU::reg_preprocessor", "can't reg_preprocessor after evmodle is started");
    return AM_ALREADY_STARTED;
  }
  for (IOMsgPreprocessor* each : preprocessors_) {
    if (each == preprocessor) {
      EV_LOG(2, "NetEventCPU::reg_preprocessor", "already registered");
      return AM_SUCCESS;
    }
  }
  preprocessors_.push_back(preprocessor);
  return AM_SUCCESS;
}

AM_ECODE NetEventCPU::unreg_preprocessor(IOMsgPreprocessor* preprocessor) {
  std::lock_guard<std::mutex> guard(state_lock_);
  if (started()) {
    EV_LOG(3, "NetEventCPU::unreg_preprocessor", "can't unreg_preprocessor after evmodle is started");
    return AM_ALREADY_STARTED;
  }
  for (auto each = preprocessors_.begin(); each != preprocessors_.end(); ++each) {
    if (*each == preprocessor) {
      preprocessors_.erase(each);
      return AM_SUCCESS;
    }
  }
  EV_LOG(3, "NetEventCPU::unreg_preprocessor", "can't find preprocessor");
  return AM_UDP_WRITE_FAILD;
}

// Takes one count for an operation. Whoever gets true owes exactly one leave(), either on the same
// path or in the completion the operation ends in; a missing one makes stop() wait forever, an
// extra one lets it go on too early.
bool NetEventCPU::enter() {
  std::lock_guard<std::mutex> guard(inflight_lock_);
  // Checked under the lock stop waits on: once stop has seen the count at
  // 0, nobody enters.
  if (!started()) return false;
  ++inflight_;
  return true;
}

void NetEventCPU::leave() {
  std::lock_guard<std::mutex> guard(inflight_lock_);
  // Signalled with the lock held, so stop() cannot go on, and perhaps destroy the object, before
  // this thread has let go of it.
  if (--inflight_ == 0) inflight_zero_.notify_all();
}

// Opens a listener and records its callbacks under the address. For TCP, count goes to the listen
// socket; for UDP it is the number of receives kept posted. A port of 0 is refused, as there would
// be no fixed address to listen on.
AM_ECODE NetEventCPU::add_listen_addr(const GMAddrEx& addr, AM_NET_PROTOCOL protocol, ListenLostCallback lost,
                                      RelistenCallback relisten, uint32_t count, bool is_default) {
  if (!enter()) return AM_NOT_STARTED;
  AM_ECODE result = AM_SUCCESS;
  GMAddrEx listen = addr;
  if (addr.port == 0) {
    EV_LOG(3, "NetEventCPU::add_listen_addr", "faild:addr.m_port==0");
    result = AM_ADDRESS_ERROR;
  } else if (protocol == AM_NET_PROTOCOL_TCP) {
    if (!tcp_.add_listen_socket(listen, count)) {
      EV_LOG(3, "NetEventCPU::add_listen_addr", "fail to add_listen_socket");
      result = AM_UDP_WRITE_FAILD;
    } else {
      std::lock_guard<std::mutex> tables(lock_);
      // emplace leaves an entry that is already there untouched, callbacks included.
      tcp_listen_.emplace(listen, ListenItem{false, lost, relisten});
    }
  } else if (protocol == AM_NET_PROTOCOL_UDP) {
    // The option slots go by kind of socket: 0 and 1 for accepted TCP connections, 2 and 3 for
    // opened ones, 4 and 5 for UDP listeners, 6 and 7 for UDP sockets made for sending.
    const EvmodelSocketOptions options = AMManager::instance()->sock_options();
    uint64_t cpid = 0;
    {
      std::lock_guard<std::mutex> tables(lock_);
      cpid = add_udp_socket(listen, options.values[4], options.values[5]);
      if (cpid != 0) udp_listen_.emplace(listen, ListenItem{false, lost, relisten});
    }
    if (cpid == 0) {
      EV_LOG(3, "NetEventCPU::add_listen_addr", "add_socket faild：%d", AM_UDP_WRITE_FAILD);
      result = AM_UDP_WRITE_FAILD;
    } else {
      // Outside lock_, since a receive that fails at once completes on this thread and
      // on_udp_msg_recv takes that lock.
      for (uint32_t i = 0; i < count; ++i) post_udp_receive(cpid, listen);
    }
  } else {
    result = AM_BAD_PARAMETER;
  }
  // Only after success: set_default creates a table entry for an address that has none, which
  // would list a listener that does not exist.
  if (result == AM_SUCCESS && is_default) set_default(protocol == AM_NET_PROTOCOL_TCP, listen);
  leave();
  return result;
}

// Takes defaults_lock_ before lock_. This is the one place that holds both, and code that needs
// both has to keep this order to avoid a deadlock.
bool NetEventCPU::set_default(bool tcp, const GMAddrEx& addr) {
  std::unique_lock<std::shared_mutex> defaults(defaults_lock_);
  std::lock_guard<std::mutex> tables(lock_);
  GMAddrEx& current = tcp ? tcp_default_ : udp_default_;
  std::map<GMAddrEx, ListenItem>& listen = tcp ? tcp_listen_ : udp_listen_;
  auto old = listen.find(current);
  if (current.port != 0 && old != listen.end()) old->second.is_default = false;
  current = addr;
  listen[addr].is_default = true;
  return true;
}

// The default address cannot be removed; another one has to be made default first. The check
// releases defaults_lock_ before the tables are locked.
AM_ECODE NetEventCPU::remove_listen_addr(const GMAddrEx& addr, AM_NET_PROTOCOL protocol) {
  if (!enter()) return AM_NOT_STARTED;
  AM_ECODE result = AM_SUCCESS;
  if (protocol != AM_NET_PROTOCOL_TCP && protocol != AM_NET_PROTOCOL_UDP) {
    result = AM_BAD_PARAMETER;
  } else {
    const bool tcp = protocol == AM_NET_PROTOCOL_TCP;
    bool is_default = false;
    {
      std::shared_lock<std::shared_mutex> defaults(defaults_lock_);
      is_default = (tcp ? tcp_default_ : udp_default_) == addr;
    }
    if (is_default) {
      EV_LOG(3, "NetEventCPU::remove_listen_addr", tcp ? "m_tcp_default_addr == addr" : "m_udp_default_addr == addr");
      result = AM_DEFAULT_ADDR_IN_USE;
    } else if (tcp) {
      {
        // Out of the table first: the accepts that the close fails are
        // then not taken for a lost listener.
        std::lock_guard<std::mutex> tables(lock_);
        tcp_listen_.erase(addr);
      }
      tcp_.remove_listen_socket(addr);
    } else {
      {
        // Out of the table first: the receives that the close fails are
        // then not posted again.
        std::lock_guard<std::mutex> tables(lock_);
        udp_sockets_.erase(addr);
        udp_listen_.erase(addr);
      }
      if (rudp_.port().remove_socket(addr) != 0) {
        EV_LOG(3, "NetEventCPU::remove_listen_addr", "m_rudp.del_socket:%d", AM_UDP_WRITE_FAILD);
        result = AM_UDP_WRITE_FAILD;
      }
    }
  }
  leave();
  return result;
}

// Lists the TCP addresses first, so an index below tcp_count means TCP: with 2 TCP and 3 UDP
// addresses, entries 0 and 1 are TCP and 2 to 4 are UDP. Addresses beyond capacity are left out
// and the result is still AM_SUCCESS.
AM_ECODE NetEventCPU::get_listen_addrs(ListenAddrInfo* infos, uint32_t capacity, int* counter) {
  if (!enter()) return AM_NOT_STARTED;
  std::vector<GMAddrEx> addrs;
  tcp_.get_listen_addrs(addrs);
  const size_t tcp_count = addrs.size();
  rudp_.port().get_socket_addrs(addrs);
  GMAddrEx tcp_default;
  GMAddrEx udp_default;
  {
    std::shared_lock<std::shared_mutex> defaults(defaults_lock_);
    tcp_default = tcp_default_;
    udp_default = udp_default_;
  }
  for (uint32_t i = 0; i < addrs.size() && i < capacity; ++i) {
    const bool tcp = i < tcp_count;
    infos[i] = ListenAddrInfo{addrs[i], tcp ? AM_NET_PROTOCOL_TCP : AM_NET_PROTOCOL_UDP,
                              addrs[i] == (tcp ? tcp_default : udp_default)};
    // Added to, not set, so the caller has to start it at 0 to get the number of entries written.
    if (counter) ++*counter;
  }
  leave();
  return AM_SUCCESS;
}

// Here a ConnID holds {UDP default, TCP default}, not the {local, remote} of the transport
// callbacks. conn is filled in even when the result is an error. The TCP default needs both
// address and port, the UDP one either: a UDP default with only port 9000 passes, a TCP default
// with only port 9000 does not.
AM_ECODE NetEventCPU::get_connid(ConnID& conn) {
  if (!enter()) return AM_NOT_STARTED;
  {
    std::shared_lock<std::shared_mutex> defaults(defaults_lock_);
    conn = ConnID(udp_default_, tcp_default_);
  }
  leave();
  const bool tcp_set = has_number_and_port(conn.second);
  const bool udp_set = conn.first.ipv4 != 0 || conn.first.port != 0;
  return tcp_set && udp_set ? AM_SUCCESS : AM_UNSET_ALL_DEFAULT_ADDR;
}

// The single way out for a request that reports through its notifier. Callers call leave() only
// afterwards, so stop() does not return while a notifier is running. The request is gone after
// this call.
void NetEventCPU::notify_and_free(SendRequest* request, AM_ECODE result, uint32_t bytes, const GMAddrEx& local) {
  if (request->stream_notifier) {
    request->stream_notifier->on_setup_msg_stream(result, request->stream, request->net_protocol, request->remote,
                                                  local);
    delete request;
    return;
  }
  // Still null if the request failed before its header was allocated. Only the header belongs to
  // the request; the body pieces go back to the notifier, which is why it is given bufs + 1.
  if (request->bufs[0].buf) XMemPool::dealloc(request->bufs[0].buf);
  request->notifier->on_send_msg(result, request->dest, request->msg_id, request->bufs + 1, request->count,
                                 request->total, bytes, local);
  delete request;
}

// Turns the caller's choice of local address and port into what the lookups expect, where 0 means
// "any". With a default port of 7000, AM_SPORT_DEFAULT gives 7000, AM_SPORT_ANY and AM_SPORT_NEW
// give 0, and any other choice keeps the given port, which then must not be 0.
AM_ECODE NetEventCPU::resolve_local(bool tcp, const GMAddrEx& given, AM_SIP_TYPE sip, AM_SPORT_TYPE sport,
                                    GMAddrEx& local) {
  GMAddrEx fallback;
  {
    std::shared_lock<std::shared_mutex> defaults(defaults_lock_);
    fallback = tcp ? tcp_default_ : udp_default_;
  }
  local = given;
  if (sip == AM_SIP_DEFAULT) local.ipv4 = fallback.ipv4;
  if (sip == AM_SIP_ANY) local.ipv4 = 0;
  if (sport == AM_SPORT_DEFAULT) {
    if (fallback.port == 0) {
      EV_LOG(3, "NetEventCPU::addr_process", "NetEventCPU::addr_process()->AM_UNSET_ALL_DEFAULT_ADDR");
      return AM_UNSET_ALL_DEFAULT_ADDR;
    }
    local.port = fallback.port;
  } else if (sport == AM_SPORT_ANY || sport == AM_SPORT_NEW) {
    local.port = 0;
  } else if (given.port == 0) {
    EV_LOG(3, "NetEventCPU::addr_process", "NetEventCPU::addr_process()->AM_ADDRESS_ERROR");
    return AM_ADDRESS_ERROR;
  }
  return AM_SUCCESS;
}

// Every outcome reaches the notifier, and refusals do so on the calling thread before this
// returns. The piece descriptors are copied but not the bytes they point to, so the body has to
// stay in place until on_send_msg is called.
void NetEventCPU::asyn_send_msg(SendMsgNotifier* notifier, uint64_t src_sid, const MsgDest& dest, uint32_t msg_id,
                                const GMBUF* bufs, uint32_t count, uint32_t total, uint32_t priority,
                                uint32_t value, const GMAddrEx& local, AM_SIP_TYPE sip, AM_SPORT_TYPE sport) {
  if (!enter()) {
    EV_LOG(3, "NetEventCPU::asyn_send_msg", "req_access() fiald: %d", AM_NOT_STARTED);
    notifier->on_send_msg(AM_NOT_STARTED, dest, msg_id, bufs, count, total, 0, local);
    return;
  }
  // The empty braces zero all buffer slots, which lets notify_and_free tell whether a header was
  // allocated.
  auto* request = new (std::nothrow) SendRequest{notifier, src_sid, 0, priority, msg_id, {}, 0, total, dest,
                                                 GMAddrEx(), local, sport, nullptr, MsgStream{},
                                                 AM_NET_PROTOCOL_TCP, 0};
  // bufs has room for kMaxBodyPieces pieces after the header slot, so the count is checked before
  // the copy below.
  if (!request || count > evmodel::kMaxBodyPieces) {
    notifier->on_send_msg(request ? AM_MSG_TOO_LONG : AM_NO_MEMORY, dest, msg_id, bufs, count, total, 0, local);
    delete request;
    leave();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) request->bufs[1 + i] = bufs[i];
  request->count = count;

  // Where it goes.
  AM_ECODE result = AM_SUCCESS;
  // Stays 0 unless the destination names its own connection or socket. When it does, the local
  // address choices given by the caller are ignored.
  uint64_t reply_cpid = 0;
  switch (dest.type()) {
    case MsgDest::MSG_DEST_REMOTE:
      request->dst_sid = dest.session_id();
      if (dest.protocol() == AM_PROTOCOL_TCP) {
        // A remote destination's pair is {UDP address, TCP address}, the same layout get_connid
        // fills in.
        request->remote = dest.conn().second;
      } else if (is_udp(dest.protocol())) {
        request->remote = dest.conn().first;
      } else {
        EV_LOG(3, "NetEventCPU::check_parameter", "NetEventCPU::get_some_info() dest.m_protocol:%d filid",
               dest.protocol());
        result = AM_BAD_PARAMETER;
      }
      break;
    case MsgDest::MSG_DEST_SENDER: {
      const GMEmbedSmartPtr<Sender>& sender = dest.sender();
      if (!sender || !sender->valid() || (sender->protocol() != AM_PROTOCOL_TCP && !is_udp(sender->protocol()))) {
        result = AM_BAD_PARAMETER;
        break;
      }
      request->dst_sid = sender->remote_sid();
      request->remote = sender->remote_addr();
      request->local = sender->local_addr();
      // The casts rest on the protocol alone: TcpSender always answers TCP, and UdpSender was made
      // with a UDP or RUDP protocol. Another Sender class answering with these protocols would
      // break them.
      reply_cpid = sender->protocol() == AM_PROTOCOL_TCP ? static_cast<TcpSender*>(sender.get())->cpid()
                                                         : static_cast<UdpSender*>(sender.get())->cpid();
      if (reply_cpid == 0) result = AM_BAD_PARAMETER;
      break;
    }
    case MsgDest::MSG_DEST_STREAM: {
      const MsgStream& stream = dest.stream();
      // The low three bits hold the protocol and the rest the stream number, so a value below 8
      // has number 0. That number is not given out, as the counter is raised before its first use.
      if (stream.value < 8) {
        EV_LOG(3, "NetEventCPU::check_parameter", "ms.stream_num:%d AM_BAD_PARAMETER", int(stream.stream_num()));
        result = AM_BAD_PARAMETER;
        break;
      }
      if (stream.net_protocol() != AM_NET_PROTOCOL_TCP) {
        EV_LOG(3, "NetEventCPU::check_parameter", "ms.net_protocol:%d AM_NOT_SUPPORT", int(stream.net_protocol()));
        result = AM_NOT_SUPPORT;
        break;
      }
      std::lock_guard<std::mutex> tables(lock_);
      auto found = streams_.find(stream.stream_num());
      if (found == streams_.end()) {
        EV_LOG(3, "NetEventCPU::check_parameter", "AM_MSG_STREAM_NOEXIST %d", int(stream.stream_num()));
        result = AM_MSG_STREAM_NOEXIST;
        break;
      }
      request->dst_sid = found->second.dst_sid;
      request->remote = found->second.remote;
      request->local = found->second.local;
      reply_cpid = found->second.cpid;
      break;
    }
    default:
      result = AM_BAD_PARAMETER;
  }
  if (result == AM_SUCCESS && !has_number_and_port(request->remote)) {
    EV_LOG(3, "NetEventCPU::check_parameter", "AM_BAD_PARAMETER remote_addr.m_ip:%d remote_addr.m_port:%d",
           request->remote.ipv4, request->remote.port);
    result = AM_BAD_PARAMETER;
  }
  if (result != AM_SUCCESS) {
    EV_LOG(3, "NetEventCPU::asyn_send_msg", "fail to check_parameter. %d", result);
    notify_and_free(request, result, 0, request->local);
    leave();
    return;
  }
  const bool tcp = dest.protocol() == AM_PROTOCOL_TCP || dest.type() == MsgDest::MSG_DEST_STREAM;
  // From here the request and its count pass to the callee, which may already have freed the
  // request when it returns. Nothing below the hand-over may touch it.
  if (reply_cpid != 0) {
    if (tcp) {
      write_tcp(request, reply_cpid);
    } else {
      send_udp(request, reply_cpid);
    }
    return;
  }
  result = resolve_local(tcp, local, sip, sport, request->local);
  uint64_t cpid = 0;
  if (result == AM_SUCCESS && !tcp) {
    bool made = false;
    {
      std::lock_guard<std::mutex> tables(lock_);
      cpid = get_udp_socket(request->local, sport, made);
    }
    if (cpid == 0) result = AM_UDP_WRITE_FAILD;
    // Outside the lock: a receive refused at once reports on this thread.
    for (uint32_t i = 0; made && i < kSendSocketReceives; ++i) post_udp_receive(cpid, request->local);
  }
  if (result != AM_SUCCESS) {
    EV_LOG(3, "NetEventCPU::asyn_send_msg", tcp ? "fail to syn_get_tcpconnection():%d" : "fail to get_udp_socket():%d",
           result);
    notify_and_free(request, result, 0, request->local);
    leave();
    return;
  }
  if (tcp) {
    send_tcp(request);
  } else {
    send_udp(request, cpid);
  }
}

// The caller must hold lock_, and the pointer returned is good only until it is released. A zero
// address or port in local matches anything: with connections from ports 5001 and 5002, asking for
// port 5002 finds the second, asking for port 0 the first in the list.
const NetEventCPU::TcpSocketItem* NetEventCPU::find_tcpconnection(const GMAddrEx& remote,
                                                                  const GMAddrEx& local) const {
  auto found = tcp_sockets_.find(remote);
  if (found == tcp_sockets_.end()) return nullptr;
  for (const TcpSocketItem& item : found->second) {
    const bool fits = local.ipv4 == 0 ? (local.port == 0 || item.local.port == local.port)
                                      : (local.port == 0 ? item.local.ipv4 == local.ipv4 : item.local == local);
    if (fits) return &item;
  }
  return nullptr;
}

// Uses a listed connection, joins a connect under way, or opens a new connection. The choice is
// made in one hold of lock_, so two sends to the same remote from the same local address cannot
// both open a shared connect.
void NetEventCPU::send_tcp(SendRequest* request) {
  bool open = false;
  bool shared = false;
  uint64_t cpid = 0;
  {
    std::lock_guard<std::mutex> tables(lock_);
    if (request->sport == AM_SPORT_NEW) {
      // A connection asked for as new is not listed as pending, so no other send waits for it. It
      // is listed for general use once it is connected.
      open = true;
    } else if (const TcpSocketItem* item = find_tcpconnection(request->remote, request->local)) {
      cpid = item->cpid;
      request->local = item->local;
    } else {
      // Wait for a connect already under way from the same local address,
      // or open one that later sends from that address may wait for.
      std::vector<PendingConnect>& pending = tcp_connecting_[request->remote];
      for (PendingConnect& entry : pending) {
        if (entry.local == request->local) {
          entry.waiting.push_back(request);
          // Returns without leave(): the waiting request keeps its count until on_tcp_connect
          // writes or fails it.
          return;
        }
      }
      pending.push_back(PendingConnect{request->local, {}});
      // The request that opens the connect is not in the waiting list; it travels as the first
      // context value. The second tells on_tcp_connect whether there is a pending entry to look
      // after.
      open = shared = true;
    }
  }
  if (!open) {
    write_tcp(request, cpid);
    return;
  }
  tcp_.asyn_connect(request->remote, request->local, reinterpret_cast<uint64_t>(request), shared ? 1 : 0, this);
}

// With A opening the connect and B and C waiting, the first round writes A and the second B and C.
// If D joins meanwhile a third round writes it, and the round that finds nobody waiting lists the
// connection. A failed connect goes through the same rounds, failing each request.
void NetEventCPU::on_tcp_connect(int result, uint64_t cpid, const ConnID& conn, uint64_t ctx1, uint64_t ctx2) {
  auto* request = reinterpret_cast<SendRequest*>(ctx1);
  const bool connected = result == aio::kTcpSuccess;
  if (connected) {
    const EvmodelSocketOptions options = AMManager::instance()->sock_options();
    tcp_.set_buffer_size(cpid, options.values[2], options.values[3]);
    post_frame_read(cpid);
  }
  // Copied now, because the first round may free the request and also overwrites its local
  // address, while the pending entry is found by the address originally asked for.
  const GMAddrEx remote = request->remote;
  const GMAddrEx local = request->local;
  // The sends that waited for this connect go out in the order they came,
  // and before any later one: while they are written the connect stays
  // listed as under way, so a send meanwhile joins the waiting ones; only
  // when none is left is the connection listed for sends to use directly.
  std::vector<SendRequest*> batch{request};
  for (;;) {
    for (SendRequest* each : batch) {
      if (connected) {
        each->local = conn.first;
        write_tcp(each, cpid);
      } else {
        EV_LOG(3, "NetEventCPU::on_get_tcpconnection", "fail to get tcp connection %d", AM_TCP_CONNECT_FAILD);
        notify_and_free(each, AM_TCP_CONNECT_FAILD, 0, each->local);
        leave();
      }
    }
    batch.clear();
    std::lock_guard<std::mutex> tables(lock_);
    // Looked up anew in each round: the lock was released while writing, and other sends may have
    // added entries and moved the vector's elements.
    auto pending = ctx2 != 0 ? tcp_connecting_.find(remote) : tcp_connecting_.end();
    auto entry = pending != tcp_connecting_.end()
                     ? std::find_if(pending->second.begin(), pending->second.end(),
                                    [&](const PendingConnect& p) { return p.local == local; })
                     : std::vector<PendingConnect>::iterator{};
    const bool listed = pending != tcp_connecting_.end() && entry != pending->second.end();
    if (listed && !entry->waiting.empty()) {
      // Takes the waiting requests out under the lock; continue then releases it, so the writes
      // and notifiers run without it.
      batch.swap(entry->waiting);
      continue;
    }
    // Listing the connection and dropping the pending entry happen in one hold of lock_, so a send
    // sees either the connect under way or the finished connection and opens no second one in
    // between. After a failure only the entry goes, and the next send tries a new connect.
    if (connected) tcp_sockets_[conn.second].push_back(TcpSocketItem{cpid, conn.first, conn.second});
    if (listed) {
      pending->second.erase(entry);
      if (pending->second.empty()) tcp_connecting_.erase(pending);
    }
    break;
  }
}

void NetEventCPU::write_tcp(SendRequest* request, uint64_t cpid) {
  // A stream set-up only needed the connection. Nothing is written to the peer for it.
  if (request->stream_notifier) {
    complete_stream(request, AM_SUCCESS, cpid);
    return;
  }
  char* header = XMemPool::alloc(evmodel::kTcpFrameHeaderSize, "anonymous");
  if (!header) {
    notify_and_free(request, AM_NO_MEMORY, 0, request->local);
    leave();
    return;
  }
  // The frame's length comes from total and not from adding up the pieces. The two have to agree,
  // or the peer loses its place in the byte stream.
  evmodel::write_tcp_frame_header(reinterpret_cast<uint8_t*>(header), request->total, request->priority,
                                  request->msg_id, request->src_sid, request->dst_sid);
  request->bufs[0] = GMBUF{uint32_t(evmodel::kTcpFrameHeaderSize), header};
  tcp_.asyn_writev(this, cpid, request->bufs, request->count + 1, reinterpret_cast<uint64_t>(request));
}

void NetEventCPU::on_tcp_writev(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                                uint32_t bytes, uint64_t ctx1, uint64_t ctx2) {
  auto* request = reinterpret_cast<SendRequest*>(ctx1);
  // On success the connection's real local address is reported, on failure the one the request was
  // last given.
  const GMAddrEx local = result == aio::kTcpSuccess ? conn.first : request->local;
  notify_and_free(request, result == aio::kTcpSuccess ? AM_SUCCESS : AM_UDP_WRITE_FAILD, bytes, local);
  leave();
}

void NetEventCPU::on_tcp_accept(int result, uint64_t cpid, const ConnID& conn) {
  if (!enter()) return;
  if (result == aio::kTcpSuccess) {
    const EvmodelSocketOptions options = AMManager::instance()->sock_options();
    tcp_.set_buffer_size(cpid, options.values[0], options.values[1]);
    {
      // Listed before the first read is posted, so that a read that fails at once finds the entry
      // to remove.
      std::lock_guard<std::mutex> tables(lock_);
      tcp_sockets_[conn.second].push_back(TcpSocketItem{cpid, conn.first, conn.second});
    }
    post_frame_read(cpid);
  } else {
    on_listen_lost(conn.first);
  }
  leave();
}

// Several accepts may be pending on one listener and all fail with it. The first to get here takes
// the table entry out, so the lost callback runs once; the others find no entry, or find the
// address listening again, and return.
void NetEventCPU::on_listen_lost(const GMAddrEx& local) {
  ListenItem item{};
  GMAddrEx addr = local;
  {
    std::lock_guard<std::mutex> tables(lock_);
    auto found = tcp_listen_.find(local);
    if (found == tcp_listen_.end()) {
      // A listener opened with only a port is recorded under that form, while the failed accept
      // may report a full address. So the port alone is tried second.
      addr = GMAddrEx(local.port);
      found = tcp_listen_.find(addr);
    }
    if (found == tcp_listen_.end()) return;
    // The failed accepts of a listener that was lost (or removed) before
    // are reported too; they say nothing about the one listening now.
    if (tcp_.is_listening(addr)) return;
    item = found->second;
    tcp_listen_.erase(found);
  }
  remove_listen_addr(addr, AM_NET_PROTOCOL_TCP);
  if (!item.lost) return;
  const ListenAddrInfo info{addr, AM_NET_PROTOCOL_TCP, item.is_default};
  // Called without lock_, as the callback is free to call back in. A result other than 0 asks to
  // listen again, and the relisten callback runs only if that succeeded.
  if (item.lost(AM_LISTEN_LOST, &info) != 0 &&
      add_listen_addr(addr, AM_NET_PROTOCOL_TCP, item.lost, item.relisten, 10, item.is_default) == AM_SUCCESS &&
      item.relisten) {
    item.relisten(&info);
  }
}

// Begins the next frame on a connection. The read has its own count, so the completion that calls
// this can still release its own afterwards.
void NetEventCPU::post_frame_read(uint64_t cpid) {
  if (!enter()) return;
  char* header = XMemPool::alloc(evmodel::kTcpFrameHeaderSize, "NetEventCPU::asyn_receive_msg :tcp & msg head");
  if (!header) {
    EV_LOG(3, "NetEventCPU::asyn_receive_msg", "fail to alloc tcp&msg head");
    tcp_.close_connection(cpid);
    leave();
    return;
  }
  // on_tcp_readv parses the header while only part of it may have arrived; zeroing makes the bytes
  // not yet received read as 0 and not as leftover memory.
  std::memset(header, 0, evmodel::kTcpFrameHeaderSize);
  // Untimed: a connection may stay quiet between messages as long as its
  // peer likes. Up to a whole header, never more: every frame has one.
  tcp_.asyn_readv(this, cpid, GMBUF{uint32_t(evmodel::kTcpFrameHeaderSize), header}, kFrameHeader,
                  reinterpret_cast<uint64_t>(header), aio::TcpReadMode::first_bytes);
}

// Several connections may lead to the same remote, so the entry is picked by cpid. The remote's
// key goes with its last connection.
void NetEventCPU::del_tcpconnect_info(uint64_t cpid, const GMAddrEx& remote) {
  std::lock_guard<std::mutex> tables(lock_);
  auto found = tcp_sockets_.find(remote);
  if (found == tcp_sockets_.end()) return;
  std::vector<TcpSocketItem>& items = found->second;
  for (auto item = items.begin(); item != items.end(); ++item) {
    if (item->cpid == cpid) {
      items.erase(item);
      break;
    }
  }
  if (items.empty()) tcp_sockets_.erase(found);
}

// Handles the completions of both header and body reads, told apart by ctx1. A path that posts a
// further read of the same frame returns early and passes its count on; the others reach the end,
// where the connection is either closed or given its next header read.
void NetEventCPU::on_tcp_readv(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                               uint32_t bytes, uint64_t ctx1, uint64_t ctx2) {
  char* buffer = count > 0 ? bufs[0].buf : nullptr;
  auto* context = reinterpret_cast<BodyContext*>(ctx2);
  if (ctx1 == kFrameHeader) {
    buffer = reinterpret_cast<char*>(ctx2);  // the whole header's allocation
    context = nullptr;
  }
  bool close = result != aio::kTcpSuccess;
  if (result == aio::kTcpTimeout)
    EV_LOG(3, "NetEventCPU::on_tcp_readv", "%s from %s not complete within %u ms",
           ctx1 == kBody ? "message body" : "frame header", conn.second.toText().text, tcp_.read_deadline());
  if (!close && ctx1 == kFrameHeader) {
    // Bytes present from the start of the header. If the first read brought 3 bytes, the next one
    // is posted at buffer + 3; when that brings 5, its offset 3 plus 5 gives 8.
    const uint32_t have = uint32_t(bufs[0].buf - buffer) + bytes;
    const evmodel::TcpFrameHeader header = evmodel::read_tcp_frame_header(reinterpret_cast<uint8_t*>(buffer));
    const uint32_t max_body = uint32_t(EvModelCfg::instance()->tcp_max_msg_len);
    uint32_t length = 0;
    // The prefix alone may already announce a length that cannot be: the
    // connection closes then instead of waiting for the rest of a header.
    if (have >= evmodel::kTcpPrefixSize && !evmodel::tcp_frame_body_length(header, max_body, &length)) {
      EV_LOG(3, "NetEventCPU::on_tcp_readv", "bad message length %u from %s", header.msg_length,
             conn.second.toText().text);
      close = true;
    } else if (have < evmodel::kTcpFrameHeaderSize) {
      // The frame has begun: the rest of its header has to come in time (the
      // prefix first, so that a bad length is seen as soon as it is there).
      const uint32_t until = have < evmodel::kTcpPrefixSize ? uint32_t(evmodel::kTcpPrefixSize)
                                                           : uint32_t(evmodel::kTcpFrameHeaderSize);
      tcp_.asyn_readv(this, cpid, GMBUF{until - have, buffer + have}, kFrameHeader, ctx2,
                      aio::TcpReadMode::fill_in_time);
      return;  // the header read keeps the count
    } else {
      // The parsed header is a copy, so its buffer can go now. Setting the pointer to null keeps
      // the close path below from freeing it again.
      XMemPool::dealloc(buffer);
      buffer = nullptr;
      if (length == 0) {
        // A message without a body is delivered straight from its header, as a read of 0 bytes
        // would bring nothing.
        on_recv_msg(header.head.queued_priority(), header.head, nullptr, 0, cpid, conn, AM_PROTOCOL_TCP);
      } else {
        char* body = XMemPool::alloc(length, "on_tcp_readv: data buf");
        auto* next = body ? new (std::nothrow) BodyContext{header.head, body} : nullptr;
        if (!next) {
          // Without the body the stream is out of step: give the connection up.
          if (body) XMemPool::dealloc(body);
          close = true;
        } else {
          // In time too: a peer that stops inside a message holds the
          // connection's reader as much as one that stops inside a header.
          tcp_.asyn_readv(this, cpid, GMBUF{length, body}, kBody, reinterpret_cast<uint64_t>(next),
                          aio::TcpReadMode::fill_in_time);
          return;  // the body read keeps the count
        }
      }
    }
  } else if (!close) {
    on_recv_msg(context->head.queued_priority(), context->head, buffer, bytes, cpid, conn, AM_PROTOCOL_TCP);
    buffer = nullptr;  // the message owns it now
  }
  if (close) {
    if (result != aio::kTcpSuccess && result != aio::kTcpTimeout)
      EV_LOG(3, "NetEventCPU::on_tcp_readv", "fail:%d", result);
    tcp_.close_connection(cpid);
    del_tcpconnect_info(cpid, conn.second);
    if (buffer) XMemPool::dealloc(buffer);
  } else {
    // The next read is posted only after this message was handed on, so a connection has one read
    // at a time and its messages are passed on in the order they were sent.
    post_frame_read(cpid);
  }
  delete context;
  leave();
}

// Takes over body on every path: it is freed here when an allocation fails, and belongs to the
// message afterwards. conn is {local, remote} for datagrams too. No lock is held, so preprocessors
// may run on several threads at once.
void NetEventCPU::on_recv_msg(int32_t priority, const evmodel::MsgHead& head, char* body, uint32_t length,
                              uint64_t cpid, const ConnID& conn, AM_PROTOCOL protocol) {
  GMEmbedSmartPtr<ArrivedMsg> msg(new (std::nothrow) ArrivedMsg(ArrivedMsg::kOwnBody));
  GMEmbedSmartPtr<Sender> sender;
  if (protocol == AM_PROTOCOL_TCP) {
    sender = new (std::nothrow) TcpSender(head.src_sid, conn, cpid);
  } else {
    sender = new (std::nothrow) UdpSender(head.src_sid, protocol, conn.second, conn.first, cpid);
  }
  if (!msg || !sender) {
    if (body) XMemPool::dealloc(body);
    return;
  }
  msg->own_body(body, length);
  GMEmbedSmartPtr<Session> routed;
  for (IOMsgPreprocessor* preprocessor : preprocessors_) {
    // kDeliver ends the chain and kDrop discards the message; any other verdict lets the next
    // preprocessor look. A preprocessor may set routed to send the message to another session than
    // the one the head names.
    const int verdict =
        preprocessor->preprocess(head.dst_sid, head.src_sid, head.msg_id, body, int32_t(length), sender, routed);
    if (verdict == IOMsgPreprocessor::kDeliver) break;
    if (verdict == IOMsgPreprocessor::kDrop) {
      EV_LOG(3, "NetEventCPU::on_recv_msg", "NetEventCPU::on_recv_msg()->preprocess:%d", AM_PREPROC_FAILD);
      return;  // the message (and its body) goes with its last reference
    }
  }
  SessionImp* target = routed ? SessionImp::of(routed.get()) : nullptr;
  auto* event = new (std::nothrow) MsgArrivedEvent(priority, target ? target->id() : head.dst_sid, target,
                                                   std::move(sender), head.msg_id, std::move(msg));
  // The event is deleted here only when the queue refused it; once accepted it is no longer ours
  // to touch.
  if (event && AMManager::instance()->local_cpu().push_event(event) != AM_SUCCESS) delete event;
}

// The caller must hold lock_. The result 0 means failure. local is read again after the socket is
// added, and the callers pass that same value to post_udp_receive, so that the key matches when a
// receive completes.
uint64_t NetEventCPU::add_udp_socket(GMAddrEx& local, int receive_size, int send_size) {
  uint64_t cpid = 0;
  if (rudp_.port().add_socket(cpid, local, receive_size, send_size) != 0) {
    EV_LOG(3, "NetEventCPU::setup_udp_socket", "fail to add_socket cip:%d,ip:%d,port:%d", int(cpid), local.ipv4,
           local.port);
    return 0;
  }
  udp_sockets_[local] = cpid;
  return cpid;
}

// Finds a socket that fits, listening ones included, or makes one. The caller must hold lock_ and,
// when made comes back true, post the receives after releasing it.
uint64_t NetEventCPU::get_udp_socket(GMAddrEx& local, AM_SPORT_TYPE sport, bool& made) {
  made = false;
  if (sport != AM_SPORT_NEW) {
    if (local.ipv4 != 0 && local.port != 0) {
      auto found = udp_sockets_.find(local);
      if (found != udp_sockets_.end()) return found->second;
    } else {
      for (const auto& [addr, cpid] : udp_sockets_) {
        if ((local.ipv4 == 0 || local.ipv4 == addr.ipv4) && (local.port == 0 || local.port == addr.port)) {
          // Replaces the wildcard with the socket's own address, so that the notifier and a stream
          // entry carry the real one.
          local = addr;
          return cpid;
        }
      }
    }
  }
  const EvmodelSocketOptions options = AMManager::instance()->sock_options();
  const uint64_t cpid = add_udp_socket(local, options.values[6], options.values[7]);
  made = cpid != 0;
  return cpid;
}

// Each call posts a single receive with a count of its own. on_udp_msg_recv replaces it when it
// completes, which keeps the number posted on a socket steady.
void NetEventCPU::post_udp_receive(uint64_t cpid, const GMAddrEx& local) {
  if (!enter()) return;
  const uint32_t max_body = uint32_t(EvModelCfg::instance()->udp_max_msg_len);
  auto* context = new (std::nothrow) UdpRecvContext;
  char* head = context ? XMemPool::alloc(evmodel::kMsgHeadSize, "NetEventCPU::asyn_receive_msg : msg head") : nullptr;
  // With a limit of 0 a byte is still asked for, as a null result is read as failure; the length
  // announced to the receive stays 0.
  char* body = head ? XMemPool::alloc(max_body ? max_body : 1, "NetEventCPU::asyn_receive_msg : data ") : nullptr;
  if (!body) {
    EV_LOG(3, "NetEventCPU::asyn_receive_msg", head ? "fail to alloc data" : "fail to alloc msg head");
    if (head) XMemPool::dealloc(head);
    delete context;
    leave();
    return;
  }
  context->bufs[0] = GMBUF{uint32_t(evmodel::kMsgHeadSize), head};
  context->bufs[1] = GMBUF{max_body, body};
  context->local = local;
  rudp_.asyn_udp_recv(this, cpid, context->bufs, 2, reinterpret_cast<uint64_t>(context));
}

void NetEventCPU::on_udp_msg_recv(AM_ECODE result, uint64_t cpid, const GMAddrEx& from, const GMBUF* bufs,
                                  uint32_t count, uint32_t length, bool reliable, uint64_t ctx) {
  auto* context = reinterpret_cast<UdpRecvContext*>(ctx);
  char* head = context->bufs[0].buf;
  char* body = context->bufs[1].buf;
  const uint32_t max_body = context->bufs[1].len;
  const GMAddrEx local = context->local;
  delete context;
  bool repost = true;
  if (result != AM_SUCCESS) {
    EV_LOG(3, "NetEventCPU::on_udp_msg_recv", "fail:%d", result);
    // Only a socket that is gone (or a stopped core) ends receiving; a
    // datagram that failed the read costs nothing else.
    std::lock_guard<std::mutex> tables(lock_);
    auto found = udp_sockets_.find(local);
    // The cpid is compared as well, because the address may since have been given to a new socket,
    // which has its own receives.
    repost = found != udp_sockets_.end() && found->second == cpid;
  } else if (length < evmodel::kMsgHeadSize) {
    EV_LOG(2, "NetEventCPU::on_udp_msg_recv", "drop a datagram of %u bytes from %s", length, from.toText().text);
  } else if (length - evmodel::kMsgHeadSize > max_body) {
    EV_LOG(2, "NetEventCPU::on_udp_msg_recv", "receive buff size:%d is too small for msg(message size:%d)",
           int(max_body), int(length - evmodel::kMsgHeadSize));
  } else {
    const evmodel::MsgHead msg_head = evmodel::read_msg_head(reinterpret_cast<uint8_t*>(head));
    on_recv_msg(msg_head.queued_priority(), msg_head, body, length - uint32_t(evmodel::kMsgHeadSize), cpid,
                ConnID(local, from), reliable ? AM_PROTOCOL_RUDP : AM_PROTOCOL_UDP);
    body = nullptr;  // the message owns it
  }
  XMemPool::dealloc(head);
  if (body) XMemPool::dealloc(body);
  if (repost) post_udp_receive(cpid, local);
  leave();
}

// Takes over the request and its count, which on_udp_msg_send releases. Everything not plainly
// AM_PROTOCOL_UDP is sent reliably.
void NetEventCPU::send_udp(SendRequest* request, uint64_t cpid) {
  char* head = XMemPool::alloc(evmodel::kMsgHeadSize, "anonymous");
  if (!head) {
    notify_and_free(request, AM_NO_MEMORY, 0, request->local);
    leave();
    return;
  }
  evmodel::write_msg_head(reinterpret_cast<uint8_t*>(head), request->priority, request->msg_id, request->src_sid,
                          request->dst_sid);
  request->bufs[0] = GMBUF{uint32_t(evmodel::kMsgHeadSize), head};
  rudp_.asyn_udp_send(this, cpid, request->remote, request->bufs, request->count + 1,
                      request->dest.protocol() != AM_PROTOCOL_UDP, reinterpret_cast<uint64_t>(request));
}

void NetEventCPU::on_udp_msg_send(AM_ECODE result, uint64_t cpid, const GMAddrEx& remote, const GMBUF* bufs,
                                  uint32_t count, uint32_t bytes, uint64_t ctx) {
  auto* request = reinterpret_cast<SendRequest*>(ctx);
  // The notifier counts body bytes only, so the head is taken off; a send that did not get past
  // the head reports 0.
  notify_and_free(request, result, bytes >= evmodel::kMsgHeadSize ? bytes - uint32_t(evmodel::kMsgHeadSize) : 0,
                  request->local);
  leave();
}

// An error returned here is the whole answer and the notifier is not called. After AM_SUCCESS the
// outcome comes through the notifier, possibly before this function returns: a UDP stream is
// completed on this thread.
AM_ECODE NetEventCPU::asyn_setup_msgstream(SetupMsgStreamNotifier* notifier, AM_NET_PROTOCOL protocol,
                                           uint64_t dst_sid, const GMAddrEx& remote, const GMAddrEx& local,
                                           AM_SIP_TYPE sip, AM_SPORT_TYPE sport, uint32_t value) {
  if (!enter()) return AM_NOT_STARTED;
  if (protocol != AM_NET_PROTOCOL_TCP && protocol != AM_NET_PROTOCOL_UDP) {
    leave();
    return AM_BAD_PARAMETER;
  }
  auto* request = new (std::nothrow) SendRequest{nullptr, 0, dst_sid, 0, 0, {}, 0, 0, MsgDest(uint64_t{0}),
                                                 remote, local, sport, nullptr, MsgStream{},
                                                 AM_NET_PROTOCOL_TCP, 0};
  if (!request) {
    leave();
    return AM_NO_MEMORY;
  }
  request->stream_notifier = notifier;
  request->net_protocol = protocol;
  request->value = value;
  // Packs the protocol into the low three bits and the number above them: number 5 contributes 40,
  // to which the protocol's value is added. Numbering begins again at 1 after a stop.
  request->stream.value = uint64_t(protocol) | (++stream_counter_ << 3);
  const bool tcp = protocol == AM_NET_PROTOCOL_TCP;
  AM_ECODE result = resolve_local(tcp, local, sip, sport, request->local);
  uint64_t cpid = 0;
  bool made = false;
  if (result == AM_SUCCESS && !tcp) {
    {
      std::lock_guard<std::mutex> tables(lock_);
      cpid = get_udp_socket(request->local, sport, made);
    }
    if (cpid == 0) result = AM_UDP_WRITE_FAILD;
    for (uint32_t i = 0; made && i < kSendSocketReceives; ++i) post_udp_receive(cpid, request->local);
  }
  if (result != AM_SUCCESS) {
    EV_LOG(3, "NetEventCPU::asyn_setup_msgstream", tcp ? "fail to asyn_get_tcpconnection %d" : "fail to get_udp_socket:%d",
           result);
    // Deleted without notifying, as the caller learns of the failure from the return value.
    delete request;
    leave();
    return result;
  }
  if (tcp) {
    send_tcp(request);
  } else {
    complete_stream(request, AM_SUCCESS, cpid);
  }
  return AM_SUCCESS;
}

// Records the stream before telling the notifier, which can therefore send on it at once. lock_ is
// released in between, since such a send takes it again.
void NetEventCPU::complete_stream(SendRequest* request, AM_ECODE code, uint64_t cpid) {
  if (code == AM_SUCCESS) {
    std::lock_guard<std::mutex> tables(lock_);
    streams_[request->stream.stream_num()] =
        MsgStreamInfo{cpid, request->remote, request->local, request->net_protocol, request->dst_sid, request->value};
  }
  notify_and_free(request, code, 0, request->local);
  leave();
}

// Removes the stream's entry but leaves its connection open, as other sends and streams may share
// it. AM_TCP_CONNECT_NOEXIST only reports that the connection had gone already; the stream is
// removed in that case too.
AM_ECODE NetEventCPU::teardown_msg_stream(const MsgStream& stream) {
  if (!enter()) return AM_NOT_STARTED;
  AM_ECODE result = AM_SUCCESS;
  {
    std::lock_guard<std::mutex> tables(lock_);
    auto found = streams_.find(stream.stream_num());
    if (found == streams_.end()) {
      EV_LOG(3, "NetEventCPU::teardown_msg_stream", "msg_steam not exist");
      result = AM_MSG_STREAM_NOEXIST;
    } else {
      const MsgStreamInfo info = found->second;
      streams_.erase(found);
      if (info.protocol == AM_NET_PROTOCOL_TCP) {
        auto connections = tcp_sockets_.find(info.remote);
        bool present = false;
        if (connections != tcp_sockets_.end()) {
          for (const TcpSocketItem& item : connections->second) present = present || item.local == info.local;
        }
        if (!present) {
          EV_LOG(3, "NetEventCPU::dec_tcpconnect_count", "NetEventCPU::dec_tcpconnect_count->AM_TCP_CONNECT_NOEXIST");
          result = AM_TCP_CONNECT_NOEXIST;
        }
      }
    }
  }
  leave();
  return result;
}
