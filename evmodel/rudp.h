// RUdp: the datagram transport of the network event core, on the UDP
// completion port it owns. A send is plain (8-byte header, sent once,
// reported when written) or reliable (12-byte header with a sequence
// number; datagram_header.h). The receiver of a reliable datagram answers
// with an acknowledgement and delivers each (source address, port, number)
// once; the sender sends again after growing waits (resend_start +
// resend_tolerance, then resend_tolerance x k after the k-th resend) until
// the acknowledgement arrives, and reports failure after resend_num
// resends.
//
// Pending sends are keyed by (destination address, port, number): an
// acknowledgement counts only when it comes from the destination. A send
// still unacknowledged when RUdp stops is reported as failed. Received
// keys are remembered at least as long as a sender can resend (the whole
// resend window), so a lost acknowledgement never delivers twice; beyond
// that the recycler forgets the oldest once the table passes 80 % of its
// capacity, waking every 200 ms (it never spins).
//
// Datagrams shorter than their header, with a wrong total length,
// acknowledgements and duplicates are not delivered: RUdp posts the
// receive again itself.
//
// Every asyn_udp_send and asyn_udp_recv is answered exactly once through
// its notifier: at once on the caller's thread when refused before any
// I/O, else on a worker of the port or the resend timer's thread.
//
// Thread-safety: sends and receives from any thread while running; start
// and stop by the owner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/gmhelper/gm_addr_ex.h"
#include "evmodel/aio/udp_completion_port.h"
#include "evmodel/include/am_types.h"
#include "evmodel/include/gm_buf.h"
#include "evmodel/quick_timer.h"

class UdpSendNotifier {
 public:
  // result: AM_SUCCESS, AM_MSG_TOO_LONG (20 buffers or more, or above a
  // datagram), AM_UDP_WRITE_FAILD, AM_NO_MEMORY. bytes: the caller's bytes
  // sent (0 on failure).
  virtual void on_udp_msg_send(AM_ECODE result, uint64_t cpid, const GMAddrEx& remote, const GMBUF* bufs,
                               uint32_t count, uint32_t bytes, uint64_t context) = 0;

 protected:
  ~UdpSendNotifier() = default;
};

class UdpRecvNotifier {
 public:
  // result AM_SUCCESS: `length` payload bytes (behind the datagram header)
  // were scattered into the buffers (cut where they end; length tells the
  // whole). AM_UDP_WRITE_FAILD: the read failed (socket closed, or a
  // datagram too long for the receive buffer); AM_NO_MEMORY,
  // AM_MSG_TOO_LONG: refused at once.
  virtual void on_udp_msg_recv(AM_ECODE result, uint64_t cpid, const GMAddrEx& from, const GMBUF* bufs,
                               uint32_t count, uint32_t length, bool reliable, uint64_t context) = 0;

 protected:
  ~UdpRecvNotifier() = default;
};

class RUdp final : public aio::UdpWritevNotifier, public aio::UdpReadvNotifier {
 public:
  struct Settings {
    uint32_t resend_start_ms = 0;
    uint32_t resend_tolerance_ms = 0;
    uint32_t resend_num = 0;
    uint64_t key_capacity = 0;  // received keys the recycler aims to keep
    uint64_t min_time_ms = 0;   // a key younger than this is never forgotten
    uint32_t max_msg_len = 0;   // body bytes; a receive buffer has 28 more
  };
  static constexpr uint32_t kMaxBuffers = 20;

  RUdp();
  ~RUdp() override;  // stops
  RUdp(const RUdp&) = delete;
  RUdp& operator=(const RUdp&) = delete;

  // Starts the port with the thread groups, the resend timer and the
  // recycler. False leaves everything stopped.
  bool start(const Settings& settings, const std::vector<aio::ThreadGroup>& completion,
             const std::vector<aio::ThreadGroup>& receive, const std::vector<aio::ThreadGroup>& send);
  // Fails every pending send (their notifiers see AM_UDP_WRITE_FAILD),
  // ends the recycler, stops the port. Nothing when stopped.
  void stop();
  bool running() const { return running_.load(std::memory_order_acquire); }

  aio::UdpCompletionPort& port() { return port_; }

  // One datagram of `count` buffers (their bytes must live until the
  // notifier ran) to `remote` from socket `cpid`.
  void asyn_udp_send(UdpSendNotifier* notifier, uint64_t cpid, const GMAddrEx& remote, const GMBUF* bufs,
                     uint32_t count, bool reliable, uint64_t context);
  // One delivered datagram into the buffers.
  void asyn_udp_recv(UdpRecvNotifier* notifier, uint64_t cpid, const GMBUF* bufs, uint32_t count, uint64_t context);

  // Received keys remembered now (tests).
  uint64_t key_count() const { return key_count_.load(std::memory_order_acquire); }
  // How long a received key is kept at least.
  uint64_t keep_ms() const;

  void on_udp_writev(int result, uint64_t cpid, const GMAddrEx& address, const GMBUF* bufs, uint32_t count,
                     uint32_t bytes, uint64_t ctx1, uint64_t ctx2) override;
  void on_udp_readv(int result, uint64_t cpid, const GMAddrEx& address, const GMBUF* bufs, uint32_t count,
                    uint32_t bytes, uint64_t ctx1, uint64_t ctx2) override;

  struct SendRecord;
  struct RecvContext;

 private:
  using PendingKey = std::tuple<uint32_t, uint16_t, uint32_t>;  // address, port, number
  using RecvKey = std::tuple<uint32_t, uint16_t, uint32_t>;

  void finish_send(SendRecord* record, AM_ECODE result, uint32_t bytes);
  bool set_buf_timer(SendRecord* record, uint32_t wait_ms);
  void updata_buf_timeout(bool cancelled, void* record);
  void send_reliable_ack(uint64_t cpid, const GMAddrEx& to, uint32_t number);
  bool sav_recv_key(const GMAddrEx& from, uint32_t number);
  void repost(RecvContext* context, uint64_t cpid);
  void msg_info_recycle();

  aio::UdpCompletionPort port_;
  Settings settings_;
  GMQuickTimer* timer_ = nullptr;  // counted; one per start
  GMQuickTimerQueue<RUdp> resend_;
  std::atomic<uint32_t> sequence_;
  std::atomic<bool> running_{false};

  std::mutex timer_lock_;  // guards resend_ against stop

  std::mutex pending_lock_;
  std::set<PendingKey> pending_;  // guarded by pending_lock_

  std::mutex keys_lock_;
  std::condition_variable recycler_wake_;
  std::map<RecvKey, uint64_t> keys_;                       // guarded by keys_lock_; latest receipt
  std::deque<std::pair<uint64_t, RecvKey>> recycle_list_;  // guarded by keys_lock_; first receipt order
  std::atomic<uint64_t> key_count_{0};
  bool quit_ = false;  // guarded by keys_lock_
  std::thread recycler_;
};
