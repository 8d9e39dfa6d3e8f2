// IOProcessor: the base of the legacy model's transports. It holds the
// completion port the transport works with and the receive preprocessors
// every received message passes before it reaches a session, and it hands
// send results to the sending session.
//
// The preprocessor list is guarded by its own lock, so registration may
// happen while messages arrive; each message runs over a snapshot of the
// list taken when it arrived.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "update/legacymodel/records.h"

namespace legacymodel {

class CompletationPortControler;
class ISender;
class Session;

// Local-only message ids start here: such ids never travel between
// processes, and one arriving from a peer is dropped.
inline constexpr uint32_t kFirstLocalOnlyMsgId = 3000;

class IOMsgPreProcessor {
 public:
  // -1 drop the message; 1 taken (stop the chain; the session to receive
  // it, if any, goes into *session with a reference); anything else: pass
  // it on. `sender` carries a reference of the call's own, which the
  // preprocessor releases. Called from several workers at once.
  virtual int32_t PreProcess(uint32_t dst_sid, uint32_t src_sid, uint32_t msg_id, const uint8_t* body,
                             uint32_t length, ISender* sender, Session** session) = 0;

 protected:
  virtual ~IOMsgPreProcessor() = default;
};

class IOProcessor {
 public:
  explicit IOProcessor(CompletationPortControler& port) : port_(port) {}
  virtual ~IOProcessor() = default;
  IOProcessor(const IOProcessor&) = delete;
  IOProcessor& operator=(const IOProcessor&) = delete;

  // False for null; a preprocessor already listed is not added twice.
  bool AddPreProcessor(IOMsgPreProcessor* preprocessor);
  void ClearPreProcessors();
  size_t preprocessor_count();

  // Runs the chain: false when a preprocessor dropped the message (or it
  // carries a local-only id), true otherwise; *session may be filled.
  bool RunPreProcessors(const MsgRecord& message, ISender* sender, Session** session);

  // A received message {destination, kind 1, record}: to the session a
  // preprocessor chose, else to the one of its destination id; freed when
  // there is none. Takes the record and one sender reference over.
  virtual void OnRecvMsg(ISender* sender, const SessionEvent& event);
  // A send result to `session`, or when null to the session of the
  // message's source id; released when there is none. Takes the event's
  // payload and one sender reference over.
  static void DeliverSendResult(Session* session, ISender* sender, const SessionEvent& event);

 protected:
  CompletationPortControler& port_;

 private:
  std::mutex list_lock_;
  std::vector<IOMsgPreProcessor*> preprocessors_;  // guarded by list_lock_; not owned
};

}  // namespace legacymodel
