// CmdHead: the 32-byte header that begins every storage-service message, and
// the base of every message class.
//
// Wire form: eight u32 words in host order — body length, command code,
// magic 171124, request number (`cmd_id`), request tag (`passwd`), the
// service's send and receive ticks (responses only) and a reserved word. A
// reply answers the request whose `cmd_id` and `passwd` it echoes, with the
// request's code plus one.
//
// A message object is used by one thread at a time. The counters behind
// `cmd_id` and `passwd` are process-wide and lock-free: any thread may take
// values at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "storage/wire/xs_buffer.h"

inline constexpr uint32_t kCmdMagic = 171124;
inline constexpr uint32_t kCmdHeadSize = 32;

class CmdHead {
 public:
  // Words 0, 1, 3 and 5..7 are 0, the magic is set and `passwd` takes the
  // next tag of the process-wide generator.
  CmdHead();
  virtual ~CmdHead() = default;
  CmdHead(const CmdHead&) = default;
  CmdHead& operator=(const CmdHead&) = default;

  // Writes the header, then the class's fields, then patches the body length
  // (fields + `body_extra()`) into word 0 and keeps it in `body_length`.
  // Raises XS_NoSpaceException when the message does not fit; the buffer
  // then holds a partial message that must not be sent.
  void serialize(XS_Buffer& writer);
  // Reads the header and the class's fields from the start of a message.
  // Raises XS_NoSpaceException (or XS_BadFieldException) when the message is
  // short or breaks a limit; the object then holds the fields read so far.
  void unserialize(XS_Buffer& reader);

  // Reads only the eight words; the cursor ends behind them.
  void unserialize_head(XS_Buffer& reader);

  // Copies the eight words and the local part (not the class's fields).
  void copy_from(const CmdHead& other);
  // "<cmd_id>-<passwd>-<command name>" in the object's label buffer.
  const char* describe();

  // The next tag: 15 bits of the C run-time generator's sequence.
  static uint32_t make_passwd();

  // Message objects come from XMemPool. The throwing form raises
  // std::bad_alloc; the nothrow form gives null, which callers turn into 12.
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;

  // The eight words.
  uint32_t body_length = 0;
  uint32_t cmd_type = 0;
  uint32_t magic = kCmdMagic;
  uint32_t cmd_id = 0;
  uint32_t passwd = 0;
  uint32_t svc_send_time = 0;
  uint32_t svc_recv_time = 0;
  uint32_t reserved = 0;

  // Local part, never transmitted: the request engine's and the channels'
  // bookkeeping.
  uint32_t created_time = 0;
  uint32_t sent_time = 0;
  uint32_t queue_time = 0;
  uint8_t send_attempts = 0;
  uint8_t connect_attempts = 0;
  uint8_t times_queued = 0;
  uint32_t ibsend = 0;
  uint32_t send_nt_queue = 0;
  uint32_t rcv_queue = 0;
  char label[64] = {};

 protected:
  // The class's fields behind the header, in wire order.
  virtual void write_fields(XS_Buffer& /*writer*/) {}
  virtual void read_fields(XS_Buffer& /*reader*/) {}
  // Bytes sent right behind the fields as part of the same message (the data
  // of a remote write, the value of an extended-attribute read).
  virtual uint32_t body_extra() const { return 0; }

 private:
  void write_head(XS_Buffer& writer) const;
};

// Reads only the header of a received message; false when it is shorter than
// 32 bytes. Used to choose the class that parses the whole message.
bool peek_cmd_head(const void* message, uint32_t length, CmdHead& head);

// The next request number: 1 for the first call of the process, wrapping at
// 2^32. Atomic.
uint32_t next_cmd_id();

// One step of the tag generator from `state`: the state becomes
// state * 214013 + 2531011 (mod 2^32) and the tag is bits 16..30 of it.
uint32_t passwd_step(uint32_t& state);

// Restarts the process-wide tag generator from `seed` (it starts from the
// tick count at first use). For tests and tools that want a known sequence.
void seed_passwd(uint32_t seed);

// This agent instance's 64-bit id, made once on first use: bytes 1, 3, ..., 15
// of a fresh GUID, or else (IPv4 address towards 1.1.1.1) << 32 plus the low
// 32 bits of the time in seconds.
uint64_t agent_instance_id();

// Fills `guid` with 16 random bytes (a version-4 GUID); false when the system
// gives no randomness.
bool try_create_guid(uint8_t guid[16]);
