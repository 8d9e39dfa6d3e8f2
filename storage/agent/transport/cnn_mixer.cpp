/*
 * Sends each call to the TCP port or the local port by the connection's kind, and turns the ports'
 * completions into the agent's two callbacks. A receive passes through a port up to twice:
 * post_receive asks for the header, then on_stream_read parses it and asks the same port for the
 * body. What the second step needs, the stage and the buffer size, travels in the read's two
 * contexts, so nothing is stored between them. Completions of the local port come through
 * PipeNotifier, which adds the connection kind.
 */
#include "storage/agent/transport/cnn_mixer.h"

#include <chrono>
#include <thread>

#include "base/gmhelper/gm_interval.h"
#include "platform/local_socket.h"

#include "storage/wire/agent_log.h"
#include "storage/wire/cmd_head.h"

namespace {
constexpr uint64_t kHeaderStage = 1;
constexpr uint64_t kBodyStage = 0;
constexpr GMInterval kPipeRetryPause{"block_agent.pipe_retry", 333};
// Counts over the thread's whole life and is never reset, so a caller compares two readings.
thread_local uint32_t t_pipe_tries = 0;
}  // namespace

uint32_t CnnMixer::pipe_connect_tries() { return t_pipe_tries; }

bool CnnMixer::startPipe(uint32_t count) {
  // `count` workers (0: twice the processors plus 2), one completion each.
  if (pipe_.start(count, 0, 1, 0, 0)) return true;
  pipe_.stop();
  return false;
}

bool CnnMixer::startTcp(uint32_t work_threads, uint32_t concurrent_threads, uint32_t concurrent_packets,
                        uint32_t post_threads, uint32_t notify_threads) {
  return tcp_.start(work_threads, concurrent_threads, concurrent_packets, post_threads, notify_threads);
}

void CnnMixer::stop_transports() {
  pipe_.stop();
  tcp_.stop();
}

void CnnMixer::cancel_connects() { tcp_.cancel_connects(); }

bool CnnMixer::connect(const ChannelKey& key, ConnHandle& out, uint32_t /*timeout_ms*/) {
  out = ConnHandle();
  switch (key.protocol) {
    case kKeyPipe:
      out.kind = kConnPipe;
      for (int attempt = 0; attempt < 2; ++attempt) {
        ++t_pipe_tries;
        plat::Error error;
        const int fd = plat::connect_local(key.pipe_name, error);
        if (fd >= 0) {
          // adopt() owns the descriptor from here and closes it itself when it refuses, so a 0 id
          // needs no close and just counts as a failed try.
          out.id = pipe_.adopt(fd);
          if (out.id != 0) return true;
        } else {
          xlog(3, kAgentLogMask, "AIO", "aio::PipeConnectionOperator::connectionPipe", __FILE__, __LINE__,
               "Fail to connect the local socket %.40s. error:%d", key.pipe_name, error.code);
        }
        // The last try pauses too: two failures cost 2 x 333 = 666 ms on top of the tries
        // themselves.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPipeRetryPause.ms()));
      }
      return false;
    case kKeyIb:
      out.kind = kConnIb;
      return false;
    default: {
      out.kind = kConnTcp;
      // The port takes the local address by non-const reference, so it gets a copy and the key
      // stays as it was.
      GMAddrEx local = key.local;
      out.id = tcp_.connect(key.service, local);
      return out.id != 0;
    }
  }
}

void CnnMixer::send(const ConnHandle& connection, const GMBUF* buffers, uint32_t count, uint32_t cmd_id,
                    uint32_t tag) {
  if (connection.kind == kConnTcp) tcp_.asyn_writev(this, connection.id, buffers, count, cmd_id, tag);
  if (connection.kind == kConnPipe && count > 0) {
    pipe_.asyn_writev(&pipe_notifier_, connection.id, buffers, 1, cmd_id, tag);
  }
}

void CnnMixer::close(const ConnHandle& connection) {
  // Id 0 is what a failed connect leaves, so closing such a handle does nothing.
  if (connection.id == 0) return;
  if (connection.kind == kConnTcp) tcp_.disconnect(connection.id);
  if (connection.kind == kConnPipe) pipe_.disconnect(connection.id);
}

void CnnMixer::post_receive(const ConnHandle& connection, char* buffer, uint32_t size) {
  // Only the header is asked for; `size` rides along as the second context, for the check of the
  // body length once that is known.
  GMBUF head{kCmdHeadSize, buffer};
  if (connection.kind == kConnTcp) tcp_.asyn_readv(this, connection.id, &head, 1, kHeaderStage, size, true);
  if (connection.kind == kConnPipe) {
    pipe_.asyn_readv(&pipe_notifier_, connection.id, &head, 1, kHeaderStage, size, true);
  }
}

void CnnMixer::on_tcp_writev(int result, uint64_t cpid, const ConnID&, const GMBUF* buffers, uint32_t count,
                             uint32_t transferred, uint64_t ctx1, uint64_t ctx2) {
  // Result 1 becomes kind 3, 2 becomes 4, 3 becomes 5, and a result outside 0 to 3 becomes kind 1.
  const int kind = result == 0 ? 0 : result == 1 ? 3 : result == 2 ? 4 : result == 3 ? 5 : 1;
  on_write_connection(kind, ConnHandle{kConnTcp, cpid}, buffers, count, transferred, 0, static_cast<uint32_t>(ctx1),
                      static_cast<uint32_t>(ctx2));
}

void CnnMixer::on_tcp_readv(int result, uint64_t cpid, const ConnID&, const GMBUF* buffers, uint32_t count,
                            uint32_t transferred, uint64_t ctx1, uint64_t ctx2) {
  on_stream_read(tcp_, this, kConnTcp, result, cpid, buffers, count, transferred, ctx1, ctx2);
}

void CnnMixer::PipeNotifier::on_tcp_writev(int result, uint64_t cpid, const ConnID&, const GMBUF* buffers,
                                           uint32_t count, uint32_t transferred, uint64_t ctx1, uint64_t ctx2) {
  if (result != 0) {
    xlog(3, kAgentLogMask, "AIO", "aio::PipeWriteOperator", __FILE__, __LINE__, "fail to write to the local socket %s:%llu: error %u.",
         "pipe", static_cast<unsigned long long>(cpid), static_cast<unsigned>(result));
  }
  // Every failed local write is reported as a broken connection, without the finer kinds that TCP
  // has.
  mixer_.on_write_connection(result == 0 ? 0 : 3, ConnHandle{kConnPipe, cpid}, buffers, count, transferred, 0,
                             static_cast<uint32_t>(ctx1), static_cast<uint32_t>(ctx2));
}

void CnnMixer::PipeNotifier::on_tcp_readv(int result, uint64_t cpid, const ConnID&, const GMBUF* buffers,
                                          uint32_t count, uint32_t transferred, uint64_t ctx1, uint64_t ctx2) {
  if (result != aio::kTcpSuccess) {
    // The service closed its end: a warning, the normal end of a pipe.
    xlog(2, kAgentLogMask, "AIO", "aio::PipeReadOperator", __FILE__, __LINE__, "Fail to read the local socket %s:%llu: error %u.",
         "pipe", static_cast<unsigned long long>(cpid), static_cast<unsigned>(result));
  }
  // Passing this notifier on brings the body's completion back here; with the mixer's own it would
  // be reported as TCP.
  mixer_.on_stream_read(mixer_.pipe_, this, kConnPipe, result, cpid, buffers, count, transferred, ctx1, ctx2);
}

void CnnMixer::on_stream_read(agent_aio::TcpCompletionPort& port, aio::TcpReadvNotifier* self, uint32_t kind,
                              int result, uint64_t cpid, const GMBUF* buffers, uint32_t count, uint32_t transferred,
                              uint64_t ctx1, uint64_t ctx2) {
  const bool failed = result != aio::kTcpSuccess;
  const ConnHandle connection{kind, cpid};
  const bool header_stage = ctx1 == kHeaderStage;
  // The body was read behind the header, so stepping back by the header size gives the posted
  // buffer again, which is the pointer the agent has to release.
  char* start = count == 0 ? nullptr : header_stage ? buffers[0].buf : buffers[0].buf - kCmdHeadSize;
  const uint32_t size = static_cast<uint32_t>(ctx2);
  if (failed || count == 0 || transferred < buffers[0].len) {
    on_read_connection(3, connection, start, ctx2, 0, 0);
    return;
  }
  if (!header_stage) {
    on_read_connection(0, connection, start, ctx2, kCmdHeadSize + buffers[0].len, 0);
    return;
  }
  CmdHead head;
  if (!peek_cmd_head(start, kCmdHeadSize, head)) {
    on_read_connection(3, connection, start, ctx2, 0, 0);
    return;
  }
  // A message without a body is complete now, so no read of zero bytes is posted.
  if (head.body_length == 0) {
    on_read_connection(0, connection, start, ctx2, kCmdHeadSize, 0);
    return;
  }
  // The first test keeps the unsigned subtraction from wrapping. With a buffer of 4096 bytes and
  // the 32-byte header, a body of 4064 still fits and one of 4065 does not.
  if (size < kCmdHeadSize || head.body_length > size - kCmdHeadSize) {
    agent_log(3, "CnnMixer::on_tcp_readv", "body of %u bytes does not fit the receive buffer of %u. %s",
              head.body_length, size, connection.text().c_str());
    on_read_connection(3, connection, start, ctx2, 0, 0);
    return;
  }
  GMBUF body{head.body_length, start + kCmdHeadSize};
  // The agent hears nothing yet; the completion of this read reports header and body as one
  // message.
  port.asyn_readv(self, cpid, &body, 1, kBodyStage, size, true);
}
