/*
 * Sends and receives datagrams through a completion port, and lets those marked reliable survive
 * loss by numbering, acknowledging and resending them. A send record travels to the port as an
 * integer context, comes back in the write completion, and for a reliable send then alternates
 * between the resend timer and the port until its outcome is known. The set of pending keys
 * carries the verdict: a received acknowledgement just erases the key, and whoever holds the
 * record next takes its absence for success. On the receiving side a table of recent keys filters
 * out duplicates, and a separate thread trims it.
 */
#include "evmodel/rudp.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "base/gmhelper/gm_clock.h"
#include "corekit/mempool/xmem_pool.h"
#include "evmodel/datagram_header.h"
#include "evmodel/evmodel_log.h"

namespace {
constexpr uint32_t kRecvExtra = 28;  // room for the datagram header beside the body and head
constexpr auto kRecyclePause = std::chrono::milliseconds(200);
}  // namespace

// One send from its first write to its final report. It has one holder at a time, the port during
// a write or the timer during a wait, so its fields need no lock. The entries of `bufs` point into
// the caller's memory, which must stay valid until the notifier is called because a resend reads
// it again.
struct RUdp::SendRecord {
  // kResend is set once the first write has succeeded, before the first wait; from then on a write
  // completion is that of a resend.
  enum State : uint32_t { kFirst = 0, kResend = 2 };
  State state = kFirst;
  bool reliable = false;
  bool ack = false;
  uint32_t number = 0;
  // Raised before the resend is written, as its completion multiplies the tolerance by it to get
  // the next wait.
  uint32_t resends = 0;
  GMAddrEx remote;
  uint64_t cpid = 0;
  GMBUF bufs[kMaxBuffers + 1] = {};  // [0] the header
  uint32_t count = 0;                // the caller's buffers
  UdpSendNotifier* notifier = nullptr;
  uint64_t context = 0;
};

// One posted receive. It outlives datagrams that are not delivered: repost hands the same context
// and buffer back to the port.
struct RUdp::RecvContext {
  GMBUF bufs[kMaxBuffers] = {};
  uint32_t count = 0;
  UdpRecvNotifier* notifier = nullptr;
  uint64_t context = 0;
  char* buffer = nullptr;  // the datagram
};

// A fixed start value would repeat, after a process restart on the same port, numbers that a peer
// may still hold in its receive keys; the peer would acknowledge those datagrams but drop them as
// duplicates.
RUdp::RUdp() : sequence_(static_cast<uint32_t>(std::time(nullptr))) {}

RUdp::~RUdp() { stop(); }

uint64_t RUdp::keep_ms() const {
  // The last resend leaves resend_start + tolerance x (1 + 2 + ... + n)
  // after the first transmission; a copy may still be on its way after it.
  const uint64_t n = settings_.resend_num;
  // The sum is the time until the sender gives up, write times aside. With start 100, tolerance 50
  // and 3 resends the waits are 150, 50, 100 and 150 ms, and 100 + 50 * (1 + 6) gives the same
  // 450. A key is then kept for 900 ms, or for min_time_ms if that is longer.
  const uint64_t window = settings_.resend_start_ms + settings_.resend_tolerance_ms * (1 + n * (n + 1) / 2);
  return std::max<uint64_t>(settings_.min_time_ms, 2 * window);
}

bool RUdp::start(const Settings& settings, const std::vector<aio::ThreadGroup>& completion,
                 const std::vector<aio::ThreadGroup>& receive, const std::vector<aio::ThreadGroup>& send) {
  // A second start succeeds without looking at its arguments; new settings take effect only after
  // a stop.
  if (running()) return true;
  settings_ = settings;
  auto* timer = new (std::nothrow) GMQuickTimer();
  if (!timer) return false;
  // The count starts at 0, so this reference is what the Release calls below and in stop give
  // back. `resend_` takes another one of its own.
  timer->AddRef();
  if (!timer->Start()) {
    timer->Release();
    return false;
  }
  if (!port_.start(completion.data(), uint32_t(completion.size()), receive.data(), uint32_t(receive.size()),
                   send.data(), uint32_t(send.size()))) {
    EV_LOG(3, "RUdp::start", "RUdp::start()-> UdpCompletionPort start faild");
    timer->Stop();
    timer->Release();
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(keys_lock_);
    quit_ = false;
  }
  try {
    // The recycler reads `settings_` without a lock, which works because they are stored before
    // the thread is created.
    recycler_ = std::thread([this] { msg_info_recycle(); });
  } catch (...) {
    EV_LOG(3, "RUdp::start", "RUdp::start()-> create thread faild");
    port_.stop();
    timer->Stop();
    timer->Release();
    return false;
  }
  {
    // Until this block has run, set_buf_timer fails because `resend_` has no queue.
    std::lock_guard<std::mutex> guard(timer_lock_);
    timer_ = timer;
    resend_.set(timer);
  }
  running_.store(true, std::memory_order_release);
  return true;
}

void RUdp::stop() {
  // The exchange lets one caller through, so a repeated stop, or the destructor after a stop, does
  // nothing.
  if (!running_.exchange(false, std::memory_order_acq_rel)) return;
  {
    std::lock_guard<std::mutex> guard(keys_lock_);
    quit_ = true;
  }
  recycler_wake_.notify_all();
  if (recycler_.joinable()) recycler_.join();

  // Waiting sends end now: their timers fire as cancelled while their
  // numbers are still pending, so they are reported as failed. Writes in
  // flight find no timer afterwards and fail the same way.
  GMQuickTimer* timer = nullptr;
  {
    std::lock_guard<std::mutex> guard(timer_lock_);
    timer = timer_;
    timer_ = nullptr;
    resend_.set(nullptr);
  }
  // Called outside `timer_lock_`: the cancelled timers run updata_buf_timeout, partly on this
  // thread, and a write completion may want that lock in set_buf_timer meanwhile.
  if (timer) {
    timer->Stop();
    timer->Release();  // the last reference: fires what is left, ends the thread
  }
  port_.stop();
  {
    // Cleared after the timer and the port have stopped, since a missing key means acknowledged:
    // emptied earlier, unfinished sends would be reported as successful.
    std::lock_guard<std::mutex> guard(pending_lock_);
    pending_.clear();
  }
  std::lock_guard<std::mutex> guard(keys_lock_);
  keys_.clear();
  recycle_list_.clear();
  key_count_.store(0, std::memory_order_release);
}

void RUdp::asyn_udp_send(UdpSendNotifier* notifier, uint64_t cpid, const GMAddrEx& remote, const GMBUF* bufs,
                         uint32_t count, bool reliable, uint64_t context) {
  uint64_t total = 0;
  for (uint32_t i = 0; i < count && i < kMaxBuffers; ++i) total += bufs[i].len;
  // One entry of the write is taken by the header, so at most kMaxBuffers - 1 caller buffers are
  // accepted. This and the other early failures call the notifier on the calling thread before the
  // method returns.
  if (count >= kMaxBuffers || !evmodel::datagram_fits(reliable, total)) {
    notifier->on_udp_msg_send(AM_MSG_TOO_LONG, cpid, remote, bufs, count, 0, context);
    return;
  }
  auto* record = new (std::nothrow) SendRecord;
  char* header = record ? XMemPool::alloc(evmodel::kReliableDatagramHeaderSize, "anonymous") : nullptr;
  if (!header) {
    delete record;
    notifier->on_udp_msg_send(AM_NO_MEMORY, cpid, remote, bufs, count, 0, context);
    return;
  }
  record->reliable = reliable;
  record->remote = remote;
  record->cpid = cpid;
  record->notifier = notifier;
  record->context = context;
  record->count = count;
  for (uint32_t i = 0; i < count; ++i) record->bufs[1 + i] = bufs[i];
  if (reliable) {
    // The number is entered as pending before the write, because the acknowledgement can arrive
    // before the write completion does. Entered later, that acknowledgement would erase nothing
    // and the datagram would be resent until it failed. The insertion is refused if the counter
    // has wrapped round to a number still pending for the same remote.
    record->number = ++sequence_;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> guard(pending_lock_);
      fresh = pending_.emplace(remote.ipv4, remote.port, record->number).second;
    }
    if (!fresh) {
      EV_LOG(3, "RUdp::asyn_udp_send", "push_send_buf fail!");
      XMemPool::dealloc(header);
      delete record;
      notifier->on_udp_msg_send(AM_UDP_WRITE_FAILD, cpid, remote, bufs, count, 0, context);
      return;
    }
  }
  const size_t size = evmodel::write_datagram_header(reinterpret_cast<uint8_t*>(header), reliable, false,
                                                     record->number, size_t(total));
  record->bufs[0] = GMBUF{uint32_t(size), header};
  // From here the record belongs to the write; its completion may free it on another thread, so
  // nothing may touch it after this call.
  port_.asyn_writev(this, cpid, remote, record->bufs, count + 1, reinterpret_cast<uint64_t>(record));
}

// The single end of a record that was handed to the port. The buffer array given to the notifier
// lies inside the record, past the header entry, and is gone once the call returns.
// Acknowledgements have no notifier and are just freed.
void RUdp::finish_send(SendRecord* record, AM_ECODE result, uint32_t bytes) {
  XMemPool::dealloc(record->bufs[0].buf);
  if (record->notifier) {
    record->notifier->on_udp_msg_send(result, record->cpid, record->remote, record->bufs + 1, record->count, bytes,
                                      record->context);
  }
  delete record;
}

// On true the record belongs to the timer and the caller must leave it alone; on false no callback
// will come, and the caller still has to finish it. The lock keeps stop from detaching the queue
// halfway through.
bool RUdp::set_buf_timer(SendRecord* record, uint32_t wait_ms) {
  std::lock_guard<std::mutex> guard(timer_lock_);
  if (resend_.SetTimer(wait_ms, this, &RUdp::updata_buf_timeout, record)) return true;
  EV_LOG(3, "RUdp::set_buf_timer", "fail to set timer");
  return false;
}

void RUdp::on_udp_writev(int result, uint64_t cpid, const GMAddrEx& address, const GMBUF* bufs, uint32_t count,
                         uint32_t bytes, uint64_t ctx1, uint64_t ctx2) {
  auto* record = reinterpret_cast<SendRecord*>(ctx1);
  const bool sent = result == aio::kUdpSuccess;
  const PendingKey key{record->remote.ipv4, record->remote.port, record->number};
  auto forget = [&] {
    std::lock_guard<std::mutex> guard(pending_lock_);
    return pending_.erase(key) == 1;
  };
  if (record->ack) {
    if (!sent) EV_LOG(3, "RUdp::on_udp_writev", "fail to send reliable ACK!");
    finish_send(record, AM_SUCCESS, 0);
    return;
  }
  if (!record->reliable) {
    finish_send(record, sent ? AM_SUCCESS : AM_UDP_WRITE_FAILD,
                sent && bytes >= evmodel::kPlainDatagramHeaderSize ? bytes - 8 : 0);
    return;
  }
  if (record->state == SendRecord::kResend) {
    // A resend went out (or failed; the next wait decides either way).
    if (!set_buf_timer(record, settings_.resend_tolerance_ms * record->resends)) {
      forget();
      finish_send(record, AM_UDP_WRITE_FAILD, 0);
    }
    return;
  }
  // A first write that fails is reported at once, without a resend.
  if (!sent) {
    forget();
    finish_send(record, AM_UDP_WRITE_FAILD, 0);
    return;
  }
  bool pending = false;
  {
    std::lock_guard<std::mutex> guard(pending_lock_);
    pending = pending_.count(key) == 1;
  }
  if (!pending) {  // the acknowledgement came first
    finish_send(record, AM_SUCCESS, bytes - uint32_t(evmodel::kReliableDatagramHeaderSize));
    return;
  }
  // Set before the timer is armed, since the timer thread may take over the record as soon as
  // SetTimer succeeds.
  record->state = SendRecord::kResend;
  if (!set_buf_timer(record, settings_.resend_start_ms + settings_.resend_tolerance_ms)) {
    forget();
    finish_send(record, AM_UDP_WRITE_FAILD, 0);
  }
}

// Decides what follows a wait. An acknowledgement does not cut the wait short, so success is
// reported when the timer fires, not when the acknowledgement arrives.
void RUdp::updata_buf_timeout(bool cancelled, void* data) {
  auto* record = static_cast<SendRecord*>(data);
  const PendingKey key{record->remote.ipv4, record->remote.port, record->number};
  AM_ECODE result = AM_SUCCESS;
  {
    std::lock_guard<std::mutex> guard(pending_lock_);
    // Tested before `cancelled`, so a send that was acknowledged before the queue stopped still
    // counts as successful.
    if (pending_.count(key) == 0) {
      result = AM_SUCCESS;  // acknowledged
    } else if (cancelled) {
      EV_LOG(2, "RUdp::updata_buf_timeout", "RUdp::updata_buf_timeout() 定时器返回取消.");
      pending_.erase(key);
      result = AM_UDP_WRITE_FAILD;
    } else if (record->resends < settings_.resend_num) {
      ++record->resends;
      result = AM_NOT_STARTED;  // marks: send again below
    } else {
      pending_.erase(key);
      EV_LOG(2, "RUdp::updata_buf_timeout", "超过最大重发次数%d,发送失败．%s:%llu", settings_.resend_num,
             record->remote.toText().text, static_cast<unsigned long long>(record->number));
      result = AM_UDP_WRITE_FAILD;
    }
  }
  if (result == AM_NOT_STARTED) {
    EV_LOG(0, "RUdp::updata_buf_timeout", "未收到ACK, 第%d次重发．%s:%llu", record->resends,
           record->remote.toText().text, static_cast<unsigned long long>(record->number));
    // Written after `pending_lock_` is released, with the same header and number, so that the
    // receiver can recognise the copy.
    port_.asyn_writev(this, record->cpid, record->remote, record->bufs, record->count + 1,
                      reinterpret_cast<uint64_t>(record));
    return;
  }
  uint32_t bytes = 0;
  if (result == AM_SUCCESS) {
    for (uint32_t i = 0; i < record->count; ++i) bytes += record->bufs[1 + i].len;
  }
  finish_send(record, result, bytes);
}

// An acknowledgement is neither numbered anew nor entered as pending, and it is not resent. If it
// is lost or cannot be allocated, the peer's next copy prompts another one.
void RUdp::send_reliable_ack(uint64_t cpid, const GMAddrEx& to, uint32_t number) {
  auto* record = new (std::nothrow) SendRecord;
  char* header = record ? XMemPool::alloc(evmodel::kReliableDatagramHeaderSize, "anonymous") : nullptr;
  if (!header) {
    EV_LOG(3, "RUdp::send_reliable_ack", "fail to new UDPHead");
    delete record;
    return;
  }
  record->ack = true;
  record->remote = to;
  record->cpid = cpid;
  record->number = number;
  evmodel::write_datagram_header(reinterpret_cast<uint8_t*>(header), true, true, number, 0);
  record->bufs[0] = GMBUF{uint32_t(evmodel::kReliableDatagramHeaderSize), header};
  port_.asyn_writev(this, cpid, to, record->bufs, 1, reinterpret_cast<uint64_t>(record));
}

// True the first time a key is seen. A duplicate renews just the time in the table; the key's
// single entry in the recycle list keeps its old time until the recycler reaches it.
bool RUdp::sav_recv_key(const GMAddrEx& from, uint32_t number) {
  const RecvKey key{from.ipv4, from.port, number};
  const uint64_t now = GMMonotonicMs();
  std::lock_guard<std::mutex> guard(keys_lock_);
  auto [entry, fresh] = keys_.emplace(key, now);
  if (!fresh) {
    entry->second = now;
    return false;
  }
  recycle_list_.emplace_back(now, key);
  key_count_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void RUdp::msg_info_recycle() {
  // With a capacity of 1000, trimming starts at 800 keys and stops at 600. Capacity is not a hard
  // limit: keys younger than keep_ms stay even when the table grows past it, as dropping them
  // could let a late copy through.
  const uint64_t high = settings_.key_capacity * 80 / 100;
  const uint64_t low = settings_.key_capacity * 60 / 100;
  std::unique_lock<std::mutex> guard(keys_lock_);
  while (!quit_) {
    // One pass per pause, whatever it achieved: a table full of young keys
    // waits for them to age instead of being walked again at once.
    recycler_wake_.wait_for(guard, kRecyclePause, [&] { return quit_; });
    if (quit_) break;
    if (keys_.size() < high) continue;
    // Read under the lock, after the stored times were taken, so the unsigned differences below do
    // not wrap.
    const uint64_t now = GMMonotonicMs();
    const uint64_t keep = keep_ms();
    while (keys_.size() > low && !recycle_list_.empty() && now - recycle_list_.front().first > keep) {
      const RecvKey key = recycle_list_.front().second;
      recycle_list_.pop_front();
      auto entry = keys_.find(key);
      if (entry == keys_.end()) continue;
      if (now - entry->second > keep) {
        keys_.erase(entry);
        key_count_.fetch_sub(1, std::memory_order_acq_rel);
      } else {
        // With a keep time of 900, a key first seen at 0 and repeated at 700 is looked at when now
        // is 1000: its list entry is old enough, but 1000 - 700 is not, so it is queued again with
        // 700. Behind newer entries it may stay longer than needed, but not shorter.
        recycle_list_.emplace_back(entry->second, key);  // a duplicate refreshed it
      }
    }
  }
}

void RUdp::asyn_udp_recv(UdpRecvNotifier* notifier, uint64_t cpid, const GMBUF* bufs, uint32_t count,
                         uint64_t context) {
  if (count >= kMaxBuffers) {
    notifier->on_udp_msg_recv(AM_MSG_TOO_LONG, cpid, GMAddrEx(), bufs, count, 0, false, context);
    return;
  }
  auto* receive = new (std::nothrow) RecvContext;
  const uint32_t size = settings_.max_msg_len + kRecvExtra;
  // The datagram goes into a buffer of its own because its header precedes the payload;
  // on_udp_readv copies the payload on to the caller's buffers, which must stay valid until then.
  char* buffer = receive ? XMemPool::alloc(size, "udp recevie buf") : nullptr;
  if (!buffer) {
    delete receive;
    notifier->on_udp_msg_recv(AM_NO_MEMORY, cpid, GMAddrEx(), bufs, count, 0, false, context);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) receive->bufs[i] = bufs[i];
  receive->count = count;
  receive->notifier = notifier;
  receive->context = context;
  receive->buffer = buffer;
  port_.asyn_readv(this, cpid, GMBUF{size, buffer}, reinterpret_cast<uint64_t>(receive));
}

// Keeps the caller's receive outstanding after a datagram that is not for it: an acknowledgement,
// a duplicate or a malformed one. The size must match the allocation in asyn_udp_recv.
void RUdp::repost(RecvContext* receive, uint64_t cpid) {
  const uint32_t size = settings_.max_msg_len + kRecvExtra;
  port_.asyn_readv(this, cpid, GMBUF{size, receive->buffer}, reinterpret_cast<uint64_t>(receive));
}

void RUdp::on_udp_readv(int result, uint64_t cpid, const GMAddrEx& address, const GMBUF* bufs, uint32_t count,
                        uint32_t bytes, uint64_t ctx1, uint64_t ctx2) {
  auto* receive = reinterpret_cast<RecvContext*>(ctx1);
  const auto* data = reinterpret_cast<const uint8_t*>(receive->buffer);
  // Frees the datagram before calling the notifier, so the payload must have been copied out by
  // then.
  auto deliver = [&](AM_ECODE code, uint32_t length, bool reliable) {
    XMemPool::dealloc(receive->buffer);
    receive->notifier->on_udp_msg_recv(code, cpid, address, receive->bufs, receive->count, length, reliable,
                                       receive->context);
    delete receive;
  };
  if (result != aio::kUdpSuccess) {
    EV_LOG(3, "RUdp::on_udp_readv", "error code:%d recv len:%d", result, bytes);
    deliver(AM_UDP_WRITE_FAILD, 0, false);
    return;
  }
  const evmodel::ParsedDatagram parsed = evmodel::parse_datagram(data, bytes);
  switch (parsed.kind) {
    case evmodel::DatagramKind::kShort:
    case evmodel::DatagramKind::kBadLength:
      EV_LOG(3, "RUdp::on_udp_readv", "receive bad packet. recv len:%d from %s", bytes, address.toText().text);
      repost(receive, cpid);
      return;
    case evmodel::DatagramKind::kAck: {
      std::lock_guard<std::mutex> guard(pending_lock_);
      // The key includes the address, so an acknowledgement from elsewhere releases nothing, and a
      // repeated one finds nothing to erase. The braces end the lock before the repost.
      pending_.erase(PendingKey{address.ipv4, address.port, parsed.sequence});
    }
      repost(receive, cpid);
      return;
    case evmodel::DatagramKind::kReliable:
      // Duplicates are acknowledged too: a copy can mean that the earlier acknowledgement was
      // lost, and without a new one the sender would report a delivered message as failed.
      send_reliable_ack(cpid, address, parsed.sequence);
      if (!sav_recv_key(address, parsed.sequence)) {
        repost(receive, cpid);
        return;
      }
      break;
    case evmodel::DatagramKind::kPlain:
      break;
  }
  // Scatter the payload into the caller's buffers, each up to its length.
  size_t at = parsed.payload_offset;
  const size_t end = parsed.payload_offset + parsed.payload_length;
  // A payload of 100 bytes with two buffers of 60 puts 60 in the first and 40 in the second; an
  // empty payload copies nothing and is still delivered.
  for (uint32_t i = 0; i < receive->count && at < end; ++i) {
    const size_t n = std::min<size_t>(receive->bufs[i].len, end - at);
    std::memcpy(receive->bufs[i].buf, data + at, n);
    at += n;
  }
  deliver(AM_SUCCESS, uint32_t(parsed.payload_length), parsed.kind == evmodel::DatagramKind::kReliable);
}
