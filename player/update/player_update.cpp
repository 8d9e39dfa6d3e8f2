#include "player/update/player_update.h"

#include <json/value.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/gmhelper/gm_clock.h"
#include "base/gmhelper/gm_interval.h"
#include "base/markup/gm_markup_stl.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/session.h"
#include "log/log_sink.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/socket_address.h"
#include "platform/spawn.h"
#include "storage/provider/http_client.h"
#include "update/updsvc/service_instance.h"
#include "update/updsvc/upd_messages.h"

#define PU_LOG(level, function, ...) \
  xlog((level), 0x100000000ull, "player_update", (function), "player_update", __LINE__, __VA_ARGS__)

namespace {

using player_update::kResendInterval;

// How long a confirmed update may take to be started by UpdSvc (it gives
// the updater 20 s to report its start). Not scaled in tests: the wait
// ends with UpdSvc's answer or end.
constexpr uint64_t kOutcomeWaitMs = 30000;
// Ports tried when another process takes one between the look and the bind.
constexpr int kPortAttempts = 20;
// How long a started service may take to bind its ports and report (it
// retries a busy port for 2 s before it gives up), and how long an ended
// one may take to let go of its lock. Bounds on waits that end with the
// event.
constexpr uint32_t kServiceStartWaitMs = 20000;
constexpr uint32_t kServiceEndWaitMs = 10000;
constexpr uint16_t kMaxResends = 3;

constexpr uint32_t kLocalQuery = 2000;
constexpr uint32_t kLocalForce = 2001;
constexpr uint32_t kLocalOptimize = 2002;
constexpr uint32_t kTimerQuery = 10011;
constexpr uint32_t kTimerOptimize = 10012;
constexpr uint32_t kTimerForce = 10013;

}  // namespace

// The player's session with UpdSvc. Its handlers run one at a time on the
// model's threads; the fields are touched only there.
class VersionQuerySession final : public Session {
 public:
  VersionQuerySession(PlayerUpdate& owner, uint16_t player_port, uint16_t service_port)
      : Session(false, true), owner_(owner), player_port_(player_port), service_port_(service_port) {}

 protected:
  void on_post_remote_msg(AM_ECODE result, const MsgDest&, unsigned int msg_id, const GMAddrEx&,
                          GMEmbedSmartPtr<CtxObj>&) override {
    PU_LOG(1, "VersionQuerySession::on_post_remote_msg", "远程消息回调，msgid: %u, ret: %d", msg_id, int(result));
    if (result == AM_SUCCESS) {
      if (msg_id == updmsg::kOptimizeUpdate || msg_id == updmsg::kForceUpdate) {
        sent_[msg_id == updmsg::kForceUpdate ? 1 : 0] = true;
        owner_.on_update_sent(msg_id);
      }
      return;
    }
    PU_LOG(2, "VersionQuerySession::on_post_remote_msg", "使用目的ConnID方式发送请求失败，msgid: %u 返回值：%d",
           msg_id, int(result));
  }

  void on_msg(unsigned int msg_id, GMEmbedSmartPtr<ArrivedMsg>& msg, const GMEmbedSmartPtr<Sender>&) override {
    PU_LOG(1, "VersionQuerySession::on_msg", "收到消息，msgid: %u", msg_id);
    const auto* body = reinterpret_cast<const uint8_t*>(msg->body());
    const size_t length = msg->length();
    switch (msg_id) {
      case updmsg::kQueryResult: {
        // After an update request, an answer of "no update" without a
        // version says the update could not be started (UpdSvc ends itself
        // once it runs). An answer that names a version is the late result
        // of a periodic check, not a refusal.
        if (update_requested_) {
          const bool refusal = player_update::is_update_refusal(body, length);
          if (refusal)
            PU_LOG(3, "VersionQuerySession::on_msg", "更新服务未能启动更新");
          else
            PU_LOG(2, "VersionQuerySession::on_msg", "更新请求后的查询结果不是拒绝,忽略");
          owner_.on_update_answer(refusal);
          return;
        }
        if (answered_) return;  // a resent query's later answers change nothing
        answered_ = true;
        owner_.on_query_result(on_version_query_response(body, length));
        break;
      }
      case updmsg::kOptimizeNotice: on_optimate_update_response(body, length); break;
      case kLocalQuery:
        query_version_.assign(reinterpret_cast<const char*>(body), length);
        post(updmsg::kVersionQuery, kTimerQuery, resends_[0]);
        break;
      case kLocalForce:
        update_requested_ = true;
        post(updmsg::kForceUpdate, kTimerForce, resends_[2]);
        break;
      case kLocalOptimize:
        update_requested_ = true;
        post(updmsg::kOptimizeUpdate, kTimerOptimize, resends_[1]);
        break;
      default: PU_LOG(3, "VersionQuerySession::on_msg", "未知msgid：%u", msg_id);
    }
  }

  void on_time(bool cancelled, uint64_t, unsigned int value, GMEmbedSmartPtr<CtxObj>&, uint64_t,
               uint64_t) override {
    if (cancelled) return;
    uint32_t msg_id = 0;
    uint16_t* counter = nullptr;
    if (value == kTimerQuery) {
      if (answered_) return;
      msg_id = updmsg::kVersionQuery;
      counter = &resends_[0];
    } else if (value == kTimerOptimize) {
      if (sent_[0]) return;
      msg_id = updmsg::kOptimizeUpdate;
      counter = &resends_[1];
    } else if (value == kTimerForce) {
      if (sent_[1]) return;
      msg_id = updmsg::kForceUpdate;
      counter = &resends_[2];
    } else {
      PU_LOG(3, "VersionQuerySession::on_time", "未知msgid：%u", value);
      return;
    }
    if (*counter > kMaxResends) {
      if (msg_id == updmsg::kVersionQuery) owner_.on_query_result(player_update::kNoAnswer);
      return;
    }
    ++*counter;
    post(msg_id, value, *counter);
  }

 private:
  std::vector<uint8_t> build(uint32_t msg_id) const {
    const auto& cfg = owner_.config();
    if (msg_id == updmsg::kVersionQuery)
      return updmsg::build_texts({cfg.projectName, cfg.productName, query_version_}, updmsg::kPlayerBodySize);
    if (msg_id == updmsg::kForceUpdate)
      return updmsg::build_texts({version_, package_address_}, updmsg::kPlayerBodySize);
    return updmsg::build_texts({version_}, updmsg::kPlayerBodySize);
  }

  void post(uint32_t msg_id, uint32_t timer_value, uint16_t) {
    const std::vector<uint8_t> body = build(msg_id);
    if (body.empty()) {
      PU_LOG(3, "VersionQuerySession::post", "消息内容过长，msgid: %u", msg_id);
      if (msg_id == updmsg::kVersionQuery) owner_.on_query_result(player_update::kFailed);
      return;
    }
    GMAddrEx service(service_port_);
    service.ipv4 = 0x7F000001;
    GMAddrEx source(player_port_);
    source.ipv4 = 0x7F000001;
    const MsgDest dest(0, ConnID(service, service), AM_PROTOCOL_UDP);
    GMBUF buf{uint32_t(body.size()), const_cast<char*>(reinterpret_cast<const char*>(body.data()))};
    if (msg_id == updmsg::kVersionQuery) PU_LOG(1, "VersionQuerySession::post", "开始发送远程版本查询消息");
    post_remote_msg(dest, msg_id, buf, POST_NOTIFY_ALWAYS, MSG_PRIORITY_NORMAL, {}, 2000, source, AM_SIP_GIVEN,
                    AM_SPORT_GIVEN);
    uint64_t timer = 0;
    set_timer(timer, kResendInterval.ms(), timer_value, false, false, {});
  }

  int on_version_query_response(const uint8_t* body, size_t length) {
    updmsg::QueryResultMsg msg;
    const int code = updmsg::read_query_result(body, length, msg);
    if (code != 0) {
      PU_LOG(3, "VersionQuerySession::on_version_query_response", "session 解析版本查询响应失败，返回值：%d", code);
      return player_update::kFailed;
    }
    PU_LOG(1, "VersionQuerySession::on_version_query_response", "收到远程版本查询回应：%s", msg.describe().c_str());
    if (msg.has_new == 0) return player_update::kNoUpdate;
    version_ = msg.version;
    package_address_ = msg.package_url;
    if (msg.update_type == 0) return player_update::kForced;
    if (msg.update_type == 1) return player_update::kOptional;
    return player_update::kNoUpdate;
  }

  int on_optimate_update_response(const uint8_t* body, size_t length) {
    std::string texts[3];
    const int code = updmsg::read_texts_strict(body, length, 3, texts);
    if (code != 0) {
      PU_LOG(3, "VersionQuerySession::on_optimate_update_response", "session 解析优化升级回应失败，返回值：%d", code);
      return -1;
    }
    PU_LOG(1, "VersionQuerySession::on_optimate_update_response", "收到优化升级回应：[ ver :%s , uppath: %s ,pkgpath: %s ] ",
           texts[0].c_str(), texts[1].c_str(), texts[2].c_str());
    version_ = texts[0];
    updater_path_ = texts[1];
    package_path_ = texts[2];
    return 0;
  }

  PlayerUpdate& owner_;
  const uint16_t player_port_;
  const uint16_t service_port_;
  std::string version_, package_address_, updater_path_, package_path_, query_version_;
  uint16_t resends_[3] = {1, 1, 1};  // 1000, 1003, 1004
  bool answered_ = false;
  bool update_requested_ = false;  // a 1003 or 1004 went out
  bool sent_[2] = {false, false};  // 1003, 1004 reported sent
};

namespace player_update {

bool is_update_refusal(const uint8_t* body, size_t length) {
  updmsg::QueryResultMsg msg;
  return updmsg::read_query_result(body, length, msg) == 0 && msg.has_new == 0 && msg.version.empty();
}

bool parse_player_update_cfg(const std::string& path, UpdateConfig& config) {
  GMMarkupSTL xml;
  if (!xml.load(path)) {
    PU_LOG(3, "PlayerUpdate::parse_player_update_cfg", "Load %s 失败", path.c_str());
    return false;
  }
  if (!xml.findElem()) {
    PU_LOG(3, "PlayerUpdate::parse_player_update_cfg", "fail to FindElem root");
    return false;
  }
  struct Field {
    const char* name;
    std::string* value;
    size_t longest;
  } fields[] = {{"version", &config.version, 9},          {"npsAddr", &config.npsAddr, 63},
                {"terminalType", &config.terminalType, 15}, {"projectName", &config.projectName, 31},
                {"productName", &config.productName, 31},   {"devModel", &config.devModel, 29},
                {"requestParam", &config.requestParam, 29}, {"serialNumber", &config.serialNumber, 29}};
  for (const Field& field : fields) {
    const std::string value = xml.getAttrib(field.name);
    // Longer values than the fields hold are refused rather than cut.
    if (value.empty() || value.size() > field.longest) return false;
    *field.value = value;
  }
  // The version query goes the way the parameter service does unless the
  // deployment says otherwise.
  config.updateScheme = xml.getAttrib("updateScheme");
  if (config.updateScheme.empty())
    config.updateScheme = strncasecmp(config.npsAddr.c_str(), "https://", 8) == 0 ? "https" : "http";
  if (config.updateScheme != "http" && config.updateScheme != "https") {
    PU_LOG(3, "PlayerUpdate::parse_player_update_cfg", "updateScheme \"%s\" is neither http nor https",
           config.updateScheme.c_str());
    return false;
  }
  const std::string ca_file = xml.getAttrib("updateCaFile");
  const size_t slash = path.rfind('/');
  if (!ca_file.empty())
    config.caFile = ca_file[0] == '/' || slash == std::string::npos ? ca_file : path.substr(0, slash + 1) + ca_file;
  return true;
}

bool get_usable_port(uint16_t& port) {
  for (int attempt = 0; attempt < 5000; ++attempt, ++port) {
    if (port == 0) continue;
    plat::Error error;
    // The service binds the port for UDP and for TCP: both must be free.
    bool free = true;
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      const int fd = plat::open_socket(AF_INET, type, error);
      if (fd < 0) {
        PU_LOG(3, "get_usable_port", "create socket failed");
        return false;
      }
      free = free && !plat::bind_socket(fd, plat::SocketAddress::ipv4_loopback(port));
      plat::close_socket(fd);
    }
    if (free) {
      PU_LOG(2, "get_usable_port", "找到可用端口:port:%u", port);
      return true;
    }
  }
  return false;
}

std::string derive_update_service_address(const std::string& content, const std::string& scheme) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < content.size()) {
    const size_t colon = content.find(':', at);
    const size_t end = colon == std::string::npos ? content.size() : colon;
    if (end > at) pieces.push_back(content.substr(at, end - at));
    at = end + 1;
  }
  if (pieces.size() < 6 || pieces[4].size() <= 3) return {};
  const std::string host = pieces[4].substr(3);
  std::string port = pieces[5];
  // strtok-wise: leading '/' are skipped, the port ends at the next '/'.
  port.erase(0, port.find_first_not_of('/'));
  port = port.substr(0, port.find('/'));
  if (host.empty() || host.size() > 253 || port.empty() || port.size() > 5) return {};
  for (char c : host)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return {};
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return {};
  if (std::stoul(port) == 0 || std::stoul(port) > 65535) return {};
  return scheme + "://" + host + ":" + port + "/";
}

std::string parameter_request_body(const UpdateConfig& config) {
  Json::Value params(Json::objectValue);
  params["devModel"] = config.devModel;
  params["requestParam"] = config.requestParam;
  params["serialNumber"] = config.serialNumber;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return "params=" + Json::writeString(builder, params);
}

}  // namespace player_update

PlayerUpdate& PlayerUpdate::instance() {
  static PlayerUpdate* const object = [] {
    const std::string exe = plat::executable_path();
    const std::string dir = exe.substr(0, exe.rfind('/'));
    return new PlayerUpdate(dir, dir + "/UpdSvc");
  }();
  return *object;
}

PlayerUpdate::PlayerUpdate(std::string program_dir, std::string updsvc_path)
    : program_dir_(std::move(program_dir)), updsvc_path_(std::move(updsvc_path)) {
  PU_LOG(1, "PlayerUpdate::PlayerUpdate", "日志文件存放路径：%s/, 自动升级程序完整路径：%s", program_dir_.c_str(),
         updsvc_path_.c_str());
  config_ok_ = player_update::parse_player_update_cfg(program_dir_ + "/player_update.cfg", config_);
  if (!config_ok_)
    PU_LOG(3, "PlayerUpdate::PlayerUpdate", "解析配置文件失败，请检查配置文件player_update.cfg内容及路径是否正确。");
}

PlayerUpdate::~PlayerUpdate() {
  GMEmbedSmartPtr<VersionQuerySession> session;
  {
    std::lock_guard<std::mutex> guard(lock_);
    session = session_;
  }
  if (session) session->terminate(0);
  if (preprocessor_) unreg_preprocessor(this);
  if (updsvc_pidfd_ >= 0) ::close(updsvc_pidfd_);
}

void PlayerUpdate::find_and_kill_process() {
  // The service of this runtime directory only: its lock must be free
  // before a new one can take it.
  const pid_t pid = updmsg::running_service();
  if (!updmsg::end_running_service(updsvc_path_, kServiceEndWaitMs))
    PU_LOG(3, "FindAndKillProcess", "终止自动升级进程失败，进程id：%u", unsigned(pid));
}

bool PlayerUpdate::start_auto_update_process() {
  find_and_kill_process();
  const std::string url = config_.npsAddr + "/parameter/getServiceParameters";
  PU_LOG(2, "PlayerUpdate::start_auto_update_process", "开始连接nps服务器,url: %s", url.c_str());
  HttpClientLimits limits;
  limits.connect_timeout_s = 3;
  limits.ca_file = config_.caFile;
  GMHttpClient client(limits);
  if (!client.connect(url.c_str())) {
    PU_LOG(3, "PlayerUpdate::start_auto_update_process", "connect failed.errno:%d (%s)", errno,
           client.lastError().c_str());
    return false;
  }
  const std::string body = player_update::parameter_request_body(config_);
  if (client.postUrl(url.c_str(), body, nullptr) != http_result::kOk || client.contentLength() == 0 ||
      client.contentLength() > 64 * 1024) {
    PU_LOG(3, "PlayerUpdate::start_auto_update_process", "openPostURL fail!,errno:%d (%s)", errno,
           client.lastError().c_str());
    return false;
  }
  std::string content(size_t(client.contentLength()), '\0');
  try {
    content.resize(client.read(content.data(), uint32_t(content.size())));
  } catch (const std::exception&) {
    content.clear();
  }
  client.close();
  if (content.empty()) {
    PU_LOG(3, "PlayerUpdate::start_auto_update_process", "readData failed.errno:%d", errno);
    return false;
  }
  const std::string address = player_update::derive_update_service_address(content, config_.updateScheme);
  PU_LOG(2, "PlayerUpdate::start_auto_update_process", "解析出的nps URL：%s", address.c_str());
  if (address.empty()) return false;
  const std::string dir = program_dir_ + "/";
  // The service's port: the first above the player's that UDP and TCP
  // binds find free, and that the service then really binds (it reports
  // its start once it has). Another process may take a port between the
  // look and the service's bind: then the next one is tried.
  uint16_t port = uint16_t(player_port_ + 1);
  for (int attempt = 0; attempt < kPortAttempts; ++attempt, ++port) {
    if (!player_update::get_usable_port(port)) {
      PU_LOG(3, "PlayerUpdate::start", "本地无可用端口！");
      return false;
    }
    const std::vector<std::string> args = {std::to_string(port), std::to_string(player_port_), address,
                                           "1000", config_.terminalType, config_.version, config_.productName,
                                           config_.projectName, dir, dir};
    plat::Error error;
    const pid_t pid = plat::spawn_and_confirm(updsvc_path_, args, plat::SpawnOptions{}, kServiceStartWaitMs, error);
    if (pid >= 0) {
      // Our child, not reaped by anybody before we are: the descriptor
      // names it for good, where its id may name another process once it
      // has been reaped.
      const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
      if (pidfd < 0) PU_LOG(3, "PlayerUpdate::start_auto_update_process", "pidfd_open failed, errno:%d", errno);
      {
        std::lock_guard<std::mutex> guard(lock_);
        updsvc_pidfd_ = pidfd;
      }
      service_port_ = port;
      PU_LOG(2, "PlayerUpdate::start_auto_update_process", "启动自动升级进程成功");
      return true;
    }
    PU_LOG(3, "PlayerUpdate::start_auto_update_process", "启动自动升级进程失败，ret:%d errno:%d  %s", -1,
           error.code, error.message.c_str());
  }
  return false;
}

bool PlayerUpdate::start() {
  if (started_) return true;
  if (!preprocessor_) {
    const AM_ECODE code = reg_preprocessor(this);
    if (code != AM_SUCCESS) {
      PU_LOG(3, "PlayerUpdate::start", "注册预处理器失败，返回值：%d", int(code));
      return false;
    }
    preprocessor_ = true;
  }
  if (!model_started_) {
    if (start_ev_model(program_dir_.c_str()) != 0) {  // its "evmodel.xml"
      PU_LOG(3, "PlayerUpdate::start", "异步模型启动失败，返回值：%d", 1);
      return false;
    }
    model_started_ = true;
  }
  // The player's port from 41000: the first a UDP bind finds free and the
  // model then listens on (another process may take it in between: then
  // the next one). Listening before the service starts also means its
  // first answers find the player.
  if (player_port_ == 0) {
    uint16_t port = 41000;
    for (int attempt = 0; attempt < kPortAttempts && player_port_ == 0; ++attempt, ++port) {
      if (!player_update::get_usable_port(port)) {
        PU_LOG(3, "PlayerUpdate::start", "本地无可用端口！");
        return false;
      }
      GMAddrEx listen(port);
      listen.ipv4 = 0x7F000001;
      const AM_ECODE code = add_listen_addr(&listen, AM_NET_PROTOCOL_UDP, nullptr, nullptr, 10, false);
      if (code == AM_SUCCESS) {
        player_port_ = port;
      } else {
        PU_LOG(3, "PlayerUpdate::start", "监听失败，ret:%d, IP: %s, port: %d", int(code), "127.0.0.1", port);
      }
    }
    if (player_port_ == 0) return false;
  }
  if (!start_auto_update_process()) return false;
  GMEmbedSmartPtr<VersionQuerySession> session(new VersionQuerySession(*this, player_port_, service_port_));
  if (session->start(Session::kNoLifeTime) != AM_SUCCESS) return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    session_ = session;
  }
  started_ = true;
  return true;
}

void PlayerUpdate::forget_ended_service() {
  GMEmbedSmartPtr<VersionQuerySession> session;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (updsvc_pidfd_ >= 0) {
      pollfd p{updsvc_pidfd_, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return;  // still runs: its answer stands
      siginfo_t info{};
      (void)::waitid(P_PIDFD, id_t(updsvc_pidfd_), &info, WEXITED | WNOHANG);
      ::close(updsvc_pidfd_);
      updsvc_pidfd_ = -1;
    }
    // Its offer went with it: the next check starts a service and asks
    // anew.
    query_done_ = false;
    query_ret_ = player_update::kNoAnswer;
    sent_updates_ = 0;
    session = session_;
    session_ = GMEmbedSmartPtr<VersionQuerySession>();
  }
  PU_LOG(2, "PlayerUpdate::check_player_update", "更新服务已结束，重新启动");
  if (session) session->terminate(0);
  started_ = false;
}

int PlayerUpdate::check_player_update() {
  if (started_) forget_ended_service();
  if (!start()) return player_update::kFailed;
  GMEmbedSmartPtr<VersionQuerySession> session;
  {
    std::lock_guard<std::mutex> guard(lock_);
    session = session_;
  }
  if (!session) return player_update::kFailed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (query_done_) return query_ret_;  // one query per service
  }
  const std::string& version = config_.version;
  GMBUF body{uint32_t(version.size()), const_cast<char*>(version.data())};
  if (Session::post_anonymous_local_msg(session->session_id(), 2000, body, MSG_PRIORITY_NORMAL) != AM_SUCCESS)
    return player_update::kFailed;
  // Four sends 3000 ms apart, then the expiry: the session always ends the
  // wait; the bound only guards against a model that stopped.
  const auto bound = std::chrono::milliseconds(uint64_t(kResendInterval.ms()) * (kMaxResends + 3));
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait_for(guard, bound, [&] { return query_done_; });
  query_done_ = true;
  return query_ret_;
}

int PlayerUpdate::start_player_update(int type) {
  const int outcome = confirm_update(type);
  // A cancel counts for the confirmation it came in (also one that came
  // before this thread got here); the next starts clean.
  std::lock_guard<std::mutex> guard(lock_);
  update_cancelled_ = false;
  return outcome;
}

int PlayerUpdate::confirm_update(int type) {
  uint32_t local = 0;
  uint32_t bit = 0;
  if (type == player_update::kForced) {
    local = kLocalForce;
    bit = 2;
  } else if (type == player_update::kOptional) {
    local = kLocalOptimize;
    bit = 1;
  } else {
    PU_LOG(2, "start_player_update", "未知的更新类型：%d", type);
    return -1;
  }
  GMEmbedSmartPtr<VersionQuerySession> session;
  {
    std::lock_guard<std::mutex> guard(lock_);
    session = session_;
    update_refused_ = false;
  }
  if (!session) return -1;
  return request_update(*session, local, bit);
}

int PlayerUpdate::request_update(VersionQuerySession& session, uint32_t local, uint32_t bit) {
  // Taken before the request leaves: UpdSvc may end at once. A service
  // that has ended already carries out nothing.
  int pidfd = -1;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (updsvc_pidfd_ >= 0) pidfd = ::fcntl(updsvc_pidfd_, F_DUPFD_CLOEXEC, 0);
  }
  pollfd ended{pidfd, POLLIN, 0};
  if (pidfd < 0 || ::poll(&ended, 1, 0) != 0) {
    PU_LOG(3, "PlayerUpdate::start_player_update", "更新服务已结束");
    if (pidfd >= 0) ::close(pidfd);
    return -1;
  }
  GMBUF empty{0, nullptr};
  if (Session::post_anonymous_local_msg(session.session_id(), local, empty, MSG_PRIORITY_NORMAL) != AM_SUCCESS) {
    if (pidfd >= 0) ::close(pidfd);
    return -1;
  }
  // UpdSvc must have the request before the caller ends it: wait (bounded)
  // until the model reports the send.
  const auto bound = std::chrono::milliseconds(uint64_t(kResendInterval.ms()) * (kMaxResends + 2));
  bool sent = false;
  bool cancelled = false;
  {
    std::unique_lock<std::mutex> guard(lock_);
    sent = changed_.wait_for(guard, bound, [&] { return (sent_updates_ & bit) != 0 || update_cancelled_; });
    cancelled = update_cancelled_;
  }
  int outcome = -1;
  if (cancelled)
    outcome = end_for_cancel(pidfd);
  else if (sent)
    outcome = await_update_outcome(pidfd);
  if (pidfd >= 0) ::close(pidfd);
  return outcome;
}

int PlayerUpdate::await_update_outcome(int pidfd) {
  // UpdSvc ends with kExitUpdaterStarted once the updater runs; it answers
  // "no update" when nothing could be started and keeps running. Until
  // one of them, a cancel, or the bound, the caller waits: closing the
  // player early would lose the update. The wait is on the process and the
  // wake signal together, so each of them ends it at once.
  const uint64_t end = GMMonotonicMs() + kOutcomeWaitMs;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock_);
      if (update_refused_) return -1;
      if (update_cancelled_) break;
    }
    const uint64_t now = GMMonotonicMs();
    if (now >= end) {
      PU_LOG(3, "PlayerUpdate::start_player_update", "更新服务无结果");
      return -1;
    }
    if (wake_.wait(pidfd, int(end - now)) == plat::WakeSignal::Woken::kDescriptor) return reap_outcome(pidfd);
  }
  return end_for_cancel(pidfd);
}

int PlayerUpdate::end_for_cancel(int pidfd) {
  // A cancel ends UpdSvc with SIGTERM, on which it gives up a start of the
  // updater under way (ending it with its process group) and starts none
  // after; its exit code then says whether the updater had already said it
  // runs: too late to cancel, the update is under way. The signal goes
  // through the descriptor, which names our child whatever reaped it.
  if (pidfd < 0) return player_update::kUpdateCancelled;
  // Fails only for a service that already ended: its code is read all the same.
  (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0);
  pollfd p{pidfd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, int(kOutcomeWaitMs));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    PU_LOG(3, "PlayerUpdate::cancel_update", "更新服务未结束");
    return player_update::kUpdateCancelled;
  }
  return reap_outcome(pidfd) == 0 ? 0 : player_update::kUpdateCancelled;
}

int PlayerUpdate::reap_outcome(int pidfd) {
  siginfo_t info{};
  const bool reaped = ::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0;
  const bool started = reaped && info.si_code == CLD_EXITED && info.si_status == updmsg::kExitUpdaterStarted;
  PU_LOG(started ? 1 : 3, "PlayerUpdate::start_player_update", "更新服务结束, 更新%s", started ? "已启动" : "失败");
  return started ? 0 : -1;
}

void PlayerUpdate::cancel_update() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    update_cancelled_ = true;
  }
  changed_.notify_all();
  wake_.signal();
}

void PlayerUpdate::on_update_answer(bool refusal) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++update_answers_;
    if (!refusal) return;
    update_refused_ = true;
  }
  changed_.notify_all();
  wake_.signal();
}

uint32_t PlayerUpdate::update_answers() {
  std::lock_guard<std::mutex> guard(lock_);
  return update_answers_;
}

void PlayerUpdate::on_query_result(int result) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (query_done_) return;
    query_ret_ = result;
    query_done_ = true;
  }
  changed_.notify_all();
}

void PlayerUpdate::on_update_sent(uint32_t msg_id) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    sent_updates_ |= msg_id == updmsg::kForceUpdate ? 2u : 1u;
  }
  changed_.notify_all();
}

int PlayerUpdate::preprocess(uint64_t dst_sid, uint64_t, uint32_t msg_id, const char*, int32_t,
                             GMEmbedSmartPtr<Sender> sender, GMEmbedSmartPtr<Session>& session) {
  // Decided by what a message is, whatever session id it names: the
  // answers count only from the update service we started, on the port we
  // gave it; the session's local requests never come from the network; and
  // nobody else reaches the session by its id.
  const bool answer = msg_id == updmsg::kQueryResult || msg_id == updmsg::kOptimizeNotice;
  const bool local = msg_id == kLocalQuery || msg_id == kLocalForce || msg_id == kLocalOptimize;
  // The link may still be starting on the update thread: its session is
  // read under the lock, its port once.
  GMEmbedSmartPtr<VersionQuerySession> own;
  {
    std::lock_guard<std::mutex> guard(lock_);
    own = session_;
  }
  const uint16_t service_port = service_port_.load();
  const bool to_session = own && dst_sid == own->session_id();
  if (!answer && !local && !to_session) return 0;
  const GMAddrEx from = sender ? sender->remote_addr() : GMAddrEx();
  // Only a UDP datagram from the service's address and port: the service
  // sends nothing else, and a TCP connection from a port of the same number
  // is someone else.
  if (!answer || !own || !sender || sender->protocol() != AM_PROTOCOL_UDP || from.ipv4 != 0x7F000001 ||
      from.port != service_port) {
    PU_LOG(3, "PlayerUpdate::preprocess", "来自非更新服务端口的消息被丢弃: msgid %u port %u", msg_id, unsigned(from.port));
    return kDrop;
  }
  session = GMEmbedSmartPtr<Session>(own.get());
  return kDeliver;
}
