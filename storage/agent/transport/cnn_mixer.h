// CnnMixer: the storage agent's one connection model over its transports.
// A connection is a ConnHandle; the mixer connects, sends, closes and posts
// receives by the handle's kind and turns every transport completion into
// on_read_connection / on_write_connection of the agent, with one set of
// error kinds: 0 success, 3 the connection is broken, 1, 4, 5 other
// failures (5: a buffer address was refused).
//
// On TCP it cuts messages out of the stream: a read of exactly the 32-byte
// header, then of exactly the body that the header announces, into the same
// buffer. A header whose body does not fit in the buffer behind it is a
// broken connection (kind 3), never a read past the buffer.
//
// The local transport (kind 1, the named pipe of the storage service) is a
// Unix-domain stream socket of the connection name in the private runtime
// directory (platform/local_socket.h, peer uid checked) on a port of its
// own, with the TCP framing; only the first buffer of a message goes over
// it (file data travel through shared memory). A local connect makes up to
// two tries, each followed by a pause of "block_agent.pipe_retry" (333 ms)
// when it fails. InfiniBand (kind 0) carries nothing: connects fail, sends
// do nothing.
//
// Thread-safety: every call from any thread; completions arrive on the
// transports' threads. The mixer keeps no per-connection state.
#pragma once

#include <atomic>
#include <cstdint>

#include "storage/agent/engine/agent_task.h"
#include "storage/agent/transport/tcp_port.h"

class CnnMixer : public aio::TcpWritevNotifier, public aio::TcpReadvNotifier {
 public:
  CnnMixer() = default;
  ~CnnMixer() override = default;
  CnnMixer(const CnnMixer&) = delete;
  CnnMixer& operator=(const CnnMixer&) = delete;

  bool startPipe(uint32_t count);
  bool startTcp(uint32_t work_threads, uint32_t concurrent_threads, uint32_t concurrent_packets,
                uint32_t post_threads, uint32_t notify_threads);
  // Stops the local port, then the TCP port (every posted operation ends
  // first).
  void stop_transports();
  // Ends TCP connects now waiting for an answer (they fail) and refuses
  // later ones until the next start: called first when the owner stops.
  void cancel_connects();

  // Connects for `key`: TCP to its service address from its local address;
  // true when `out` holds a connection.
  bool connect(const ChannelKey& key, ConnHandle& out, uint32_t timeout_ms);
  // One message: TCP sends all `count` buffers gathered; the completion
  // names `cmd_id` and `tag`.
  void send(const ConnHandle& connection, const GMBUF* buffers, uint32_t count, uint32_t cmd_id, uint32_t tag);
  void close(const ConnHandle& connection);
  // Posts the read of the next message into `buffer` (`size` bytes).
  void post_receive(const ConnHandle& connection, char* buffer, uint32_t size);

  agent_aio::TcpCompletionPort& tcp_port() { return tcp_; }
  agent_aio::TcpCompletionPort& pipe_port() { return pipe_; }
  // Local connect tries made so far by the calling thread (each failed
  // one is followed by the retry pause).
  static uint32_t pipe_connect_tries();

 protected:
  // A whole message (length bytes from `buffer`), or a failure (`buffer`
  // is then still the posted buffer, which the agent releases).
  virtual void on_read_connection(int error_kind, const ConnHandle& connection, char* buffer, uint64_t context,
                                  uint32_t length, uint64_t stamp) = 0;
  virtual void on_write_connection(int error_kind, const ConnHandle& connection, const GMBUF* buffers, uint32_t count,
                                   uint32_t transferred, uint64_t stamp, uint32_t cmd_id, uint32_t tag) = 0;

 private:
  void on_tcp_writev(int result, uint64_t cpid, const ConnID& conn, const GMBUF* buffers, uint32_t count,
                     uint32_t transferred, uint64_t ctx1, uint64_t ctx2) override;
  void on_tcp_readv(int result, uint64_t cpid, const ConnID& conn, const GMBUF* buffers, uint32_t count,
                    uint32_t transferred, uint64_t ctx1, uint64_t ctx2) override;
  // The framing of both stream transports: header, then body.
  void on_stream_read(agent_aio::TcpCompletionPort& port, aio::TcpReadvNotifier* self, uint32_t kind, int result,
                      uint64_t cpid, const GMBUF* buffers, uint32_t count, uint32_t transferred, uint64_t ctx1,
                      uint64_t ctx2);

  // The local port's completions, reported with connection kind 1.
  class PipeNotifier : public aio::TcpWritevNotifier, public aio::TcpReadvNotifier {
   public:
    explicit PipeNotifier(CnnMixer& mixer) : mixer_(mixer) {}
    void on_tcp_writev(int result, uint64_t cpid, const ConnID& conn, const GMBUF* buffers, uint32_t count,
                       uint32_t transferred, uint64_t ctx1, uint64_t ctx2) override;
    void on_tcp_readv(int result, uint64_t cpid, const ConnID& conn, const GMBUF* buffers, uint32_t count,
                      uint32_t transferred, uint64_t ctx1, uint64_t ctx2) override;

   private:
    CnnMixer& mixer_;
  };

  agent_aio::TcpCompletionPort tcp_;
  agent_aio::TcpCompletionPort pipe_;
  PipeNotifier pipe_notifier_{*this};
};
