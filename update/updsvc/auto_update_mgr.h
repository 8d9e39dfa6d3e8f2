// AutoUpdateMgr: the update service's start-up and glue. It starts the
// legacy message model on 127.0.0.1:<own port> (UDP and TCP) with the one
// VersionReponseSession, routes the player's messages 1000, 1003 and 1004
// to it (only from 127.0.0.1:<player port>), runs the HTTP helper and turns
// the helper's results into local messages to the session.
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
  // "<data directory>/updator".
  AutoUpdateMgr(std::string program_dir, UpdSvcArgs args);
  ~AutoUpdateMgr() override;

  // 0, or a code (the model's + 39800, 39415 no session).
  int Start();
  void Stop();

  const std::string& updator_root() const { return updator_root_; }

  // Reads macimei from "<config parent>/UserData/setting/setting.xml".
  static std::string LoadSerialFromSettings(const std::string& config_dir);

  // legacymodel::IOMsgPreProcessor
  int32_t PreProcess(uint32_t dst_sid, uint32_t src_sid, uint32_t msg_id, const uint8_t* body, uint32_t length,
                     legacymodel::ISender* sender, legacymodel::Session** session) override;
  // legacymodel::SubScribeEventCallBack
  void OnTCPDefaultPortInvaild(const char* ip, uint32_t port, uint32_t code) override;
  void OnUDPDefaultPortInvaild(const char* ip, uint32_t port, uint32_t code) override;
  // VersionSessionHost
  bool StartVerQry(const std::string& project, const std::string& product, const std::string& version,
                   const std::string& terminal, const std::string& nube_num, uint64_t query_id) override;
  void Download(int kind, const std::string& url, const std::string& local_path,
                std::unique_ptr<VerQryResult> record) override;
  bool Launch(const std::string& program, const std::vector<std::string>& args) override;
  void ExitService(int code) override;
  // back_cbif
  void OnVersionQuery(int code, std::unique_ptr<VerQryResult> result, uint64_t query_id) override;
  void OnDownload(int kind, std::unique_ptr<VerQryResult> record) override;

 private:
  void Post(uint32_t msg_id, uint64_t query_id, std::unique_ptr<VerQryResult> record);
  std::string SerialNumber() const;

  const std::string program_dir_;
  const UpdSvcArgs args_;
  std::string updator_root_;
  std::string macimei_;
  HttpHelper helper_;
  GMEmbedSmartPtr<VersionReponseSession> session_;
  uint32_t session_id_ = 0;
  bool model_started_ = false;
};
