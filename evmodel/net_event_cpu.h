// NetEventCPU: the network side of the message model. It listens, accepts
// and opens TCP connections on the TCP completion port, frames messages
// (msg_head.h), turns every arriving message into a MsgArrivedEvent on the
// local event cores, and sends the remote posts of sessions, reporting each
// exactly once through the caller's SendMsgNotifier.
//
// TCP connections are shared: a send reuses a connection to the same peer
// that suits its local address, and sends that arrive while a connection
// to that peer from the same local address is being opened wait for it
// (AM_SPORT_NEW always opens a connection of its own). A frame whose
// length is below the head or above the TCP maximum of "evmodel.xml"
// closes its connection: its stream can no longer be trusted. So does a
// frame that stalls: a connection may wait as long as it likes for the
// first byte of its next frame, but once that came, each further piece (the
// rest of the prefix, the rest of the header, the body) has to arrive
// within the frame deadline of its read (kTcpFrameDeadlineMs), so a peer
// that stops or trickles inside a frame cannot hold the connection's reader.
//
// In flight: every posted receive, send and connect holds one count; stop
// first closes every socket (so each pending operation completes with
// failure) and stops reliable UDP (which fails its waiting sends), then
// waits for the count to reach 0, then stops the TCP port.
//
// UDP: destinations of protocol 2 go plain, 3 reliable (rudp.h). A failed
// receive is posted again while its socket is still listed; a datagram
// whose payload is shorter than the message head, or whose body exceeds
// the UDP maximum, is dropped and the socket keeps receiving.
//
// Thread-safety: every operation from any thread, completion handlers
// included, except start and stop (the manager's, one at a time). The
// tables share one lock, never held while a notifier is called (binding a
// UDP socket happens under it, so two sends never bind the same address).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "evmodel/aio/tcp_completion_port.h"
#include "evmodel/include/am_types.h"
#include "evmodel/include/conn_id.h"
#include "evmodel/include/gm_buf.h"
#include "evmodel/include/listen_addr_info.h"
#include "evmodel/include/msg_dest.h"
#include "evmodel/include/msg_preprocessor.h"
#include "evmodel/msg_head.h"
#include "evmodel/rudp.h"

// The one completion of a remote send: result, the send's destination,
// message id, its body pieces and total length, the bytes written and the
// local address used. Called once, possibly on the sending thread.
class SendMsgNotifier {
 public:
  virtual void on_send_msg(AM_ECODE result, const MsgDest& dest, uint32_t msg_id, const GMBUF* bufs,
                           uint32_t count, uint32_t total, uint32_t bytes, const GMAddrEx& local) = 0;

 protected:
  ~SendMsgNotifier() = default;
};

// The one completion of a stream set-up: result, the stream, its protocol
// and its addresses. Called once, possibly on the calling thread before
// asyn_setup_msgstream returns.
class SetupMsgStreamNotifier {
 public:
  virtual void on_setup_msg_stream(AM_ECODE result, const MsgStream& stream, AM_NET_PROTOCOL protocol,
                                   const GMAddrEx& remote, const GMAddrEx& local) = 0;

 protected:
  ~SetupMsgStreamNotifier() = default;
};

class NetEventCPU final : public aio::TcpAcceptNotifier,
                          public aio::TcpConnectNotifier,
                          public aio::TcpWritevNotifier,
                          public aio::TcpReadvNotifier,
                          public UdpSendNotifier,
                          public UdpRecvNotifier {
 public:
  // How long each read inside a begun frame may take (see above).
  static constexpr uint32_t kTcpFrameDeadlineMs = 10000;

  NetEventCPU();
  ~NetEventCPU() override;  // stops
  NetEventCPU(const NetEventCPU&) = delete;
  NetEventCPU& operator=(const NetEventCPU&) = delete;

  // Starts reliable UDP and the TCP completion port with the threads and
  // constants of "evmodel.xml".
  bool start();
  // The same with other reliable-UDP constants (tests shorten the waits).
  bool start(const RUdp::Settings& rudp);
  // See the file comment; empties every table and the default addresses.
  void stop();
  bool started() const { return started_.load(std::memory_order_acquire); }
  // The frame deadline in milliseconds, in force from the next start
  // (tests shorten it); aio::OperationTimeoutChecker::kNoDeadline turns it off.
  void set_tcp_frame_deadline(uint32_t deadline_ms);

  // AM_SUCCESS; AM_ADDRESS_ERROR for port 0; AM_UDP_WRITE_FAILD when the
  // socket cannot listen or bind (an address in use already included);
  // AM_BAD_PARAMETER for another protocol; AM_NOT_STARTED. A UDP address
  // keeps `count` receives posted.
  AM_ECODE add_listen_addr(const GMAddrEx& addr, AM_NET_PROTOCOL protocol, ListenLostCallback lost,
                           RelistenCallback relisten, uint32_t count, bool is_default);
  // AM_DEFAULT_ADDR_IN_USE for the default address.
  AM_ECODE remove_listen_addr(const GMAddrEx& addr, AM_NET_PROTOCOL protocol);
  // Up to `capacity` TCP listen addresses; *counter gains 1 per entry.
  AM_ECODE get_listen_addrs(ListenAddrInfo* infos, uint32_t capacity, int* counter);
  // conn = {UDP default, TCP default}: AM_SUCCESS when the TCP default has a
  // number and a port, else AM_UNSET_ALL_DEFAULT_ADDR.
  AM_ECODE get_connid(ConnID& conn);

  // Only while stopped (AM_ALREADY_STARTED otherwise); see
  // msg_preprocessor.h.
  AM_ECODE reg_preprocessor(IOMsgPreprocessor* preprocessor);
  AM_ECODE unreg_preprocessor(IOMsgPreprocessor* preprocessor);

  // Sends one message: a head and `count` body pieces (at most 19) whose
  // bytes must live until the notifier ran. See SendMsgNotifier.
  void asyn_send_msg(SendMsgNotifier* notifier, uint64_t src_sid, const MsgDest& dest, uint32_t msg_id,
                     const GMBUF* bufs, uint32_t count, uint32_t total, uint32_t priority, uint32_t value,
                     const GMAddrEx& local, AM_SIP_TYPE sip, AM_SPORT_TYPE sport);

  // Binds a new stream number to a TCP connection (found or opened as a
  // send would) or a UDP socket for later sends that name the stream
  // alone. AM_SUCCESS: the notifier gets the outcome (at once for UDP and
  // a TCP connection that exists). Otherwise the failure, and the notifier
  // is not called: AM_NOT_STARTED, AM_BAD_PARAMETER (protocol),
  // address-resolution codes, AM_UDP_WRITE_FAILD.
  AM_ECODE asyn_setup_msgstream(SetupMsgStreamNotifier* notifier, AM_NET_PROTOCOL protocol, uint64_t dst_sid,
                                const GMAddrEx& remote, const GMAddrEx& local, AM_SIP_TYPE sip, AM_SPORT_TYPE sport,
                                uint32_t value);
  // Forgets the stream: AM_SUCCESS, AM_MSG_STREAM_NOEXIST, AM_NOT_STARTED,
  // or AM_TCP_CONNECT_NOEXIST when its TCP connection has gone already.
  // Closes nothing.
  AM_ECODE teardown_msg_stream(const MsgStream& stream);

  // Completion-port notifications (internal).
  void on_tcp_accept(int result, uint64_t cpid, const ConnID& conn) override;
  void on_tcp_connect(int result, uint64_t cpid, const ConnID& conn, uint64_t ctx1, uint64_t ctx2) override;
  void on_tcp_writev(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                     uint32_t bytes, uint64_t ctx1, uint64_t ctx2) override;
  void on_tcp_readv(int result, uint64_t cpid, const ConnID& conn, const GMBUF* bufs, uint32_t count,
                    uint32_t bytes, uint64_t ctx1, uint64_t ctx2) override;
  void on_udp_msg_send(AM_ECODE result, uint64_t cpid, const GMAddrEx& remote, const GMBUF* bufs, uint32_t count,
                       uint32_t bytes, uint64_t context) override;
  void on_udp_msg_recv(AM_ECODE result, uint64_t cpid, const GMAddrEx& from, const GMBUF* bufs, uint32_t count,
                       uint32_t length, bool reliable, uint64_t context) override;

  struct SendRequest;
  struct BodyContext;
  struct UdpRecvContext;

 private:
  struct TcpSocketItem {
    uint64_t cpid;
    GMAddrEx local;
    GMAddrEx remote;
  };
  struct PendingConnect {
    GMAddrEx local;  // as the opening send asked for it
    std::vector<SendRequest*> waiting;
  };
  struct MsgStreamInfo {
    uint64_t cpid;
    GMAddrEx remote;
    GMAddrEx local;
    AM_NET_PROTOCOL protocol;
    uint64_t dst_sid;
    uint32_t value;
  };
  struct ListenItem {
    bool is_default;
    ListenLostCallback lost;
    RelistenCallback relisten;
  };

  bool enter();  // the in-flight guard: false when not started
  void leave();
  void notify_and_free(SendRequest* request, AM_ECODE result, uint32_t bytes, const GMAddrEx& local);
  AM_ECODE resolve_local(bool tcp, const GMAddrEx& given, AM_SIP_TYPE sip, AM_SPORT_TYPE sport, GMAddrEx& local);
  void send_tcp(SendRequest* request);
  // A stream set-up that has its connection or socket (code 0) or not.
  void complete_stream(SendRequest* request, AM_ECODE code, uint64_t cpid);
  void write_tcp(SendRequest* request, uint64_t cpid);
  // Under lock_: the first listed connection to `remote` that suits `local`.
  const TcpSocketItem* find_tcpconnection(const GMAddrEx& remote, const GMAddrEx& local) const;
  void del_tcpconnect_info(uint64_t cpid, const GMAddrEx& remote);
  void post_frame_read(uint64_t cpid);
  void on_listen_lost(const GMAddrEx& local);
  // Under lock_: a UDP socket for the resolved local address (written
  // back), made when none suits (`made`: the caller then posts its 10
  // receives outside the lock); 0 when none can be made.
  uint64_t get_udp_socket(GMAddrEx& local, AM_SPORT_TYPE sport, bool& made);
  // Under lock_: binds a UDP socket and enters it; 0 on failure.
  uint64_t add_udp_socket(GMAddrEx& local, int receive_size, int send_size);
  void post_udp_receive(uint64_t cpid, const GMAddrEx& local);
  void send_udp(SendRequest* request, uint64_t cpid);
  bool set_default(bool tcp, const GMAddrEx& addr);
  // conn: {local, remote}; protocol: of the sender made.
  void on_recv_msg(int32_t priority, const evmodel::MsgHead& head, char* body, uint32_t length, uint64_t cpid,
                   const ConnID& conn, AM_PROTOCOL protocol);

  aio::TcpCompletionPort tcp_;
  RUdp rudp_;
  std::atomic<bool> started_{false};
  std::mutex state_lock_;  // start and stop
  uint32_t frame_deadline_ms_ = kTcpFrameDeadlineMs;  // guarded by state_lock_

  std::mutex inflight_lock_;
  std::condition_variable inflight_zero_;
  int64_t inflight_ = 0;  // guarded by inflight_lock_

  std::mutex lock_;
  std::map<GMAddrEx, std::vector<TcpSocketItem>> tcp_sockets_;       // guarded by lock_; by remote
  std::map<GMAddrEx, std::vector<PendingConnect>> tcp_connecting_;   // guarded by lock_; by remote
  std::map<GMAddrEx, ListenItem> tcp_listen_;                        // guarded by lock_
  std::map<GMAddrEx, uint64_t> udp_sockets_;                         // guarded by lock_; by local
  std::map<GMAddrEx, ListenItem> udp_listen_;                        // guarded by lock_
  std::map<uint64_t, MsgStreamInfo> streams_;                        // guarded by lock_; by number
  std::atomic<uint64_t> stream_counter_{0};                          // the last number given

  // Changed only while stopped (under state_lock_), read without a lock
  // while running.
  std::vector<IOMsgPreprocessor*> preprocessors_;

  mutable std::shared_mutex defaults_lock_;
  GMAddrEx tcp_default_;  // guarded by defaults_lock_
  GMAddrEx udp_default_;  // guarded by defaults_lock_
};
