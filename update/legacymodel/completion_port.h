// CompletationPortControler: the one completion port of the legacy message
// model, on the platform proactor. Every socket operation of the UDP
// processor and every local event between sessions goes through it as a
// PerIO record; the workers (threads the manager starts, one per lane of
// the proactor) take the completions off and hand each to the dispatcher
// (the manager), which passes it to the processor or session it belongs to.
//
// A socket is bound to the lane of its item's sn, so every completion of
// one socket reaches one worker, in order. Local events are spread over
// the lanes in turn.
//
// Pending count: every accepted operation or event counts until a worker
// has taken its completion off. Destroy refuses new work (37), waits until
// the count is 0, then sends each lane's worker an exit message: workers
// end cooperatively, never by force. Failures the proactor finds while
// issuing come back as completions with an error, never from the issuing
// call.
//
// Thread-safety: Send, Recv, PostLocalEvent and Bind from any thread;
// Init, WaitIdle and Destroy from the manager's life-cycle thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "platform/proactor.h"
#include "update/legacymodel/records.h"

namespace legacymodel {

class ISender;
class Session;

// Codes of the port.
inline constexpr uint32_t kPortNoMemory = 25;
inline constexpr uint32_t kPortRefused = 35;
inline constexpr uint32_t kPortBadRecord = 36;
inline constexpr uint32_t kPortClosed = 37;
inline constexpr uint32_t kPortBadArgument = 40;

// One operation or event. The proactor's Operation is its head.
struct PerIO : plat::Operation {
  enum Kind : uint32_t { kUdp = 0, kTcp = 1, kLocal = 2 };
  explicit PerIO(Kind k) : kind(k) {}
  virtual ~PerIO() = default;

  const Kind kind;
  uint32_t operation = 0;  // kUdp: 0 send, 1 receive
  GMEmbedSmartPtr<Session> session;  // the session that posted it, if any
  uint64_t created = 0;
};

// A local event with its destination and source sessions.
struct LocalEventIO : PerIO {
  LocalEventIO() : PerIO(kLocal) {}
  SessionEvent event;
  GMEmbedSmartPtr<Session> destination;
  GMEmbedSmartPtr<Session> source;
};

// What a worker hands its completions to (the manager).
class PortDispatcher {
 public:
  // A completion of a UDP or TCP record (ok: no error). Takes the record over.
  virtual void OnUdpCompletion(PerIO* record, bool ok) = 0;
  virtual void OnTcpCompletion(PerIO* record, bool ok) = 0;
  // A local event. Takes the record over.
  virtual void OnLocalEvent(LocalEventIO* record) = 0;

 protected:
  ~PortDispatcher() = default;
};

class CompletationPortControler {
 public:
  CompletationPortControler() = default;
  ~CompletationPortControler();  // Destroy
  CompletationPortControler(const CompletationPortControler&) = delete;
  CompletationPortControler& operator=(const CompletationPortControler&) = delete;

  // Opens the port with one lane per worker (at least 1); true when a port
  // exists.
  bool Init(unsigned lanes);
  unsigned lanes() const { return lanes_; }
  bool open() const { return proactor_ != nullptr && !closing_.load(std::memory_order_acquire); }

  // Associates `fd` with the port on the lane of `sn`. Null (the socket
  // still the caller's) when there is no port, the port is closing, or the
  // proactor refuses it.
  std::shared_ptr<plat::IoHandle> Bind(int fd, uint32_t sn);
  // Closes a bound socket: its operations in flight complete with an error.
  void Close(plat::IoHandle& handle);

  // One datagram send-to (UDP, the record's buffers and address) or a
  // write of every byte of the buffers (TCP operation 0); one datagram
  // receive-from (UDP) or a read that fills the buffers (TCP operations 1
  // and 2). 0 accepted (a completion follows, errors included); 37 no port
  // or closing; 40 no record or more than 2 MiB; 36 a record of another
  // kind or operation.
  uint32_t Send(plat::IoHandle& handle, PerIO* record);
  uint32_t Recv(plat::IoHandle& handle, PerIO* record);
  // A connect to the record's address (TCP operation 4; the socket is
  // bound and associated) or an accept (TCP operation 3). Codes as above.
  uint32_t Connect(plat::IoHandle& handle, PerIO* record);
  uint32_t Accept(plat::IoHandle& handle, PerIO* record);

  // Queues a local event for a worker, holding references to both
  // sessions. 0, 25 no memory, 37 no port or closing.
  uint32_t PostLocalEvent(const SessionEvent& event, Session* source, Session* destination);

  // Waits until every accepted operation and event has been taken off.
  void WaitIdle();
  // Refuses new work, waits for what is in flight, ends the workers through
  // exit messages (the caller joins them) and closes the port.
  void Destroy();

  // Lets the proactor go once every worker has been joined after Destroy;
  // Init opens a new one.
  void Forget();

  // The worker loop of lane `lane`: runs until its exit message.
  void WorkerLoop(unsigned lane, PortDispatcher& dispatcher);

  int64_t pending() const { return pending_.load(std::memory_order_acquire); }

 private:
  bool enter();
  void leave();

  std::unique_ptr<plat::Proactor> proactor_;
  unsigned lanes_ = 0;
  std::atomic<bool> closing_{false};
  std::atomic<int64_t> pending_{0};
  std::atomic<uint32_t> next_lane_{0};
};

}  // namespace legacymodel
