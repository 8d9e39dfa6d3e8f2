/*
 * Turns the header part of message objects into wire bytes and back, and supplies the process-wide
 * values that identify requests and this agent. serialize() and unserialize() fix the order,
 * header first and then the class's virtual write_fields() or read_fields(), so a derived message
 * describes only its own body. The request counter, the tag state and the instance id are
 * function-local statics made on first use.
 */
#include "storage/wire/cmd_head.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "storage/wire/cmd_codes.h"
#include "corekit/mempool/xmem_pool.h"

namespace {

std::atomic<uint32_t>& cmd_id_counter() {
  static std::atomic<uint32_t> counter{0};
  return counter;
}

std::atomic<uint32_t>& passwd_state() {
  static std::atomic<uint32_t> state{plat::tick_count()};
  return state;
}

// The local IPv4 address that routes towards 1.1.1.1, host order; 0 when
// any step fails. No packet is sent: a UDP "connect" only picks the route.
uint32_t routed_ipv4() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = 0;
  ::inet_pton(AF_INET, "1.1.1.1", &peer.sin_addr);
  uint32_t address = 0;
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    address = ntohl(local.sin_addr.s_addr);
  }
  ::close(fd);
  return address;
}

uint64_t make_instance_id() {
  uint8_t guid[16];
  if (try_create_guid(guid)) {
    uint64_t id = 0;
    // Takes the odd bytes, lowest first: guid[1] becomes bits 0 to 7 and guid[15] bits 56 to 63.
    // Bytes 6 and 8, which hold the fixed version and variant bits, stay out of the id.
    for (int k = 0; k < 8; ++k) id |= static_cast<uint64_t>(guid[2 * k + 1]) << (8 * k);
    return id;
  }
  const uint64_t seconds = static_cast<uint64_t>(std::time(nullptr));
  return (static_cast<uint64_t>(routed_ipv4()) << 32) + (seconds & 0xFFFFFFFFu);
}

}  // namespace

CmdHead::CmdHead() : passwd(make_passwd()) {}

void CmdHead::serialize(XS_Buffer& writer) {
  const uint32_t begin = writer.written();
  write_head(writer);
  write_fields(writer);
  // The message may start anywhere in the buffer, hence the difference from `begin`. With 12 bytes
  // of fields and a body_extra() of 100, written() has grown by 44 and the length is 44 - 32 + 100
  // = 112.
  body_length = writer.written() - begin - kCmdHeadSize + body_extra();
  writer.patch_u32(body_length, begin);
}

void CmdHead::unserialize(XS_Buffer& reader) {
  unserialize_head(reader);
  read_fields(reader);
}

void CmdHead::write_head(XS_Buffer& writer) const {
  for (uint32_t word : {body_length, cmd_type, magic, cmd_id, passwd, svc_send_time, svc_recv_time, reserved}) {
    writer.write_u32(word);
  }
}

void CmdHead::unserialize_head(XS_Buffer& reader) {
  // Checked for all eight words at once, so a short message throws before any member is changed.
  if (reader.remaining() < kCmdHeadSize) throw XS_NoSpaceException();
  for (uint32_t* word : {&body_length, &cmd_type, &magic, &cmd_id, &passwd, &svc_send_time, &svc_recv_time, &reserved}) {
    *word = reader.read_u32();
  }
}

void CmdHead::copy_from(const CmdHead& other) {
  if (this != &other) CmdHead::operator=(other);
}

const char* CmdHead::describe() {
  std::snprintf(label, sizeof(label), "%u-%u-%s", cmd_id, passwd, cmd_name(cmd_type));
  return label;
}

uint32_t CmdHead::make_passwd() {
  auto& state = passwd_state();
  uint32_t current = state.load(std::memory_order_relaxed);
  uint32_t next;
  uint32_t tag;
  do {
    // The step works on a copy: a failed exchange reloads `current` with the state another thread
    // stored, and the step must start again from that. Each successful exchange thus uses up one
    // step of the sequence.
    next = current;
    tag = passwd_step(next);
  } while (!state.compare_exchange_weak(current, next, std::memory_order_relaxed));
  return tag;
}

void* CmdHead::operator new(std::size_t size) {
  if (void* block = XMemPool::alloc(static_cast<unsigned>(size), "anonymous")) return block;
  throw std::bad_alloc();
}

void* CmdHead::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return XMemPool::alloc(static_cast<unsigned>(size), "anonymous");
}

void CmdHead::operator delete(void* block) noexcept {
  XMemPool::dealloc(static_cast<char*>(block));
}

bool peek_cmd_head(const void* message, uint32_t length, CmdHead& head) {
  if (length < kCmdHeadSize) return false;
  XS_Buffer reader(message, kCmdHeadSize);
  head.unserialize_head(reader);
  return true;
}

uint32_t next_cmd_id() { return cmd_id_counter().fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t passwd_step(uint32_t& state) {
  // From state 1 the new state is 214013 + 2531011 = 2745024, and 2745024 >> 16 gives the tag 41.
  // Unsigned arithmetic supplies the wrap at 2^32.
  state = state * 214013u + 2531011u;
  return (state >> 16) & 0x7FFFu;
}

void seed_passwd(uint32_t seed) { passwd_state().store(seed, std::memory_order_relaxed); }

uint64_t agent_instance_id() {
  static const uint64_t id = make_instance_id();
  return id;
}

bool try_create_guid(uint8_t guid[16]) {
  size_t filled = 0;
  while (filled < 16) {
    // getrandom() may return fewer bytes than asked for, so the loop continues behind those
    // already filled.
    const ssize_t n = ::getrandom(guid + filled, 16 - filled, 0);
    if (n <= 0) return false;
    filled += static_cast<size_t>(n);
  }
  guid[6] = static_cast<uint8_t>((guid[6] & 0x0F) | 0x40);  // version 4
  guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return true;
}
