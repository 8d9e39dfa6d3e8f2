// VersionResponseSession: the update service's one session with the player.
// The player's 1000 starts a version query (or redirects a periodic one to
// be answered); the HTTP helper's results come back as local messages
// 3002 to 3004; the session answers 1001 and, for a ready optional update,
// 1002. A confirmed 1004 starts the updater and ends the service; 1003
// starts it in install-only mode.
//
// Safety: 1003 and 1004 are taken only for the version this session itself
// answered, and 1004 downloads the package URL of this session's own query
// result, never the message's. Nothing downloaded is used or started
// unless its signature verifies (a file that fails is removed and fetched
// again); an update that cannot be started is answered with a 1001 "no
// update" so the player knows and stays open, and the service keeps
// running. Once the updater runs, the service ends (1003 and 1004 alike). Versions and file names from the reply pass
// is_safe_component before they become paths. Programs are started by
// absolute path with an argument vector.
//
// Thread-safety: a serial session; every handler runs alone. The fields
// are touched only by the handlers (and by the setters before Start).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "update/legacymodel/session.h"
#include "update/updsvc/update_signature.h"
#include "update/updsvc/version_reply.h"

struct QueryCtx {
  uint64_t id = 0;  // results of other queries are dropped
  int kind = 0;  // 1 periodic, 0 the player asked
  int arrivals = 0;
  bool handled = false;
  int server_count = 0;
};

// Local messages from the helper. The body is a HelperResult; the record
// it points to belongs to the message (null: the request failed).
struct HelperResult {
  uint64_t query_id;
  VerQryResult* record;
};
inline constexpr uint32_t kMsgQueryResult = 3002;
inline constexpr uint32_t kMsgUpdatorDownloaded = 3003;
inline constexpr uint32_t kMsgPackageDownloaded = 3004;

// What the session asks of its owner (AutoUpdateMgr in the program, a
// fake in tests).
class VersionSessionHost {
 public:
  // Starts a version query; false when none could be sent.
  virtual bool StartVerQry(const std::string& project, const std::string& product, const std::string& version,
                           const std::string& terminal, const std::string& nube_num, uint64_t query_id) = 0;
  // Downloads `url` (and its manifest) to `local_path`, kept only when the
  // manifest names `expected`.
  virtual void Download(int kind, const std::string& url, const std::string& local_path,
                        const update_signature::Expected& expected, std::unique_ptr<VerQryResult> record) = 0;
  // True when the manifest beside the file at `path` verifies against the
  // installed key and names `expected`.
  virtual bool Verified(const std::string& path, const update_signature::Expected& expected) = 0;
  // Starts the downloaded updater `program` with `args` once it verifies
  // as `expected`; true only when it really started (it said so).
  virtual bool Launch(const std::string& program, const update_signature::Expected& expected,
                      const std::vector<std::string>& args) = 0;
  // The forced update is under way: the service ends.
  virtual void ExitService(int code) = 0;

 protected:
  virtual ~VersionSessionHost() = default;
};

class VersionResponseSession : public legacymodel::Session {
 public:
  // `updator_root`: absolute folder of the per-version folders.
  VersionResponseSession(VersionSessionHost& host, std::string updator_root, int server_count);

  void SetIpAddress(uint16_t own_port, uint16_t player_port);
  void SetCheckParam(uint32_t interval_s, const std::string& terminal, const std::string& project,
                     const std::string& product, const std::string& version, const std::string& nube_num);
  uint16_t player_port() const { return player_port_; }

  // Timer ids.
  static constexpr uint16_t kPeriodicTimer = 1000;
  static constexpr uint16_t kIdleTimer = 1004;

  int state_for_test() const { return state_; }

 protected:
  int32_t OnStart() override;
  int32_t OnMsg(uint32_t msg_id, const uint8_t* data, uint32_t length, uint32_t src_sid,
                legacymodel::ISender* sender) override;
  int32_t OnTimer(bool cleared, uint16_t timer_id, legacymodel::ContextObject* context) override;

 private:
  void StartQuery(int kind);
  void OnVersionQueryArrive(const uint8_t* data, uint32_t length);
  void OnQueryResult(uint64_t query_id, std::unique_ptr<VerQryResult> result);
  void OnUpdatorDownloaded(std::unique_ptr<VerQryResult> record);
  void OnPackageDownloaded(std::unique_ptr<VerQryResult> record);
  void OnOptimizeUpdate(const uint8_t* data, uint32_t length);
  void OnForceUpdate(const uint8_t* data, uint32_t length);
  void SendToPlayer(uint32_t msg_id, const std::vector<uint8_t>& body);
  void SendOptimizeNotice(const VerQryResult& record);
  void ArmIdle();
  // A file found under its final name: ours and signed as `expected`,
  // else removed.
  bool Usable(const std::string& path, const update_signature::Expected& expected);
  // What the updater or the package of `result` must be signed as.
  update_signature::Expected Offered(update_signature::Role role, const VerQryResult& result) const;
  // The offered version's addresses as a record, for Offered().
  VerQryResult OfferedRecord() const;
  void UpdateFailed();
  void EndQuery();
  std::string VersionDir(const std::string& version) const;
  // Removes the version's "pkg" and "updator" folders and its own folder,
  // each only when empty (after a failed or refused download).
  void DropEmptyFolders(const std::string& version);
  // The updater program of a result: the updater URL's last component +
  // ".exe"; empty when that is not a safe name.
  static std::string UpdatorName(const VerQryResult& result);
  static std::string PackageName(const VerQryResult& result);

  VersionSessionHost& host_;
  const std::string root_;
  const int server_count_;
  uint16_t own_port_ = 0;
  uint16_t player_port_ = 0;
  bool address_set_ = false;
  uint32_t interval_s_ = 0;
  std::string terminal_, project_, product_, version_, nube_num_;
  int state_ = 0;
  bool http_doing_ = false;
  std::unique_ptr<QueryCtx> cur_ctx_;
  uint64_t next_query_id_ = 1;
  // What this session last offered the player: the only version 1003/1004
  // may name, and the files they use.
  std::string offered_version_;
  std::string offered_updator_url_;
  std::string offered_installer_url_;
  std::string offered_updator_path_;
  std::string offered_package_path_;
};
