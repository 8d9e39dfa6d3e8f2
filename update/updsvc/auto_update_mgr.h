// AutoUpdateMgr: the update service's start-up and glue. It starts the
// legacy message model on 127.0.0.1:<own port> (UDP and TCP) with the one
// VersionResponseSession, routes the player's messages 1000 to 1004 to it
// (only from 127.0.0.1:<player port>, whatever session id they name; a
// peer cannot reach the session by its id), runs the HTTP helper and turns
// the helper's results into local messages to the session.
//
// The public key that every download is checked against is the
// "updateKey" setting of "player_update.cfg" in the configuration folder
// (a relative path counts from that folder), else "update_key.pem" beside
// the program. Its "updateCaFile" setting (the same way relative) names CA
// certificates trusted for https besides the system's; without it only the
// system's are.
//
// The downloaded updater is started with the installed programs' folder
// on its library path (it lies in a download folder without our
// libraries), the key's path in REPLAYER_UPDATE_KEY, the CA file's in
// REPLAYER_UPDATE_CA (removed from its environment when none is named),
// the version it must install in REPLAYER_UPDATE_VERSION, and the write end of
// a pipe as descriptor 3 named by REPLAYER_READY_FD: it writes one byte
// there once it runs. Only then does Launch report success; a child that
// ends first, or stays silent past its start time, is a failed start.
// Once the service's end began (service_end()) no updater starts, and one
// that has not yet said it runs is ended with its process group.
//
// Thread-safety: Init and Start on the entry thread; the preprocessor and
// the callbacks run on the model's and the helper's threads and only read
// fields written before they were registered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/gmhelper/gm_embed_smart_ptr.h"
#include "update/legacymodel/io_processor.h"
#include "update/legacymodel/manager.h"
#include "update/updsvc/http_helper.h"
#include "update/updsvc/service_end.h"
#include "update/updsvc/version_session.h"

struct UpdSvcArgs {
  uint16_t own_port = 0;
  uint16_t player_port = 0;
  std::string servers;  // "|"-separated upgrade-service addresses
  uint32_t interval_s = 0;
  std::string terminal, version, product, project;
  std::string config_dir, log_dir, nube_num;
};

// Reads argv as the player writes it; false for a port that is not a
// number from 1 to 65535 or an address list over 1023 bytes.
bool ParseUpdSvcArgs(int argc, const char* const* argv, UpdSvcArgs& args);

class AutoUpdateMgr final : public legacymodel::IOMsgPreProcessor,
                            public legacymodel::SubScribeEventCallBack,
                            public VersionSessionHost,
                            public back_cbif {
 public:
  // `program_dir`: the folder of the program; the updater root is
  // "<data directory>/updator". Empty configuration or log folders in
  // `args` both become "<data directory>/config" and "<data directory>/LOG".
  AutoUpdateMgr(std::string program_dir, UpdSvcArgs args);
  ~AutoUpdateMgr() override;

  // 0, or a code (the model's + 39800, 39415 no session).
  int Start();
  void Stop();

  const std::string& updator_root() const { return updator_root_; }
  const std::string& public_key() const { return key_path_; }
  const UpdSvcArgs& args() const { return args_; }
  // The entry thread ends the service through it on SIGTERM or SIGINT.
  ServiceEnd& service_end() { return end_; }
  // The service ends now: a download under way leaves nothing.
  void DropDownloadUnderWay() { helper_.DropDownloadUnderWay(); }

  // The key path as described above, for the configuration folder.
  static std::string PublicKeyPath(const std::string& config_dir, const std::string& program_dir);
  // The CA file as described above; empty when none is named.
  static std::string CaFilePath(const std::string& config_dir);
  const std::string& ca_file() const { return ca_file_; }

  // Reads macimei from "<config parent>/UserData/setting/setting.xml".
  static std::string LoadSerialFromSettings(const std::string& config_dir);

  // legacymodel::IOMsgPreProcessor
  int32_t PreProcess(uint32_t dst_sid, uint32_t src_sid, uint32_t msg_id, const uint8_t* body, uint32_t length,
                     legacymodel::ISender* sender, legacymodel::Session** session) override;
  // legacymodel::SubScribeEventCallBack
  void OnTCPDefaultPortInvalid(const char* ip, uint32_t port, uint32_t code) override;
  void OnUDPDefaultPortInvalid(const char* ip, uint32_t port, uint32_t code) override;
  // VersionSessionHost
  bool StartVerQry(const std::string& project, const std::string& product, const std::string& version,
                   const std::string& terminal, const std::string& nube_num, uint64_t query_id) override;
  void Download(int kind, const std::string& url, const std::string& local_path,
                const update_signature::Expected& expected, std::unique_ptr<VerQryResult> record) override;
  bool Verified(const std::string& path, const update_signature::Expected& expected) override;
  bool Launch(const std::string& program, const update_signature::Expected& expected,
              const std::vector<std::string>& args) override;
  void ExitService(int code) override;
  // back_cbif
  void OnVersionQuery(int code, std::unique_ptr<VerQryResult> result, uint64_t query_id) override;
  void OnDownload(int kind, std::unique_ptr<VerQryResult> record) override;

 private:
  void Post(uint32_t msg_id, uint64_t query_id, std::unique_ptr<VerQryResult> record);
  std::string SerialNumber() const;

  const std::string program_dir_;
  UpdSvcArgs args_;
  std::string updator_root_;
  std::string key_path_;
  std::string ca_file_;
  std::string macimei_;
  HttpHelper helper_;
  ServiceEnd end_;
  GMEmbedSmartPtr<VersionResponseSession> session_;
  uint32_t session_id_ = 0;
  bool model_started_ = false;
};
