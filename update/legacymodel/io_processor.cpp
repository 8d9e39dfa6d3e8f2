/*
 * Routes what a transport has finished: received messages go through the preprocessor chain to a
 * session, send results go back to the session that sent. The payload and one sender reference
 * travel together, and each path either hands both on or releases both. Sessions not named
 * directly are looked up by id in the manager's session map.
 */
#include "update/legacymodel/io_processor.h"

#include <algorithm>

#include "update/legacymodel/manager.h"
#include "update/legacymodel/sender.h"
#include "update/legacymodel/session.h"

namespace legacymodel {

bool IOProcessor::AddPreProcessor(IOMsgPreProcessor* preprocessor) {
  if (preprocessor == nullptr) return false;
  std::lock_guard<std::mutex> guard(list_lock_);
  if (std::find(preprocessors_.begin(), preprocessors_.end(), preprocessor) == preprocessors_.end())
    preprocessors_.push_back(preprocessor);
  // Also true for one already listed, which keeps its place in the calling order.
  return true;
}

void IOProcessor::ClearPreProcessors() {
  std::lock_guard<std::mutex> guard(list_lock_);
  preprocessors_.clear();
}

size_t IOProcessor::preprocessor_count() {
  std::lock_guard<std::mutex> guard(list_lock_);
  return preprocessors_.size();
}

// The id is checked ahead of the chain: 2999 goes on, 3000 is dropped before a preprocessor sees
// it.
bool IOProcessor::RunPreProcessors(const MsgRecord& message, ISender* sender, Session** session) {
  // Results of this process (3000 and above) are local; a peer sending one
  // is not to reach a session as if it came from here.
  if (message.head.msg_id >= kFirstLocalOnlyMsgId) return false;
  std::vector<IOMsgPreProcessor*> chain;
  {
    std::lock_guard<std::mutex> guard(list_lock_);
    // Running over a copy, without the lock, lets a preprocessor call AddPreProcessor itself. One
    // removed by ClearPreProcessors may still be called from an earlier copy, so it must outlive
    // the messages under way.
    chain = preprocessors_;
  }
  uint32_t length = 0;
  const uint8_t* body = message.body(&length);
  for (IOMsgPreProcessor* preprocessor : chain) {
    if (sender) sender->AddRef();
    const int32_t result = preprocessor->PreProcess(message.head.dst_sid, message.head.src_sid, message.head.msg_id,
                                                    body, length, sender, session);
    if (result == -1) return false;
    if (result == 1) return true;
  }
  return true;
}

void IOProcessor::OnRecvMsg(ISender* sender, const SessionEvent& event) {
  auto* record = reinterpret_cast<MsgRecord*>(event.payload);
  Session* chosen = nullptr;
  if (record == nullptr || !RunPreProcessors(*record, sender, &chosen)) {
    // A session may have been filled in even though the message was then dropped; its reference
    // has to be given up too.
    if (chosen) chosen->Release();
    free_msg_record(record);
    if (sender) sender->Release();
    return;
  }
  GMEmbedSmartPtr<Session> session;
  if (chosen) {
    session = chosen;
    // The smart pointer has its own reference by now, so the one that came from the preprocessor
    // goes.
    chosen->Release();
  } else {
    session = AsynManager::Instance().session_map().Find(record->head.dst_sid);
  }
  if (!session) {
    free_msg_record(record);
    if (sender) sender->Release();
    return;
  }
  AsynManager::Instance().PostEventToSession(session.get(), event, sender);
}

void IOProcessor::DeliverSendResult(Session* session, ISender* sender, const SessionEvent& event) {
  GMEmbedSmartPtr<Session> target(session);
  if (!target) {
    // Without a session the payload is read as a PostMsgContext, so the event must be a send
    // result.
    auto* message = reinterpret_cast<PostMsgContext*>(event.payload);
    if (message) target = AsynManager::Instance().session_map().Find(message->msg.head.src_sid);
  }
  if (!target) {
    release_event_payload(event);
    if (sender) sender->Release();
    return;
  }
  target->OnEventArrived(event, sender);
}

}  // namespace legacymodel
