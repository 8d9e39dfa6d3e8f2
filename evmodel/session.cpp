/*
 * Forwards a session's calls to its SessionImp and turns the caller's bodies into what the imp
 * takes. Local posts wrap the body in an ArrivedMsg; remote posts first measure it against the
 * maximum of the transport and then pass an array of buffers. Posts made through a session refuse
 * a terminated one before they touch the body, while anonymous posts and terminate_other_session
 * go by session id alone. Sessions, messages and copied bodies all live in XMemPool memory, so the
 * class operators and the ArrivedMsg destructor must give it back there.
 */
#include "evmodel/include/session.h"

#include <cstring>

#include "base/gmhelper/gm_clock.h"
#include "corekit/mempool/xmem_pool.h"
#include "evmodel/am_manager.h"
#include "evmodel/ev_model_cfg.h"
#include "evmodel/session_imp.h"

namespace {

// An ArrivedMsg over a copy of `body` (an empty body is not copied); null
// when memory runs out.
GMEmbedSmartPtr<ArrivedMsg> copied_message(const GMBUF& body, const char* tag) {
  // The nothrow form picks the class's own operator new; when the pool returns null the
  // constructor is skipped and msg stays empty.
  GMEmbedSmartPtr<ArrivedMsg> msg(new (std::nothrow) ArrivedMsg(ArrivedMsg::kOwnBody));
  // One exit for two cases: a null message means no memory, while an empty body gives a valid
  // message that never gets a buffer.
  if (!msg || body.len == 0) return msg;
  if (!body.buf) return {};
  char* copy = XMemPool::alloc(body.len, tag);
  if (!copy) return {};
  std::memcpy(copy, body.buf, body.len);
  // From here the message's destructor frees the copy, so no early return may be added between the
  // allocation and this line.
  msg->own_body(copy, body.len);
  return msg;
}

// Passes the caller's object on instead of copying bytes. A null result only means that the
// message itself could not be allocated.
GMEmbedSmartPtr<ArrivedMsg> object_message(const GMEmbedSmartPtr<MsgObj>& body) {
  GMEmbedSmartPtr<ArrivedMsg> msg(new (std::nothrow) ArrivedMsg(ArrivedMsg::kObjectBody));
  if (msg) msg->set_object(body);
  return msg;
}

}  // namespace

// Runs before the constructor of a derived class, so a virtual call through this pointer would not
// reach the overrides yet.
Session::Session(bool unlisted, bool second) : imp_(new SessionImp(this, unlisted)) {}

// The derived part is already destroyed here, so virtual calls made while the imp is deleted no
// longer reach the overrides.
Session::~Session() { delete imp_; }

void Session::AddRef() { refcount_.fetch_add(1, std::memory_order_relaxed); }

// fetch_sub returns the count before the subtraction, so 1 marks the last reference. The acq_rel
// order makes the writes of the other holders visible to the thread that deletes.
void Session::Release() {
  if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// Takes a reference back like Release, but a session still in kCreated survives a count of zero.
// The state is read only once the count has reached zero: with references left, another thread
// could delete the session, and imp_ with it, right after the subtraction.
void Session::undo_ref() {
  if (refcount_.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      imp_->dispatch_state() != LocalEventTarget::kCreated) {
    delete this;
  }
}

AM_ECODE Session::start(uint32_t life_time_ms) { return imp_->start(life_time_ms); }

uint64_t Session::session_id() const { return imp_->id(); }

// The state test comes first so that a terminated session costs no copy. The message holds its own
// bytes, so the caller may reuse the buffer after the return.
AM_ECODE Session::post_local_msg(const MsgDest& dest, uint32_t msg_id, const GMBUF& body, MSG_PRIORITY priority) {
  if (imp_->dispatch_state() == LocalEventTarget::kTerminated) return AM_SESSION_TERMINATED;
  GMEmbedSmartPtr<ArrivedMsg> msg = copied_message(body, "SessionImp::post_local_msg");
  if (!msg) return AM_NO_MEMORY;
  return SessionImp::post_local(this, dest, msg_id, std::move(msg), priority);
}

AM_ECODE Session::post_local_msg(const MsgDest& dest, uint32_t msg_id, const GMEmbedSmartPtr<MsgObj>& body,
                                 MSG_PRIORITY priority) {
  if (imp_->dispatch_state() == LocalEventTarget::kTerminated) return AM_SESSION_TERMINATED;
  GMEmbedSmartPtr<ArrivedMsg> msg = object_message(body);
  if (!msg) return AM_NO_MEMORY;
  return SessionImp::post_local(this, dest, msg_id, std::move(msg), priority);
}

AM_ECODE Session::post_anonymous_local_msg(uint64_t session_id, uint32_t msg_id, const GMBUF& body,
                                           MSG_PRIORITY priority) {
  GMEmbedSmartPtr<ArrivedMsg> msg = copied_message(body, "Session::post_anonymous_local_msg");
  if (!msg) return AM_NO_MEMORY;
  return SessionImp::post_anonymous(session_id, msg_id, std::move(msg), priority);
}

AM_ECODE Session::post_anonymous_local_msg(uint64_t session_id, uint32_t msg_id,
                                           const GMEmbedSmartPtr<MsgObj>& body, MSG_PRIORITY priority) {
  GMEmbedSmartPtr<ArrivedMsg> msg = object_message(body);
  if (!msg) return AM_NO_MEMORY;
  return SessionImp::post_anonymous(session_id, msg_id, std::move(msg), priority);
}

namespace {

// The size check of a remote post against the maximum of its transport.
AM_ECODE check_remote_length(const MsgDest& dest, uint64_t length) {
  const EvModelCfg* cfg = EvModelCfg::instance();
  // Compared in 64 bits, so the sum over a chain is checked before it is narrowed. The maximum
  // itself is allowed: with a limit of 1000, 1000 bytes pass and 1001 are refused.
  const uint64_t tcp_max = uint64_t(cfg->tcp_max_msg_len);
  const uint64_t udp_max = uint64_t(cfg->udp_max_msg_len);
  switch (dest.type()) {
    case MsgDest::MSG_DEST_REMOTE:
    case MsgDest::MSG_DEST_SENDER:
      if (dest.protocol() == AM_PROTOCOL_TCP && length > tcp_max) return AM_MSG_TOO_LONG;
      // Plain and reliable datagrams share the UDP maximum.
      if ((dest.protocol() == AM_PROTOCOL_UDP || dest.protocol() == AM_PROTOCOL_RUDP) && length > udp_max) {
        return AM_MSG_TOO_LONG;
      }
      return AM_SUCCESS;
    case MsgDest::MSG_DEST_STREAM:
      if (dest.stream().net_protocol() == AM_NET_PROTOCOL_UDP && length > udp_max) return AM_MSG_TOO_LONG;
      if (dest.stream().net_protocol() == AM_NET_PROTOCOL_TCP && length > tcp_max) return AM_MSG_TOO_LONG;
      return AM_SUCCESS;
    default:
      return AM_BAD_PARAMETER;
  }
}

constexpr uint32_t kMaxChainBuffers = 17;

}  // namespace

AM_ECODE Session::post_remote_msg(const MsgDest& dest, uint32_t msg_id, const GMBUF& body, POST_NOTIFY notify,
                                  MSG_PRIORITY priority, const GMEmbedSmartPtr<CtxObj>& context, uint32_t value,
                                  const GMAddrEx& local_addr, AM_SIP_TYPE sip, AM_SPORT_TYPE sport) {
  if (imp_->dispatch_state() == LocalEventTarget::kTerminated) return AM_SESSION_TERMINATED;
  // Checked before the copy, so a body that is too long costs no allocation.
  const AM_ECODE checked = check_remote_length(dest, body.len);
  if (checked != AM_SUCCESS) return checked;
  if (body.len != 0 && !body.buf) return AM_BAD_PARAMETER;
  char* copy = nullptr;
  if (body.len != 0) {
    copy = XMemPool::alloc(body.len, "SessionImp::post_remote_msg");
    if (!copy) return AM_NO_MEMORY;
    std::memcpy(copy, body.buf, body.len);
  }
  // The array lies on this stack frame, so its address must not be kept after post_remote returns.
  // The copy is passed a second time as the memory to own, because nothing here frees it
  // afterwards, whatever the result.
  const GMBUF piece{body.len, copy};
  return imp_->post_remote(dest, msg_id, &piece, body.len ? 1 : 0, body.len, copy, {}, notify, priority, context,
                           value, local_addr, sip, sport);
}

AM_ECODE Session::post_remote_msg(const MsgDest& dest, uint32_t msg_id, const GMEmbedSmartPtr<LinkBuff>& body,
                                  POST_NOTIFY notify, MSG_PRIORITY priority, const GMEmbedSmartPtr<CtxObj>& context,
                                  uint32_t value, const GMAddrEx& local_addr, AM_SIP_TYPE sip,
                                  AM_SPORT_TYPE sport) {
  if (imp_->dispatch_state() == LocalEventTarget::kTerminated) return AM_SESSION_TERMINATED;
  GMBUF pieces[kMaxChainBuffers];
  uint32_t count = 0;
  uint64_t total = 0;
  for (LinkBuff* link = body.get(); link; link = link->next().get()) {
    // Tested before the store, so count never indexes past the array: a chain of 17 links passes,
    // the 18th ends the post. A link of length 0 takes a slot too.
    if (count == kMaxChainBuffers) return AM_MSG_TOO_LONG;
    pieces[count++] = GMBUF{link->length(), link->data()};
    total += link->length();
  }
  const AM_ECODE checked = check_remote_length(dest, total);
  if (checked != AM_SUCCESS) return checked;
  // No bytes are copied: the null copy pointer goes with the chain itself, whose references keep
  // the data alive. A null body leaves count and total at 0, like an empty body in the copying
  // form.
  return imp_->post_remote(dest, msg_id, pieces, count, uint32_t(total), nullptr, body, notify, priority, context,
                           value, local_addr, sip, sport);
}

AM_ECODE Session::setup_msg_stream(AM_NET_PROTOCOL protocol, uint64_t dst_sid, const GMAddrEx& remote,
                                   const GMAddrEx& local_addr, AM_SIP_TYPE sip, AM_SPORT_TYPE sport,
                                   const GMEmbedSmartPtr<CtxObj>& context, uint32_t value) {
  return imp_->setup_msg_stream(protocol, dst_sid, remote, local_addr, sip, sport, context, value);
}

AM_ECODE Session::teardown_msg_stream(const MsgStream& stream) { return imp_->teardown_msg_stream(stream); }

AM_ECODE Session::set_timer(uint64_t& timer_id, uint32_t interval_ms, uint32_t value, bool periodic, bool precise,
                            const GMEmbedSmartPtr<CtxObj>& context) {
  return imp_->set_timer(timer_id, interval_ms, value, periodic, precise, context);
}

// Needs nothing but the id: the call goes to the manager and not through this session's imp.
AM_ECODE Session::cancle_timer(uint64_t timer_id) { return AMManager::instance()->cancle_timer(timer_id); }

uint64_t Session::get_precise_tickcount() { return GMMonotonicMs(); }

AM_ECODE Session::terminate(uint64_t value) { return imp_->terminate(SESSION_TERMINATE_SELF, value); }

AM_ECODE Session::terminate_other_session(uint64_t session_id, uint64_t value) {
  // Id 0 names no session and is answered without a lookup.
  if (session_id == 0) return AM_SESSION_NOEXIST;
  return SessionImp::terminate_other(session_id, value);
}

void* Session::operator new(size_t size) {
  void* memory = XMemPool::alloc(static_cast<unsigned>(size), "Session::operator new1");
  // A throwing operator new must not return null, since the constructor would then run on a null
  // address.
  if (!memory) throw std::bad_alloc();
  return memory;
}

void* Session::operator new(size_t size, const std::nothrow_t&) noexcept {
  return XMemPool::alloc(static_cast<unsigned>(size), "anonymous");
}

void Session::operator delete(void* memory) { XMemPool::dealloc(static_cast<char*>(memory)); }

// Called by the language only when a constructor throws after the nothrow new, as it can when the
// SessionImp allocation fails; without it that memory would not return to the pool.
void Session::operator delete(void* memory, const std::nothrow_t&) noexcept {
  XMemPool::dealloc(static_cast<char*>(memory));
}

ArrivedMsg::~ArrivedMsg() {
  // Only a kOwnBody message frees bytes, and the null test covers an empty body, for which
  // own_body was never called.
  if (type_ == kOwnBody && body_) XMemPool::dealloc(body_);
}

void* ArrivedMsg::operator new(size_t size) {
  void* memory = XMemPool::alloc(static_cast<unsigned>(size), "Session::operator new1");
  if (!memory) throw std::bad_alloc();
  return memory;
}

void* ArrivedMsg::operator new(size_t size, const std::nothrow_t&) noexcept {
  return XMemPool::alloc(static_cast<unsigned>(size), "Session::operator new1");
}

void ArrivedMsg::operator delete(void* memory) { XMemPool::dealloc(static_cast<char*>(memory)); }

void ArrivedMsg::operator delete(void* memory, const std::nothrow_t&) noexcept {
  XMemPool::dealloc(static_cast<char*>(memory));
}
