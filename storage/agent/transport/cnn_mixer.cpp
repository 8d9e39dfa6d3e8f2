#include "storage/agent/transport/cnn_mixer.h"

#include "storage/agent/agent_log.h"
#include "storage/agent/cmd_head.h"

namespace {
constexpr uint64_t kHeaderStage = 1;
constexpr uint64_t kBodyStage = 0;
}  // namespace

bool CnnMixer::startPipe(uint32_t /*count*/) { return true; }

bool CnnMixer::startTcp(uint32_t work_threads, uint32_t concurrent_threads, uint32_t concurrent_packets,
                        uint32_t post_threads, uint32_t notify_threads) {
  return tcp_.start(work_threads, concurrent_threads, concurrent_packets, post_threads, notify_threads);
}

void CnnMixer::stop_transports() { tcp_.stop(); }

bool CnnMixer::connect(const ChannelKey& key, ConnHandle& out, uint32_t /*timeout_ms*/) {
  out = ConnHandle();
  switch (key.protocol) {
    case kKeyPipe:
      out.kind = kConnPipe;
      agent_log(3, "CnnMixer::connect", "no local transport for %s", key.pipe_name);
      return false;
    case kKeyIb:
      out.kind = kConnIb;
      return false;
    default: {
      out.kind = kConnTcp;
      GMAddrEx local = key.local;
      out.id = tcp_.connect(key.service, local);
      return out.id != 0;
    }
  }
}

void CnnMixer::send(const ConnHandle& connection, const GMBUF* buffers, uint32_t count, uint32_t cmd_id,
                    uint32_t tag) {
  if (connection.kind == kConnTcp) tcp_.asyn_writev(this, connection.id, buffers, count, cmd_id, tag);
}

void CnnMixer::close(const ConnHandle& connection) {
  if (connection.kind == kConnTcp && connection.id != 0) tcp_.disconnect(connection.id);
}

void CnnMixer::post_receive(const ConnHandle& connection, char* buffer, uint32_t size) {
  if (connection.kind != kConnTcp) return;
  GMBUF head{kCmdHeadSize, buffer};
  tcp_.asyn_readv(this, connection.id, &head, 1, kHeaderStage, size, true);
}

void CnnMixer::on_tcp_writev(int result, uint64_t cpid, const ConnID&, const GMBUF* buffers, uint32_t count,
                             uint32_t transferred, uint64_t ctx1, uint64_t ctx2) {
  const int kind = result == 0 ? 0 : result == 1 ? 3 : result == 2 ? 4 : result == 3 ? 5 : 1;
  on_write_connection(kind, ConnHandle{kConnTcp, cpid}, buffers, count, transferred, 0, static_cast<uint32_t>(ctx1),
                      static_cast<uint32_t>(ctx2));
}

void CnnMixer::on_tcp_readv(int result, uint64_t cpid, const ConnID&, const GMBUF* buffers, uint32_t count,
                            uint32_t transferred, uint64_t ctx1, uint64_t ctx2) {
  const bool failed = result != aio::kTcpSuccess;
  const ConnHandle connection{kConnTcp, cpid};
  const bool header_stage = ctx1 == kHeaderStage;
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
  if (head.body_length == 0) {
    on_read_connection(0, connection, start, ctx2, kCmdHeadSize, 0);
    return;
  }
  if (size < kCmdHeadSize || head.body_length > size - kCmdHeadSize) {
    agent_log(3, "CnnMixer::on_tcp_readv", "body of %u bytes does not fit the receive buffer of %u. %s",
              head.body_length, size, connection.text().c_str());
    on_read_connection(3, connection, start, ctx2, 0, 0);
    return;
  }
  GMBUF body{head.body_length, start + kCmdHeadSize};
  tcp_.asyn_readv(this, cpid, &body, 1, kBodyStage, size, true);
}
