// The player's end of the update link. PlayerUpdate reads
// "player_update.cfg", asks the parameter service for the update service's
// address, starts UpdSvc by absolute path on two free loopback ports and
// talks to it in datagrams through the message model: 1000 version query
// (answers 1001, 1002), 1003 optional and 1004 forced update. Every request
// is resent on a 3000 ms timer, at most three times.
//
// Safety: 1001 and 1002 are taken only from 127.0.0.1 at the update
// service's port chosen here, whatever session id they name, and the
// session's local requests (2000..2002) never from the network (the model
// checks the sender is our user);
// the address from the parameter service is validated before it reaches
// UpdSvc's argument vector; only UpdSvc processes of our own user are
// ended.
//
// Thread-safety: check_player_update on one thread (the update thread);
// start_player_update from any thread; the session's handlers on the
// model's threads. Results are handed over under the object's mutex.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "base/gmhelper/gm_interval.h"
#include "evmodel/include/msg_preprocessor.h"
#include "platform/wake_signal.h"

class VersionQuerySession;

namespace player_update {

// Results of a version query.
inline constexpr int kForced = 0;
inline constexpr int kOptional = 1;
inline constexpr int kNoUpdate = 2;
inline constexpr int kFailed = -1;
inline constexpr int kNoAnswer = -99;
// start_player_update(): the confirmation was cancelled.
inline constexpr int kUpdateCancelled = -2;

// The resend step of the update messages: a version query goes out four
// times a step apart and is kNoAnswer when UpdSvc has not answered a step
// after the last, four steps after the first.
inline constexpr GMInterval kResendInterval{"player_update.resend", 3000};

struct UpdateConfig {
  std::string version, npsAddr, terminalType, projectName, productName;
  std::string devModel, requestParam, serialNumber;  // plain values (the body quotes them)
  // Optional: CA certificates trusted for an https npsAddr besides the
  // system's ("updateCaFile", relative to the file's folder); empty: none.
  std::string caFile;
  // The upgrade service's scheme, "http" or "https" ("updateScheme";
  // unset: "https" when npsAddr is https, else "http").
  std::string updateScheme;
};

// Reads the root element's attributes in order; stops at the first empty
// one (the later fields stay empty). True when all eight were read and an
// updateScheme, when set, is "http" or "https". The optional caFile and
// the scheme are read when they were.
bool parse_player_update_cfg(const std::string& path, UpdateConfig& config);

// A port at or above `port` that UDP and TCP binds on 127.0.0.1 found free
// a moment ago (the update service binds both); false after 5000 ports.
bool get_usable_port(uint16_t& port);

// "<scheme>://<host>:<port>/" from the parameter service's reply: split at
// ':' (runs count once), piece 4 from its fourth character is the host,
// piece 5 up to its first '/' the port; `scheme` is the configuration's
// updateScheme. Empty when the result is not a plain loopback-or-name host
// with a numeric port (it goes to a command line).
std::string derive_update_service_address(const std::string& content, const std::string& scheme);

// The parameter-service request body: params={"devModel":..,...}.
std::string parameter_request_body(const UpdateConfig& config);

// Whether a 1001 that comes after an update request refuses it: only a
// readable "no update" that names no version does (UpdSvc's answer when
// nothing could be started). One that names a version is the late result
// of a periodic check, and an unreadable one says nothing.
bool is_update_refusal(const uint8_t* body, size_t length);

}  // namespace player_update

class PlayerUpdate final : public IOMsgPreprocessor {
 public:
  // The process-wide object, for the program directory of this program.
  static PlayerUpdate& instance();
  // `program_dir` holds "player_update.cfg" and is UpdSvc's configuration
  // and log folder; `updsvc_path` the absolute path of UpdSvc.
  PlayerUpdate(std::string program_dir, std::string updsvc_path);
  // Ends the session. The model calls preprocess while it runs, and a
  // preprocessor cannot leave a running model: stop the model first (the
  // process's own object is never destroyed).
  ~PlayerUpdate() override;

  const player_update::UpdateConfig& config() const { return config_; }
  bool config_ok() const { return config_ok_; }

  // Brings the link up once: true when up (or already up).
  bool start();
  // One version query: a result of player_update; blocks at most the four
  // sends' span plus a margin. Asked once per service: a later check gets
  // the answer again while the service runs; once it has ended (the
  // player ends it when the user turns the offer down) the check starts
  // a service again and asks anew.
  int check_player_update();
  // 0 when the update is under way: the request was sent and UpdSvc ended
  // after starting the updater (its exit code kExitUpdaterStarted).
  // player_update::kUpdateCancelled when cancel_update() came first: UpdSvc
  // is then ended, and nothing it was starting runs (0 when its updater
  // had already said it runs: the cancel came too late). -1
  // otherwise: an unknown type, no link, no send report, UpdSvc answered
  // that nothing could be started (it keeps running), ended otherwise (a
  // failure, or a signal), or gave no outcome within its bound. Blocks the
  // calling thread until then (for UpdSvc's start of the updater, up to
  // half a minute): never call it on a thread that must stay responsive.
  int start_player_update(int type);
  // Cancels a start_player_update() waiting on another thread: it ends
  // UpdSvc (SIGTERM, to which UpdSvc gives up a start of the updater under
  // way) and returns once UpdSvc ended, within a moment. Returns at once.
  // Any thread; call it only for a confirmation that was started and has
  // not returned (one that has not yet begun its wait is cancelled as it
  // does); ending UpdSvc otherwise meanwhile (SIGKILL) could leave an
  // updater it was starting running.
  void cancel_update();

  uint16_t player_port() const { return player_port_; }
  uint16_t service_port() const { return service_port_.load(); }

  // IOMsgPreprocessor
  int preprocess(uint64_t dst_sid, uint64_t src_sid, uint32_t msg_id, const char* body, int32_t length,
                 GMEmbedSmartPtr<Sender> sender, GMEmbedSmartPtr<Session>& session) override;

  // Called by the session (model threads).
  void on_query_result(int result);
  void on_update_sent(uint32_t msg_id);
  // A 1001 after an update request; `refusal`: is_update_refusal.
  void on_update_answer(bool refusal);

  // How many 1001 reached the link after an update request (refusals or
  // late results of a periodic check): a watcher follows the answers'
  // handling by it.
  uint32_t update_answers();

 private:
  bool start_auto_update_process();
  void find_and_kill_process();
  int confirm_update(int type);
  int request_update(VersionQuerySession& session, uint32_t local, uint32_t bit);
  int await_update_outcome(int pidfd);
  int end_for_cancel(int pidfd);
  // Reaps the ended UpdSvc `pidfd` names: 0 when it said its updater runs.
  int reap_outcome(int pidfd);
  // Update thread: a service that has ended (closed, cancelled, or gone
  // on its own) takes its answer with it: the link is brought up again by
  // the next start, which asks anew.
  void forget_ended_service();

  const std::string program_dir_;
  const std::string updsvc_path_;
  player_update::UpdateConfig config_;
  bool config_ok_ = false;
  bool started_ = false;         // update thread only
  bool preprocessor_ = false;    // update thread only
  bool model_started_ = false;   // update thread only
  uint16_t player_port_ = 0;
  std::atomic<uint16_t> service_port_{0};  // set by the update thread, read by the model's

  std::mutex lock_;
  std::condition_variable changed_;
  int query_ret_ = player_update::kNoAnswer;  // guarded by lock_
  bool query_done_ = false;                   // guarded by lock_
  uint32_t sent_updates_ = 0;                 // guarded by lock_; bit 0 1003, bit 1 1004
  bool update_refused_ = false;               // guarded by lock_: UpdSvc answered an update request
  uint32_t update_answers_ = 0;               // guarded by lock_
  bool update_cancelled_ = false;             // guarded by lock_: cancel_update() during a confirmation
  // A pidfd on the UpdSvc this object started (our child), -1 without
  // one; closed once it is reaped. Never its process id: that may name
  // another process once the service has been reaped.
  int updsvc_pidfd_ = -1;                     // guarded by lock_
  GMEmbedSmartPtr<VersionQuerySession> session_;  // guarded by lock_ (the model reads it while the link starts)
  // Wakes the outcome wait on a refusal or a cancel, beside the process.
  plat::WakeSignal wake_;
};
