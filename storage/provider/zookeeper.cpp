// The session part of Zookeeper: start, stop, state, the watcher and the
// server clock. The node operations are in zk_sessions.cpp.
#include "storage/provider/zookeeper.h"

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/gmhelper/gm_clock.h"
#include "storage/common/sa_error.h"
#include "storage/common/zk_client_log.h"
#include "storage/provider/provider_log.h"

namespace {

// Proposed to the server, which may negotiate another value; a session silent for longer than the
// agreed time expires and its ephemeral nodes go with it.
constexpr int kSessionTimeoutMs = 5000;

}  // namespace

// Has its own mutex because the watcher reports from a client thread while start() holds
// state_lock_; taking that lock in the watcher would leave start() waiting for a report that
// cannot arrive.
struct Zookeeper::ConnectWait {
  std::mutex mutex;
  std::condition_variable changed;
  int state = 0;  // guarded by mutex: the last session state reported
};

// The constructor is private, so make_shared cannot be used here.
std::shared_ptr<Zookeeper> Zookeeper::create() { return std::shared_ptr<Zookeeper>(new Zookeeper()); }

Zookeeper::Zookeeper() : connect_wait_(std::make_unique<ConnectWait>()), timer_(std::make_unique<XTimer>()) {}

Zookeeper::~Zookeeper() {
  // The owner stops a session before letting go of it.
  assert(handle_ == nullptr && "Zookeeper destroyed while connected");
  // Reached when assert is compiled out. The members, connect_wait_ included, are still alive in
  // the destructor body, so a session event during the close finds its context.
  if (handle_ != nullptr) zookeeper_close(handle_);
}

void Zookeeper::watcher(zhandle_t* handle, int type, int state, const char* path, void* context) {
  xlog(2, kProviderLogMask, "NODE_PROVIDER", "zookeeper_wacher", __FILE__, __LINE__,
       "zkhandle:%p,type:%s,state:%s,path:%s", static_cast<void*>(handle), zk::zk_type_name(type),
       zk::zk_state_name(state), path ? path : "");
  // Node watch events are logged and go no further; only session events may move the state start()
  // waits for.
  if (type != ZOO_SESSION_EVENT || context == nullptr) return;
  auto* wait = static_cast<ConnectWait*>(context);
  std::lock_guard guard(wait->mutex);
  wait->state = state;
  wait->changed.notify_all();
}

bool Zookeeper::start(const Settings& settings, uint32_t wait_ms) {
  // Held exclusively through connecting and authenticating, so is_ok() and withHandle() block
  // until start() is done.
  GMWriteGuard guard(state_lock_);
  // A second start returns before reading `settings`, so new settings take effect only after a
  // stop().
  if (started_) return true;
  quick_listing_ = settings.quick_listing;
  names_.relative_paths = settings.relative_paths;
  names_.logged_user = settings.user;
  remover_ = settings.remover;
  server_now_ms_ = settings.server_now_ms;
  if (settings.credential.secret.empty()) {
    provider_log(3, "Zookeeper::start", "no ZooKeeper credential configured");
    return false;
  }
  zkauth::route_client_log();
  zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
  if (!timer_->start()) {
    provider_log(3, "Zookeeper::start", "failed to start the timer");
    return false;
  }

  std::string why;
  // The gate stays local until the session is accepted. Failure paths close the handle before
  // returning, so the gate is destroyed after the handle that uses it.
  std::unique_ptr<zkauth::ZkGate> gate = zkauth::ZkGate::open(settings.host_list, why);
  if (!gate) {
    provider_log(3, "Zookeeper::start", "%s", why.c_str());
    return false;
  }
  ConnectWait& wait = *connect_wait_;
  zhandle_t* handle = zookeeper_init(gate->hosts().c_str(), &Zookeeper::watcher, kSessionTimeoutMs, nullptr,
                                     &wait, 0);
  if (handle == nullptr) {
    provider_log(3, "Zookeeper::start", "failed");
    return false;
  }
  {
    std::unique_lock lock(wait.mutex);
    // Connecting states do not end the wait, since the client keeps trying; expired and
    // authentication failed do, as the handle cannot recover from them.
    bool settled = wait.changed.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] {
      return wait.state == ZOO_CONNECTED_STATE || wait.state == ZOO_EXPIRED_SESSION_STATE ||
             wait.state == ZOO_AUTH_FAILED_STATE;
    });
    if (!settled) provider_log(3, "Zookeeper::start", "connect zk timeout:%u", wait_ms);
  }
  // Asks the handle itself, not wait.state, because the connection may have been lost again since
  // the wait ended.
  if (zoo_state(handle) != ZOO_CONNECTED_STATE) {
    zookeeper_close(handle);
    if (const std::string refused = gate->refusal(); !refused.empty())
      provider_log(3, "Zookeeper::start", "%s", refused.c_str());
    return false;
  }
  if (const int auth = zkauth::add_auth(handle, settings.credential, wait_ms); auth != ZOK) {
    provider_log(3, "Zookeeper::start", "ZooKeeper refused the cluster credential: %s", zerror(auth));
    zookeeper_close(handle);
    return false;
  }
  acl_ = std::make_unique<zkauth::RestrictedAcl>(settings.credential);
  credential_ = settings.credential;
  handle_ = handle;
  gate_ = std::move(gate);
  // Needs acl_ and handle_, so it follows both assignments. It uses handle_ directly because
  // withHandle() would ask for the lock start() already holds.
  if (!server_now_ms_) learnServerClock();
  started_ = true;
  return true;
}

// The server stamps a node's creation with its own clock; the offset to
// ours is learned once per session from a short-lived probe node, so that
// the age of a node is judged by the server's clock alone.
void Zookeeper::learnServerClock() {
  uint64_t before = GMWallClockMs();
  char created[128] = {};
  Stat stat{};
  // The sequence suffix keeps probes of several processes apart, and `created` receives the full
  // name needed for the delete.
  int rc = zoo_create2(handle_, "/.replayer-clock-", "", 0, acl_->get(), ZOO_EPHEMERAL_SEQUENTIAL, created,
                       sizeof created, &stat);
  uint64_t after = GMWallClockMs();
  if (rc != ZOK) {
    provider_log(2, "Zookeeper::learnServerClock", "no clock probe (%d): judging node ages by this machine's clock",
                 rc);
    return;
  }
  // The result can be ignored: an ephemeral node left behind disappears with the session.
  zoo_delete(handle_, created, -1);
  // Takes the middle of the round trip as the moment of creation: with before 1000, after 1040 and
  // a ctime of 6020, local is 1020 and the offset 5000.
  int64_t local = static_cast<int64_t>(before + (after - before) / 2);
  clock_offset_ms_.store(stat.ctime - local, std::memory_order_relaxed);
}

int64_t Zookeeper::serverNowMs() {
  if (server_now_ms_) return server_now_ms_();
  return static_cast<int64_t>(GMWallClockMs()) + clock_offset_ms_.load(std::memory_order_relaxed);
}

void Zookeeper::stop() {
  zhandle_t* handle;
  std::unique_ptr<zkauth::ZkGate> gate;
  {
    // Only the hand-over is done under the lock. A completion that calls withHandle() during the
    // close then gets ZINVALIDSTATE instead of blocking on a lock held by stop(), and a second
    // stop() finds started_ false and returns.
    GMWriteGuard guard(state_lock_);
    if (!started_) return;
    started_ = false;
    handle = handle_;
    handle_ = nullptr;
    gate = std::move(gate_);
  }
  // Operations still in the client end with ZCLOSING; re-reads waiting on
  // the timer end cancelled. The gate goes after the handle it served.
  zookeeper_close(handle);
  gate.reset();
  timer_->stop();
}

bool Zookeeper::is_ok() {
  GMReadGuard guard(state_lock_);
  return started_ && handle_ != nullptr && zoo_state(handle_) == ZOO_CONNECTED_STATE;
}

// The shared lock is kept until `call` returns, so a synchronous call delays stop() for as long as
// it waits for its answer. `call` must not start or stop this object.
int Zookeeper::withHandle(const std::function<int(zhandle_t*)>& call) {
  GMReadGuard guard(state_lock_);
  if (handle_ == nullptr) return ZINVALIDSTATE;
  return call(handle_);
}

int Zookeeper::checkOwnNode(const std::string& node_name) {
  const int rc = withHandle([&](zhandle_t* handle) {
    return zkauth::check_acl(handle, node_name.c_str(), credential_, zkauth::AclForm::kRestricted);
  });
  // Codes not listed, ZINVALIDSTATE from a missing handle among them, become kCommError, so a
  // question that could not be asked is not mistaken for a foreign owner.
  switch (rc) {
    case ZOK:
      return static_cast<int>(sa_err::kOk);
    case ZNOAUTH:
      return static_cast<int>(sa_err::kAccess);
    case ZNONODE:
      return static_cast<int>(sa_err::kNoEntry);
    default:
      return static_cast<int>(sa_err::kCommError);
  }
}

int Zookeeper::closeRoot() {
  const int rc = withHandle([&](zhandle_t* handle) { return zkauth::close_root(handle, credential_); });
  if (rc == ZOK) return static_cast<int>(sa_err::kOk);
  return static_cast<int>(rc == ZNOAUTH ? sa_err::kAccess : sa_err::kCommError);
}

bool Zookeeper::schedule(uint32_t milliseconds, TimerCallBack* callback, void* context) {
  return timer_->addTimer(milliseconds, callback, context) != 0;
}

void Zookeeper::noteListingReads(int in_flight) {
  int peak = peak_listing_reads_.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the larger value wins: if 6 is stored while another
  // thread tries to raise 4 to 5, that thread sees 6 and stops.
  while (in_flight > peak && !peak_listing_reads_.compare_exchange_weak(peak, in_flight, std::memory_order_relaxed)) {
  }
}
