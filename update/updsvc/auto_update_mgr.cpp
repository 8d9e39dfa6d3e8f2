/*
 * Turns the command line into settings and joins the message model, one session and the HTTP
 * helper into a running update service. The constructor settles the folders, the serial number,
 * the key and the CA file, and Start then brings up the model, the session, the local addresses
 * and the callbacks, with the helper last. From there work goes in a circle: PreProcess lets the
 * player's messages through to the session, the session asks for queries, downloads and launches
 * through this object, and the helper's results come back to it through Post. Stop takes the parts
 * down from the helper onwards, while the port callbacks and ExitService end the process without
 * it.
 */
#include "update/updsvc/auto_update_mgr.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include "base/markup/gm_markup_stl.h"
#include "platform/dirs.h"
#include "platform/spawn.h"
#include "storage/provider/http_download.h"
#include "update/legacymodel/ev_model_flat.h"
#include "update/legacymodel/sender.h"
#include "update/updsvc/upd_files.h"
#include "update/updsvc/upd_log.h"
#include "update/updsvc/upd_messages.h"
#include "update/updsvc/update_signature.h"

namespace {

// How long a started updater may take to say it runs. Not scaled in
// tests: the wait ends as soon as the updater speaks or ends.
constexpr uint32_t kUpdaterStartWaitMs = 20000;

// The whole text must be a number from 1 to 65535: "80x" stops strtoul at the x, an empty text
// leaves end at its start, and both return false with port unchanged. errno is cleared first
// because strtoul sets it on overflow but never resets it.
bool parse_port(const char* text, uint16_t& port) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value == 0 || value > 65535) return false;
  port = uint16_t(value);
  return true;
}

// "/data/config" gives "/data"; a path without a slash, or with its only slash in front, gives an
// empty string.
std::string parent_dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

// argc counts the program name, so argc > 8 means argv[8] exists. A shorter line still returns
// true and leaves the defaults, with both ports 0, so success alone does not prove that ports were
// given. On false, args may already be partly filled.
bool ParseUpdSvcArgs(int argc, const char* const* argv, UpdSvcArgs& args) {
  if (argc > 8) {
    if (!parse_port(argv[1], args.own_port) || !parse_port(argv[2], args.player_port)) return false;
    args.servers = argv[3];
    if (args.servers.size() > 1023) return false;
    // Text that is not a number becomes interval 0 here and is not refused, unlike the ports.
    args.interval_s = uint32_t(std::strtoul(argv[4], nullptr, 10));
    args.terminal = argv[5];
    args.version = argv[6];
    args.product = argv[7];
    args.project = argv[8];
  }
  // The two folders count only as a pair: with argv[9] but no argv[10], both stay empty and the
  // constructor picks them.
  if (argc > 10) {
    args.config_dir = argv[9];
    args.log_dir = argv[10];
  }
  if (argc > 11) args.nube_num = argv[11];
  return true;
}

AutoUpdateMgr::AutoUpdateMgr(std::string program_dir, UpdSvcArgs args)
    : program_dir_(std::move(program_dir)), args_(std::move(args)) {
  // The per-version folders live under the data directory, where every
  // process of ours agrees on the roots (not beside the programs).
  plat::Error error;
  const std::string data = plat::data_dir(error);
  updator_root_ = (data.empty() ? program_dir_ : data) + "/updator";
  // One missing folder replaces both, even when the other was given. This must come before the
  // serial number, key and CA file are looked up, since all three start from config_dir.
  if (args_.config_dir.empty() || args_.log_dir.empty()) {
    // Never a folder at the root of the file system.
    const std::string base = data.empty() ? program_dir_ : data;
    args_.config_dir = base + "/config";
    args_.log_dir = base + "/LOG";
  }
  macimei_ = LoadSerialFromSettings(args_.config_dir);
  key_path_ = PublicKeyPath(args_.config_dir, program_dir_);
  // The helper gets the same key path that Verified and Launch use, so a download and a later
  // start are checked against one key.
  helper_.SetPublicKey(key_path_);
  UPD_LOG(writeMessage, "[AUTOUP] update key:%s", key_path_.c_str());
  ca_file_ = CaFilePath(args_.config_dir);
  helper_.SetCaFile(ca_file_);
  if (!ca_file_.empty()) UPD_LOG(writeMessage, "[AUTOUP] https CA file:%s", ca_file_.c_str());
}

namespace {

// A path setting of "player_update.cfg" in `config_dir`, relative paths
// counted from that folder; empty when not set.
std::string path_setting(const std::string& config_dir, const char* name) {
  // Trailing slashes are cut so that the joined paths stay plain: folder "/data/config/" with the
  // value "keys/a.pem" gives "/data/config/keys/a.pem". An empty folder, a file that does not load
  // and an empty attribute all count as not set.
  std::string folder = config_dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  GMMarkupSTL xml;
  if (!folder.empty() && xml.load(folder + "/player_update.cfg") && xml.findElem()) {
    const std::string value = xml.getAttrib(name);
    if (!value.empty()) return value[0] == '/' ? value : folder + "/" + value;
  }
  return {};
}

}  // namespace

std::string AutoUpdateMgr::PublicKeyPath(const std::string& config_dir, const std::string& program_dir) {
  const std::string path = path_setting(config_dir, "updateKey");
  return path.empty() ? program_dir + "/update_key.pem" : path;
}

std::string AutoUpdateMgr::CaFilePath(const std::string& config_dir) { return path_setting(config_dir, "updateCaFile"); }

AutoUpdateMgr::~AutoUpdateMgr() { Stop(); }

// The trailing slash has to go before parent_dir: "/data/config/" would otherwise yield
// "/data/config" as its own parent, not "/data". An unreadable file or a missing element gives an
// empty string, and SerialNumber then falls back to a network address.
std::string AutoUpdateMgr::LoadSerialFromSettings(const std::string& config_dir) {
  std::string base = config_dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string path = parent_dir(base) + "/UserData/setting/setting.xml";
  GMMarkupSTL xml;
  if (!xml.load(path)) return {};
  if (!xml.findElem("setting")) return {};
  xml.intoElem();
  if (!xml.findElem("macimei")) return {};
  return xml.getData();
}

std::string AutoUpdateMgr::SerialNumber() const {
  if (!macimei_.empty()) return macimei_;
  // "BOX" + the first hardware address of a network interface, as twelve
  // upper-case hex digits (the loopback's all-zero address is skipped).
  std::vector<std::string> names;
  if (DIR* dir = ::opendir("/sys/class/net")) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(dir);
  }
  // readdir promises no order, so the names are sorted to make the same set of interfaces give the
  // same choice on each run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::ifstream in("/sys/class/net/" + name + "/address");
    std::string text;
    // 17 characters are six hex pairs and five colons; addresses of other lengths are passed over.
    // For example, 0a:1b:2c:3d:4e:5f becomes BOX0A1B2C3D4E5F.
    if (!(in >> text) || text.size() != 17 || text == "00:00:00:00:00:00") continue;
    std::string hex;
    for (char c : text)
      if (c != ':') hex += char(std::toupper(static_cast<unsigned char>(c)));
    return "BOX" + hex;
  }
  return {};
}

int AutoUpdateMgr::Start() {
  // What a service or updater that ended mid-download left goes first.
  DropUnfinishedDownloads(updator_root_, DownloadRequest().temp_name);
  // The servers are handed over before the session is made, because its constructor takes the
  // number of the helper's URLs.
  helper_.SetNpsAndUpSrv("", args_.servers);
  uint32_t code = legacymodel::InitEvModel(2);
  if (code != 0) {
    UPD_LOG(writeError, "[AUTOUP] InitEvModel failed :%d", int(code));
    return int(code) + 39800;
  }
  code = legacymodel::StartEvModel();
  if (code != 0) {
    // model_started_ is still false here, so Stop would skip the model; it has to be destroyed on
    // the spot.
    legacymodel::DestroyEvModel();
    UPD_LOG(writeError, "[AUTOUP] StartEvModel failed :%d", int(code));
    return int(code) + 39800;
  }
  model_started_ = true;
  session_ = GMEmbedSmartPtr<VersionResponseSession>(
      new VersionResponseSession(*this, updator_root_, int(helper_.urls().size())));
  session_->SetIpAddress(args_.own_port, args_.player_port);
  session_->SetCheckParam(args_.interval_s, args_.terminal, args_.project, args_.product, args_.version,
                          args_.nube_num);
  const int32_t started = session_->Start(legacymodel::kNoTimeOut, 0);
  if (started < 0) {
    UPD_LOG(writeError, "[AUTOUP] Start VersionReponseSession failed :%d", started);
    Stop();
    // started is negative, so the sum lies below 39800: -385 gives 39415. Positive model codes lie
    // above it, so 33 gives 39833.
    return started + 39800;
  }
  session_id_ = session_->GetSessionID();
  // UDP is set first, then TCP, on the same port number. Each gets up to ten attempts with 200 ms
  // between them, so nine pauses or 1.8 seconds of waiting before Start undoes everything and
  // returns the last code.
  for (uint32_t (*set)(const char*, int32_t) : {legacymodel::SetDefaultLocalUdpAddr,
                                                 legacymodel::SetDefaultLocalTcpAddr}) {
    for (int attempt = 1;; ++attempt) {
      code = set("127.0.0.1", args_.own_port);
      if (code == 0) break;
      UPD_LOG(writeError, "[AUTOUP] SetDefaultLocalAddr failed :%d,ip:%s:%u", int(code), "127.0.0.1",
              args_.own_port);
      if (attempt == 10) {
        Stop();
        return int(code) + 39800;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  // Registration waits until session_ and session_id_ are set, since PreProcess reads both without
  // a lock.
  legacymodel::AddIOMsgPreProcessor(this);
  legacymodel::SetSubScribeEventCallBack(this);
  helper_.Start(this);
  return 0;
}

// The helper stops first because its results are posted to the session. The event callback is
// cleared before the model stops, as a port reported invalid during the shutdown would end the
// process. Clearing model_started_ lets the destructor's repeated call skip the model.
void AutoUpdateMgr::Stop() {
  helper_.Stop();
  if (session_) session_->Terminate(0);
  if (model_started_) {
    legacymodel::SetSubScribeEventCallBack(nullptr);
    legacymodel::StopEvModel();
    legacymodel::DestroyEvModel();
    model_started_ = false;
  }
  session_ = GMEmbedSmartPtr<VersionResponseSession>();
}

// Returns 1 with a counted reference in *session, -1 for a dropped message and 0 for one that is
// no concern of this service. Message 1002 from the player's UDP port gives 1 whatever dst_sid
// says, and from another port -1. An id outside the player's range that names our session gives -1
// even when the player sent it.
int32_t AutoUpdateMgr::PreProcess(uint32_t dst_sid, uint32_t, uint32_t msg_id, const uint8_t*, uint32_t,
                                  legacymodel::ISender* sender, legacymodel::Session** session) {
  // Decided by what a message is, not by the session it names: whatever
  // the destination, the player's messages count only from the player,
  // and nobody else reaches the session at all.
  uint32_t ip = 0;
  uint16_t port = 0;
  int protocol = -1;
  // The sender's reference is given up here, on the way to every result, so its address and
  // protocol are read first. Without a sender, protocol stays -1 and the message cannot count as
  // the player's.
  if (sender != nullptr) {
    sender->GetRemoteAddr(&ip, &port);
    protocol = sender->GetProtocol();
    sender->Release();
  }
  // The player sends UDP datagrams only: a TCP connection from a port of
  // the same number is another program of this user.
  const bool from_player = protocol == legacymodel::kSenderUdp && ip == 0x7F000001 && port == args_.player_port;
  const bool players_message = msg_id >= updmsg::kVersionQuery && msg_id <= updmsg::kForceUpdate;
  if (from_player && players_message && session_) {
    session_->AddRef();
    *session = session_.get();
    return 1;
  }
  // The test for 0 keeps messages addressed to session 0 from matching while session_id_ is not
  // yet set.
  if (players_message || (session_id_ != 0 && dst_sid == session_id_)) {
    UPD_LOG(writeWarning, "[AUTOUP] message %u to session %u from port %u dropped: not the player's", msg_id, dst_sid,
            port);
    return -1;
  }
  return 0;
}

void AutoUpdateMgr::OnTCPDefaultPortInvalid(const char* ip, uint32_t port, uint32_t code) {
  UPD_LOG(writeMessage, "[AUTOUP] TCP端口失效，准备重新启动:%s:%u,%d", ip ? ip : "", port, int(code));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // _Exit runs no destructors or exit handlers, so Stop is not called from this model thread. A
  // parent process sees status 253, the low byte of -3; the UDP case below gives 252.
  std::_Exit(-3);
}

void AutoUpdateMgr::OnUDPDefaultPortInvalid(const char* ip, uint32_t port, uint32_t code) {
  UPD_LOG(writeMessage, "[AUTOUP]  UDP端口失效，准备重新启动:%s:%u,%d", ip ? ip : "", port, int(code));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::_Exit(-4);
}

bool AutoUpdateMgr::StartVerQry(const std::string& project, const std::string& product, const std::string& version,
                                const std::string& terminal, const std::string& nube_num, uint64_t query_id) {
  const std::string serial = SerialNumber();
  // Without a serial number no query is sent, and the caller learns it from false; no
  // OnVersionQuery follows.
  if (serial.empty()) {
    UPD_LOG(writeError, "[AUTOUP][MANAGER] StartVerQryFunction 获取获取串号失败");
    return false;
  }
  return helper_.QueryVersion(project, product, version, terminal, uint32_t(std::time(nullptr)), query_id,
                              nube_num, serial);
}

void AutoUpdateMgr::Download(int kind, const std::string& url, const std::string& local_path,
                             const update_signature::Expected& expected, std::unique_ptr<VerQryResult> record) {
  helper_.DownloadFile(kind, url, local_path, expected, std::move(record));
}

bool AutoUpdateMgr::Verified(const std::string& path, const update_signature::Expected& expected) {
  std::string why;
  if (update_signature::VerifyBeside(path, key_path_, expected, why)) return true;
  UPD_LOG(writeError, "[AUTOUP] %s refused: %s", path.c_str(), why.c_str());
  return false;
}

bool AutoUpdateMgr::Launch(const std::string& program, const update_signature::Expected& expected,
                           const std::vector<std::string>& args) {
  std::string why;
  // The signature is checked again at the start itself, so the file as it now lies on disk
  // decides, not an earlier Verified.
  if (!update_signature::VerifyBeside(program, key_path_, expected, why)) {
    UPD_LOG(writeError, "[AUTOUP] %s not started, signature: %s", program.c_str(), why.c_str());
    return false;
  }
  // The programs' folder goes in front of an inherited path. The colon is added only when that
  // path is not empty, because the loader reads an empty entry as the current directory.
  const char* library_path = std::getenv("LD_LIBRARY_PATH");
  plat::SpawnOptions options;
  options.env = {"LD_LIBRARY_PATH=" + program_dir_ + (library_path && *library_path ? std::string(":") + library_path : ""),
                 std::string(update_signature::kKeyVariable) + "=" + key_path_,
                 // The package the updater installs must be signed for this version.
                 std::string(update_signature::kVersionVariable) + "=" + expected.version};
  // Without a CA file of ours none is handed on: one in our own
  // environment (a person's shell, the player's) is not a setting.
  options.env.push_back(ca_file_.empty() ? std::string(update_signature::kCaVariable)
                                         : std::string(update_signature::kCaVariable) + "=" + ca_file_);
  // The player's cancel ends the service: from then on nothing starts.
  if (!end_.BeginStart()) {
    UPD_LOG(writeError, "[AUTOUP] %s not started: the service is ending", program.c_str());
    return false;
  }
  options.abort_fd = end_.abort_fd();
  plat::Error error;
  const bool started = plat::spawn_and_confirm(program, args, options, kUpdaterStartWaitMs, error) > 0;
  // Each successful BeginStart needs its EndStart, after a failed spawn too, so no return may be
  // put between them.
  end_.EndStart(started);
  if (!started) UPD_LOG(writeError, "[AUTOUP] start %s failed: %s", program.c_str(), error.message.c_str());
  return started;
}

void AutoUpdateMgr::ExitService(int code) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::_Exit(code);
}

void AutoUpdateMgr::Post(uint32_t msg_id, uint64_t query_id, std::unique_ptr<VerQryResult> record) {
  HelperResult result{query_id, record.get()};
  // The message carries the record as a bare pointer. When the post is accepted the receiver owns
  // it, and release only forgets the pointer without touching the record, which may already be in
  // use on another thread. When the post fails, the unique_ptr frees it.
  if (legacymodel::PostSessionMsg(session_id_, msg_id, &result, sizeof result, 0) == 0) record.release();
}

void AutoUpdateMgr::OnVersionQuery(int, std::unique_ptr<VerQryResult> result, uint64_t query_id) {
  Post(kMsgQueryResult, query_id, std::move(result));
}

void AutoUpdateMgr::OnDownload(int kind, std::unique_ptr<VerQryResult> record) {
  // Kind 3 is the updater and every other kind counts as a package. Downloads carry query id 0, as
  // only version queries have one.
  Post(kind == 3 ? kMsgUpdatorDownloaded : kMsgPackageDownloaded, 0, std::move(record));
}
