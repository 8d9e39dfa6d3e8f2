/*
 * Lets C callers drive a Session through a handle and plain function pointers. Session_C turns the
 * session's events into callbacks, and the exported functions check their arguments, wrap C
 * records in counted objects and forward to Session. create_session stores a reference to the
 * session in the session itself; start_session or release_session drops it, and from then on the
 * handle alone keeps nothing alive. Contexts and uncopied bodies belong to the call they are
 * passed to, so their release functions also run when that call refuses. What a callback receives
 * is lent for the duration of the callback.
 */
#include "evmodel/include/session_c.h"

#include <atomic>
#include <new>

#include "evmodel/include/session.h"

namespace {

// A context or body of a C caller: its release function runs once, when
// the last reference goes.
template <typename Base>
class ReleasingObj final : public Base {
 public:
  ReleasingObj(ReleaseFunction_C release, void* user_data) : release_(release), user_data_(user_data) {}
  ~ReleasingObj() override {
    // Both pointers are needed: with a null user_data the function is not called. The refusal
    // paths below test the same pair, so the caller sees one rule.
    if (release_ && user_data_) release_(user_data_);
  }
  ReleaseFunction_C release() const { return release_; }
  void* user_data() const { return user_data_; }

 private:
  ReleaseFunction_C release_;
  void* user_data_;
};

using CtxBody = ReleasingObj<CtxObj>;
using MsgBody = ReleasingObj<MsgObj>;

// Wraps a caller's context: AM_SUCCESS with `out` set (empty for null), or
// AM_NO_MEMORY after the caller's release function has run.
template <typename Body, typename Record, typename Base>
AM_ECODE wrap(const Record* record, GMEmbedSmartPtr<Base>& out) {
  // A null record counts as success and leaves `out` empty, so optional contexts need no special
  // case in the callers.
  if (!record) return AM_SUCCESS;
  auto* body = new (std::nothrow) Body(record->release, record->user_data);
  if (!body) {
    // The caller gave the record away with the call, so it is released here even though no wrapper
    // exists to do it later.
    if (record->release && record->user_data) record->release(record->user_data);
    return AM_NO_MEMORY;
  }
  out = body;
  return AM_SUCCESS;
}

// Rebuilds the C record for a callback. It is a loan: a callback that ran release itself would
// release twice, because the wrapper still does so with its last reference. An empty context, or
// one of another class, fails the cast and shows as two nulls.
CtxObj_C view(const GMEmbedSmartPtr<CtxObj>& context) {
  const auto* body = dynamic_cast<const CtxBody*>(context.get());
  return body ? CtxObj_C{body->release(), body->user_data()} : CtxObj_C{nullptr, nullptr};
}

// Stands in for a missing release function of a chain node, whose data then stays with the caller.
void keep_data(char*) {}

// Forwards each event to its C function and drops it when that pointer is null. The pointers are
// set in the constructor and not changed afterwards, so they are read without a lock.
class Session_C final : public Session {
 public:
  Session_C(OnStart_C on_start, OnPostRemoteMsg_C on_post_remote_msg, OnMsg_C on_msg,
            OnSetupMsgStream_C on_setup_msg_stream, OnTime_C on_time, OnTerminate_C on_terminate)
      : Session(false, true),
        on_start_(on_start),
        on_post_remote_msg_(on_post_remote_msg),
        on_msg_(on_msg),
        on_setup_msg_stream_(on_setup_msg_stream),
        on_time_(on_time),
        on_terminate_(on_terminate) {}

  // The exported functions ask these before starting work, and refuse it when the callback that
  // belongs to it is missing.
  bool has_on_start() const { return on_start_; }
  bool has_on_post_remote_msg() const { return on_post_remote_msg_; }
  bool has_on_time() const { return on_time_; }
  bool has_on_setup_msg_stream() const { return on_setup_msg_stream_; }
  bool has_on_terminate() const { return on_terminate_; }

  // The creator's reference, held from create_session until the session
  // is started or released; taken out once (creator_held decides who).
  std::atomic<bool> creator_held{true};
  // A counted reference of the session to itself. While it is set the count cannot reach zero, so
  // it has to be emptied by drop_creator for the session ever to be deleted.
  GMEmbedSmartPtr<Session> creator;

 protected:
  void on_start(AM_ECODE result) override {
    if (on_start_) on_start_(result, this);
  }
  void on_post_remote_msg(AM_ECODE result, const MsgDest& dest, unsigned int msg_id, const GMAddrEx& local,
                          GMEmbedSmartPtr<CtxObj>& context) override {
    if (!on_post_remote_msg_) return;
    // The callback gets addresses of locals and arguments, so it must copy whatever it wants to
    // use after it returns.
    const MsgDest copy(dest);
    CtxObj_C ctx = view(context);
    on_post_remote_msg_(result, this, &copy, msg_id, &local, &ctx);
  }
  void on_msg(unsigned int msg_id, GMEmbedSmartPtr<ArrivedMsg>& msg, const GMEmbedSmartPtr<Sender>& sender) override {
    if (!on_msg_ || !msg) return;
    // Zeroed first, so the fields that do not belong to the body's type reach the callback as null
    // or 0.
    ArrivedMsg_C view{};
    view.type = uint32_t(msg->type());
    if (msg->type() == ArrivedMsg::kOwnBody) {
      view.length = msg->length();
      // Points into the message's own memory, which its destructor frees; the callback must
      // neither free nor keep it.
      view.data = const_cast<char*>(msg->body());
    } else if (const auto* body = dynamic_cast<const MsgBody*>(msg->object().get())) {
      // An object that was not wrapped by this interface fails the cast, and the callback then
      // sees the type with a null release and user_data.
      view.release = body->release();
      view.user_data = body->user_data();
    }
    on_msg_(msg_id, this, &view, sender.get());
  }
  void on_setup_msg_stream(AM_ECODE result, const MsgStream& stream, const GMAddrEx& local,
                           GMEmbedSmartPtr<CtxObj>& context) override {
    if (!on_setup_msg_stream_) return;
    CtxObj_C ctx = view(context);
    // The stream goes out as its bare 64-bit value, the same form teardown_msg_stream and
    // init_ms_msgdest take back.
    on_setup_msg_stream_(result, this, &stream.value, &local, &ctx);
  }
  void on_time(bool cancelled, uint64_t timer_id, unsigned int value, GMEmbedSmartPtr<CtxObj>& context,
               uint64_t fire_clock, uint64_t run_clock) override {
    if (!on_time_) return;
    CtxObj_C ctx = view(context);
    on_time_(cancelled, this, timer_id, value, &ctx, fire_clock, run_clock);
  }
  void on_terminate(SESSION_TERMINATE_REASON reason, uint64_t value) override {
    if (on_terminate_) on_terminate_(reason, this, value);
  }

 private:
  OnStart_C on_start_;
  OnPostRemoteMsg_C on_post_remote_msg_;
  OnMsg_C on_msg_;
  OnSetupMsgStream_C on_setup_msg_stream_;
  OnTime_C on_time_;
  OnTerminate_C on_terminate_;
};

// The cast is unchecked, so a handle must come from create_session; any other kind of Session here
// would be undefined behaviour.
Session_C* c_session(SESSION_HANDLE session) { return static_cast<Session_C*>(session); }

// Drops the creator's reference once; may delete the session.
void drop_creator(Session_C* session) {
  // The exchange lets one caller through, so a second drop does nothing. The reference is moved to
  // a local first: if it is the last one, the session is deleted when the local goes, with its
  // member already empty. The pointer may dangle after this.
  if (session->creator_held.exchange(false)) GMEmbedSmartPtr<Session> drop = std::move(session->creator);
}

}  // namespace

extern "C" {

SESSION_HANDLE create_session(OnStart_C on_start, OnPostRemoteMsg_C on_post_remote_msg, OnMsg_C on_msg,
                              OnSetupMsgStream_C on_setup_msg_stream, OnTime_C on_time,
                              OnTerminate_C on_terminate) {
  // No exception may cross into C. The nothrow form covers only the memory of the session itself,
  // while its constructor allocates the imp with a plain new that can throw.
  try {
    auto* session = new (std::nothrow)
        Session_C(on_start, on_post_remote_msg, on_msg, on_setup_msg_stream, on_time, on_terminate);
    if (session) session->creator = session;
    return session;
  } catch (...) {
    return nullptr;
  }
}

// Ends a session that was never started. The flag is read inside the session, so the handle must
// still be alive.
void release_session(SESSION_HANDLE session) {
  if (session) drop_creator(c_session(session));
}

AM_ECODE start_session(SESSION_HANDLE session, uint32_t life_time_ms) {
  // This refusal comes before the drop, so the creator's reference stays and the caller still has
  // to call release_session.
  if (!session || !c_session(session)->has_on_start()) return AM_BAD_PARAMETER;
  // The result is saved first because the drop may delete the session; nothing may touch the
  // handle after it.
  const AM_ECODE result = session->start(life_time_ms);
  drop_creator(c_session(session));  // the model holds it now, or it is gone
  return result;
}

uint64_t session_id(SESSION_HANDLE session) { return session ? session->session_id() : 0; }

AM_ECODE terminate_session(SESSION_HANDLE session, uint64_t value) {
  if (!session || !c_session(session)->has_on_terminate()) return AM_BAD_PARAMETER;
  return session->terminate(value);
}

AM_ECODE terminate_other_session(uint64_t id, uint64_t value) { return Session::terminate_other_session(id, value); }

AM_ECODE set_session_timer(SESSION_HANDLE session, uint64_t* timer_id, uint32_t interval_ms, uint32_t value,
                           bool periodic, bool precise, const CtxObj_C* context) {
  if (!session || !timer_id || !c_session(session)->has_on_time()) {
    if (context && context->release && context->user_data) context->release(context->user_data);
    return AM_BAD_PARAMETER;
  }
  GMEmbedSmartPtr<CtxObj> ctx;
  const AM_ECODE wrapped = wrap<CtxBody>(context, ctx);
  if (wrapped != AM_SUCCESS) return wrapped;
  // The local ctx goes at the return. If set_timer kept no reference of its own, the caller's
  // release function has run by the time the caller sees the result.
  return session->set_timer(*timer_id, interval_ms, value, periodic, precise, ctx);
}

AM_ECODE post_local_msg_copy(SESSION_HANDLE session, const MsgDest* dest, uint32_t msg_id, const GMBUF* body,
                             MSG_PRIORITY priority) {
  if (!session || !dest || !body) return AM_BAD_PARAMETER;
  // The body is copied on the way, so it stays the caller's, unlike in the uncopy form.
  return session->post_local_msg(MsgDest(*dest), msg_id, *body, priority);
}

AM_ECODE post_local_msg_uncopy(SESSION_HANDLE session, const MsgDest* dest, uint32_t msg_id, const MsgObj_C* body,
                               MSG_PRIORITY priority) {
  // A null body is not refused: wrap leaves the object empty and the message is posted without
  // one.
  if (!session || !dest) {
    if (body && body->release && body->user_data) body->release(body->user_data);
    return AM_BAD_PARAMETER;
  }
  GMEmbedSmartPtr<MsgObj> object;
  const AM_ECODE wrapped = wrap<MsgBody>(body, object);
  if (wrapped != AM_SUCCESS) return wrapped;
  return session->post_local_msg(MsgDest(*dest), msg_id, object, priority);
}

AM_ECODE post_anonymous_local_msg_copy(uint64_t id, uint32_t msg_id, const GMBUF* body, MSG_PRIORITY priority) {
  if (!body) return AM_BAD_PARAMETER;
  return Session::post_anonymous_local_msg(id, msg_id, *body, priority);
}

AM_ECODE post_anonymous_local_msg_uncopy(uint64_t id, uint32_t msg_id, const MsgObj_C* body,
                                         MSG_PRIORITY priority) {
  GMEmbedSmartPtr<MsgObj> object;
  const AM_ECODE wrapped = wrap<MsgBody>(body, object);
  if (wrapped != AM_SUCCESS) return wrapped;
  return Session::post_anonymous_local_msg(id, msg_id, object, priority);
}

AM_ECODE post_remote_msg_copy(SESSION_HANDLE session, const MsgDest* dest, uint32_t msg_id, const GMBUF* body,
                              POST_NOTIFY notify, MSG_PRIORITY priority, const CtxObj_C* context, uint32_t value,
                              const GMAddrEx* local_addr, AM_SIP_TYPE sip, AM_SPORT_TYPE sport) {
  // Only the context is released on refusal, because the body is merely copied and remains the
  // caller's.
  if (!session || !dest || !body || !c_session(session)->has_on_post_remote_msg()) {
    if (context && context->release && context->user_data) context->release(context->user_data);
    return AM_BAD_PARAMETER;
  }
  GMEmbedSmartPtr<CtxObj> ctx;
  const AM_ECODE wrapped = wrap<CtxBody>(context, ctx);
  if (wrapped != AM_SUCCESS) return wrapped;
  // A null local_addr stands for a default-constructed address.
  return session->post_remote_msg(MsgDest(*dest), msg_id, *body, notify, priority, ctx, value,
                                  local_addr ? *local_addr : GMAddrEx(), sip, sport);
}

AM_ECODE post_remote_msg_uncopy(SESSION_HANDLE session, const MsgDest* dest, uint32_t msg_id, LinkBuff_C* chain,
                                POST_NOTIFY notify, MSG_PRIORITY priority, const CtxObj_C* context, uint32_t value,
                                const GMAddrEx* local_addr, AM_SIP_TYPE sip, AM_SPORT_TYPE sport) {
  // Releases the data from this node to the end. The function gets only the data, and next is read
  // after it ran, so a release function must not free its own node. Unlike a context, null data is
  // still passed to it.
  auto release_from = [](LinkBuff_C* node) {
    for (; node; node = node->next) {
      if (node->release) node->release(node->data);
    }
  };
  if (!session || !dest || !chain || !c_session(session)->has_on_post_remote_msg()) {
    release_from(chain);
    if (context && context->release && context->user_data) context->release(context->user_data);
    return AM_BAD_PARAMETER;
  }
  GMEmbedSmartPtr<CtxObj> ctx;
  const AM_ECODE wrapped = wrap<CtxBody>(context, ctx);
  // wrap has already released the context, so only the chain is left to give back.
  if (wrapped != AM_SUCCESS) {
    release_from(chain);
    return wrapped;
  }
  // Each node becomes a link that runs its release function when the last
  // reference to the chain goes.
  GMEmbedSmartPtr<LinkBuff> head;
  LinkBuff* tail = nullptr;
  for (LinkBuff_C* node = chain; node; node = node->next) {
    auto* link = new (std::nothrow) LinkBuff(node->data, node->length, node->release ? node->release : keep_data);
    // If the third of three nodes fails, clearing head releases the first two and release_from
    // starts at the third, so each release function runs once. The context goes with ctx.
    if (!link) {
      head = nullptr;          // releases the nodes wrapped so far
      release_from(node);      // and these were not
      return AM_BAD_PARAMETER;
    }
    // Each link is held by the one before it and the first by head, so the raw tail pointer stays
    // valid while the chain grows in the caller's order.
    if (tail) {
      tail->set_next(GMEmbedSmartPtr<LinkBuff>(link));
    } else {
      head = link;
    }
    tail = link;
  }
  // The links took over data, length and release, so the node records are no longer needed. If the
  // post is refused, for example for more than 17 links, head drops the chain at the return and
  // the release functions run.
  return session->post_remote_msg(MsgDest(*dest), msg_id, head, notify, priority, ctx, value,
                                  local_addr ? *local_addr : GMAddrEx(), sip, sport);
}

AM_ECODE setup_msg_stream(SESSION_HANDLE session, AM_NET_PROTOCOL protocol, uint64_t dst_sid, const GMAddrEx* remote,
                          const GMAddrEx* local_addr, AM_SIP_TYPE sip, AM_SPORT_TYPE sport, const CtxObj_C* context,
                          uint32_t value) {
  // Here local_addr is required, while the remote posts accept null for it.
  if (!session || !remote || !local_addr || !c_session(session)->has_on_setup_msg_stream()) {
    if (context && context->release && context->user_data) context->release(context->user_data);
    return AM_BAD_PARAMETER;
  }
  GMEmbedSmartPtr<CtxObj> ctx;
  const AM_ECODE wrapped = wrap<CtxBody>(context, ctx);
  if (wrapped != AM_SUCCESS) return wrapped;
  return session->setup_msg_stream(protocol, dst_sid, *remote, *local_addr, sip, sport, ctx, value);
}

AM_ECODE teardown_msg_stream(SESSION_HANDLE session, const uint64_t* stream) {
  if (!session || !stream) return AM_BAD_PARAMETER;
  return session->teardown_msg_stream(MsgStream{*stream});
}

// A null sender also answers TCP, so the protocol does not prove that there is a sender;
// get_sender_valid does tell them apart.
AM_PROTOCOL get_sender_protocol(const Sender* sender) { return sender ? sender->protocol() : AM_PROTOCOL_TCP; }

uint64_t get_sender_remote_sid(const Sender* sender) { return sender ? sender->remote_sid() : 0; }

bool get_sender_valid(const Sender* sender) { return sender && sender->valid(); }

GMAddrEx get_sender_local_addr(const Sender* sender) { return sender ? sender->local_addr() : GMAddrEx(); }

GMAddrEx get_sender_remote_addr(const Sender* sender) { return sender ? sender->remote_addr() : GMAddrEx(); }

// Constructs in the caller's raw storage. Earlier contents are overwritten without a destructor
// call.
void init_local_msgdest(MsgDest* dest, uint64_t id) {
  if (dest) new (dest) MsgDest(id);
}

void init_remote_msgdest(MsgDest* dest, uint64_t id, const ConnID* conn, AM_PROTOCOL protocol) {
  if (dest) new (dest) MsgDest(id, conn ? *conn : ConnID(), protocol);
}

void init_ms_msgdest(MsgDest* dest, const uint64_t* stream) {
  if (dest) new (dest) MsgDest(MsgStream{stream ? *stream : 0});
}

void init_sender_msgdest(MsgDest* dest, Sender* sender) {
  if (!dest || !sender) return;
  // Whatever references the record takes, the Release below gives one back, since C code never
  // runs the record's destructor. The record is therefore usable only while someone else holds the
  // sender.
  new (dest) MsgDest(GMEmbedSmartPtr<Sender>(sender));
  sender->Release();  // the record holds it uncounted
}

// Only fills the node. Ownership of the data passes later, when the chain is given to
// post_remote_msg_uncopy.
void init_linkbuf_c(LinkBuff_C* node, char* data, uint32_t length, void (*release)(char* data), LinkBuff_C* next) {
  if (!node) return;
  node->data = data;
  node->length = length;
  node->release = release;
  node->next = next;
}

}  // extern "C"
