/*
 * Drives an update from the version query to the started updater as a small state machine. state_
 * is 0 when idle, 1 from the start of a query, 2 while the updater downloads and 3 while the
 * package does; only the idle timer sets it back to 0. OnQueryResult answers at once or begins a
 * download, whose end comes back through OnMsg. What may be started is kept in the offered_
 * fields, and the player's start request must name that version. http_doing_ must be cleared
 * before ArmIdle or EndQuery is called, or the timer is not set and state_ stays busy.
 */
#include "update/updsvc/version_session.h"

#include <unistd.h>

#include <cstring>

#include "base/gmhelper/gm_interval.h"
#include "platform/dirs.h"
#include "update/legacymodel/records.h"
#include "update/legacymodel/sender.h"
#include "update/updsvc/upd_files.h"
#include "update/updsvc/upd_log.h"
#include "update/updsvc/upd_messages.h"
#include "update/updsvc/update_signature.h"

namespace {

using update_signature::Role;

// The pause before a new query may start after an answer.
constexpr GMInterval kIdleDelay{"updsvc.idle_delay", 2000};

// "a/b/Setup" gives "Setup"; "a/b/" and a text without a slash both give an empty string, which
// is_safe_component refuses.
std::string last_component(const std::string& url) {
  const size_t slash = url.rfind('/');
  return slash == std::string::npos ? std::string() : url.substr(slash + 1);
}

}  // namespace

VersionResponseSession::VersionResponseSession(VersionSessionHost& host, std::string updator_root, int server_count)
    : host_(host), root_(std::move(updator_root)), server_count_(server_count) {}

// A player port of 0 leaves the address unset, and SendToPlayer then drops its messages.
void VersionResponseSession::SetIpAddress(uint16_t own_port, uint16_t player_port) {
  own_port_ = own_port;
  player_port_ = player_port;
  address_set_ = player_port != 0;
  UPD_LOG(writeMessage, "[AUTOUP] SetIpAddress ip到达 local [%s:%d]，dest [%s:%d]", "127.0.0.1", own_port,
          "127.0.0.1", player_port);
}

void VersionResponseSession::SetCheckParam(uint32_t interval_s, const std::string& terminal,
                                          const std::string& project, const std::string& product,
                                          const std::string& version, const std::string& nube_num) {
  interval_s_ = interval_s;
  terminal_ = terminal;
  project_ = project;
  product_ = product;
  version_ = version;
  nube_num_ = nube_num;
  UPD_LOG(writeMessage, "[AUTOUP] SetCheckParam tertype:%s prodver:%s projname:%s prodname:%s nubeNum:%s",
          terminal.c_str(), version.c_str(), project.c_str(), product.c_str(), nube_num.c_str());
}

int32_t VersionResponseSession::OnStart() {
  http_doing_ = false;
  // An interval of 0 turns periodic queries off: OnTimer renews this timer only after it has fired
  // once. The interval is in seconds and the timer in milliseconds, so 3600 becomes 3600000.
  if (interval_s_ != 0) SetTimer(kPeriodicTimer, interval_s_ * 1000, nullptr);
  return 0;
}

int32_t VersionResponseSession::OnMsg(uint32_t msg_id, const uint8_t* data, uint32_t length, uint32_t,
                                     legacymodel::ISender*) {
  if (msg_id >= kMsgQueryResult && msg_id <= kMsgPackageDownloaded) {
    HelperResult result{};
    // The body must be exactly one HelperResult, as a pointer is about to be taken from it; it is
    // copied out because `data` is a plain byte buffer with no promised alignment.
    if (data == nullptr || length != sizeof result) return 0;
    std::memcpy(&result, data, sizeof result);
    // Ownership is taken before the dispatch, so the record is freed on each path that does not
    // pass it on. A null record means a failed request and has a meaning only for OnQueryResult;
    // the two download messages are ignored without one.
    std::unique_ptr<VerQryResult> record(result.record);
    if (msg_id == kMsgQueryResult)
      OnQueryResult(result.query_id, std::move(record));
    else if (record && msg_id == kMsgUpdatorDownloaded)
      OnUpdatorDownloaded(std::move(record));
    else if (record)
      OnPackageDownloaded(std::move(record));
    return 0;
  }
  switch (msg_id) {
    case updmsg::kVersionQuery: OnVersionQueryArrive(data, length); break;
    case updmsg::kOptimizeUpdate: OnOptimizeUpdate(data, length); break;
    case updmsg::kForceUpdate: OnForceUpdate(data, length); break;
    default: break;
  }
  return 0;
}

int32_t VersionResponseSession::OnTimer(bool cleared, uint16_t timer_id, legacymodel::ContextObject*) {
  if (cleared) return 0;
  if (timer_id == kPeriodicTimer) {
    // The three names come from SetCheckParam or from the player's own query; until all are known
    // there is nothing to ask about.
    if (!cur_ctx_ && !project_.empty() && !product_.empty() && !version_.empty()) {
      if (state_ == 0) {
        UPD_LOG(writeMessage, "[AUTOUP] 定期查询版本开始");
        StartQuery(1);
      } else {
        UPD_LOG(writeMessage, "[AUTOUP] 定期查询版本开始,但是当前有查询在进行，不增加请求");
      }
    }
    // Set again whether or not a query was started, so a busy session only skips this round and
    // tries again after the next interval.
    SetTimer(kPeriodicTimer, interval_s_ * 1000, nullptr);
  } else if (timer_id == kIdleTimer) {
    state_ = 0;
  }
  return 0;
}

// Starts a query of `kind` 0 (the player asked) or 1 (periodic). The fresh id lets OnQueryResult
// tell this query's results from late ones of an earlier query.
void VersionResponseSession::StartQuery(int kind) {
  http_doing_ = true;
  cur_ctx_ = std::make_unique<QueryCtx>();
  cur_ctx_->id = next_query_id_++;
  cur_ctx_->kind = kind;
  cur_ctx_->server_count = server_count_;
  state_ = 1;
  if (!host_.StartVerQry(project_, product_, version_, terminal_, nube_num_, cur_ctx_->id)) {
    // Nothing was sent (no URL, no serial number): answer "no update" now
    // instead of waiting for a result that cannot come.
    UPD_LOG(writeError, "[AUTOUP] 版本查询未发出");
    // Must come before EndQuery: with the flag still set ArmIdle would do nothing, and state_
    // would stay 1 and block later queries.
    http_doing_ = false;
    if (kind == 0) SendToPlayer(updmsg::kQueryResult, updmsg::build_query_result(updmsg::QueryResultMsg()));
    EndQuery();
  }
}

void VersionResponseSession::OnVersionQueryArrive(const uint8_t* data, uint32_t length) {
  std::string texts[3];
  updmsg::read_texts_lenient(data, length, 3, texts);
  // Stored even when the query is then ignored, so the next periodic query uses these names and
  // Offered compares against this version.
  project_ = texts[0];
  product_ = texts[1];
  version_ = texts[2];
  UPD_LOG(writeMessage, "[AUTOUP] 版本查询请求到达 ,type:%d ,OnVersionQueryArrive ", state_);
  if (state_ == 0) {
    StartQuery(0);
  } else if (state_ == 1 && cur_ctx_) {
    // A periodic query is already out: marking it as the player's makes its result be answered,
    // without sending a second request.
    cur_ctx_->kind = 0;
  } else {
    // Reached during a download, and also in the pause after an answer, when state_ is still
    // nonzero but cur_ctx_ is gone.
    UPD_LOG(writeMessage, "[AUTOUP] 版本查询请求到达,忽略 ,type:%d ,%d", state_, 0);
  }
}

// A path that is not our own regular file is just reported as unusable and left alone. One that
// fails its signature check is removed together with its manifest, so the name is free for a new
// download.
bool VersionResponseSession::Usable(const std::string& path, const update_signature::Expected& expected) {
  if (!IsOwnRegularFile(path)) return false;
  if (host_.Verified(path, expected)) return true;
  UPD_LOG(writeError, "[AUTOUP] 本地文件签名校验失败,删除:%s", path.c_str());
  ::unlink(path.c_str());
  ::unlink((path + update_signature::kSuffix).c_str());
  return false;
}

void VersionResponseSession::UpdateFailed() {
  // The player waits for the outcome of its request: "no update" tells it
  // that nothing runs, and it stays open.
  updmsg::QueryResultMsg answer;
  SendToPlayer(updmsg::kQueryResult, updmsg::build_query_result(answer));
}

// Starts the pause after which state_ becomes 0 again, 2000 ms by default. While a request or
// download is outstanding this does nothing; the handler of its result calls it again.
void VersionResponseSession::ArmIdle() {
  if (!http_doing_) SetTimer(kIdleTimer, kIdleDelay.ms(), nullptr);
}

// Dropping the context makes later results of this query fail the id check in OnQueryResult.
void VersionResponseSession::EndQuery() {
  cur_ctx_.reset();
  ArmIdle();
}

update_signature::Expected VersionResponseSession::Offered(update_signature::Role role,
                                                         const VerQryResult& result) const {
  update_signature::Expected expected;
  expected.role = role;
  expected.version = result.version;
  // The manifest carries the published name, so this is "Setup" even though the local file is
  // called "Setup.exe".
  expected.name = last_component(role == Role::kUpdater ? result.updator_url : result.installer_url);
  // With the running version given, an older or equal one is refused unless its manifest marks a
  // rollback; an empty version_ skips that check.
  expected.running_version = version_;
  return expected;
}

// `version` becomes a path component unchecked here. Callers pass one that OnQueryResult has
// tested with is_safe_component, or one equal to offered_version_, which is set only from such a
// version.
std::string VersionResponseSession::VersionDir(const std::string& version) const { return root_ + "/" + version; }

// The two subfolders go first, since the version folder can be removed only once they are gone.
void VersionResponseSession::DropEmptyFolders(const std::string& version) {
  // rmdir removes only an empty folder: whatever verified file one holds
  // keeps it, and the version folder with it.
  const std::string folder = VersionDir(version);
  ::rmdir((folder + "/pkg").c_str());
  ::rmdir((folder + "/updator").c_str());
  ::rmdir(folder.c_str());
}

// The name is checked before ".exe" is added: an address ending in "/Setup" gives "Setup.exe", one
// ending in "/" gives an empty string.
std::string VersionResponseSession::UpdatorName(const VerQryResult& result) {
  const std::string name = last_component(result.updator_url);
  return is_safe_component(name) ? name + ".exe" : std::string();
}

std::string VersionResponseSession::PackageName(const VerQryResult& result) {
  const std::string name = last_component(result.installer_url);
  return is_safe_component(name) ? name + ".exe" : std::string();
}

void VersionResponseSession::OnQueryResult(uint64_t query_id, std::unique_ptr<VerQryResult> record) {
  // Must stay ahead of the line that clears http_doing_: with two servers the slower result can
  // arrive while a download started by the first is running, and clearing the flag then would let
  // the idle timer be set too early.
  if (!cur_ctx_ || cur_ctx_->id != query_id) {
    UPD_LOG(writeMessage, "[AUTOUP][并行查询] 版本查询结果到达,上下文为空，直接返回，不再处理");
    return;
  }
  http_doing_ = false;
  QueryCtx& ctx = *cur_ctx_;
  const bool parallel = ctx.server_count > 1;
  ++ctx.arrivals;
  if (parallel && ctx.handled) {
    UPD_LOG(writeMessage, "[AUTOUP][并行查询] 版本查询结果到达,已经处理过，这个到达不再处理");
    EndQuery();
    return;
  }
  updmsg::QueryResultMsg answer;
  if (!record) {
    UPD_LOG(writeWarning, "[AUTOUP] 查询失败，网络错误等,keywords[dp_ver_neta]");
    // With two servers the other one decides; both failing gives one answer.
    if (parallel && ctx.arrivals == 1 && std::min(ctx.server_count, 2) > 1) {
      // The flag was cleared above, but the other server's request is still out. The context stays
      // with arrivals at 1, so a second failure makes it 2, falls through and is answered once.
      http_doing_ = true;
      return;
    }
    if (ctx.kind == 0) SendToPlayer(updmsg::kQueryResult, updmsg::build_query_result(answer));
    EndQuery();
    return;
  }
  ctx.handled = true;
  VerQryResult& r = *record;
  answer.package_url = r.installer_url;
  UPD_LOG(writeMessage, "[AUTOUP] 版本查询完成通知,rccode:%d  ，兼容性:%d （0： 不兼容，1兼容)", r.result_code,
          r.compatible);
  // Copied now, as a branch below may change it. If a later branch leaves `answer` untouched, the
  // player gets the default message, which means "no update".
  bool answer_now = ctx.kind == 0;
  bool optional_ready = false;
  const std::string updator_name = UpdatorName(r);
  if (r.result_code != 1) {
    UPD_LOG(writeMessage, "[AUTOUP] 版本查询结束,不需要升级");
  } else if (updator_name.empty() || !is_safe_component(r.version) || (r.compatible != 0 && r.compatible != 1) ||
             (r.compatible == 1 && PackageName(r).empty())) {
    // No usable updater name, a version that cannot be a folder name, or a
    // kind of update we do not know: answered as "no update".
    UPD_LOG(writeError, "[AUTOUP] 版本查询结束,获取更新引导程序名称失败,无法下载");
  } else {
    // Files are kept per version as "<root>/<version>/updator" and "<root>/<version>/pkg", so
    // versions never share a file.
    const std::string updator_dir = VersionDir(r.version) + "/updator";
    const std::string package_dir = VersionDir(r.version) + "/pkg";
    // Failure here falls through to the common end: the player, if it asked, hears "no update" and
    // the query is closed.
    if (!plat::make_directories(updator_dir, 0700)) {
      UPD_LOG(writeError, "[AUTOUP] 下载引导程序创建文件夹,创建也失败:%s, %d ", updator_dir.c_str(), errno);
    } else {
      const std::string updator_path = updator_dir + "/" + updator_name;
      const bool have_updator = Usable(updator_path, Offered(Role::kUpdater, r));
      // The package is looked at only for an optional update; for a forced one this stays false
      // and is not needed, because the updater gets the package's address instead.
      const bool have_package =
          r.compatible == 1 && Usable(package_dir + "/" + PackageName(r), Offered(Role::kPackage, r));
      UPD_LOG(writeMessage, "[AUTOUP] 版本查询结果ver[%s],%d(1，引导程序存在):%d (1,升级包存在) [%s:%s]",
              r.version.c_str(), have_updator, have_package, updator_name.c_str(), PackageName(r).c_str());
      r.local_updator_path = updator_path;
      // A forced update needs only its updater. The offer is stored even when a periodic query
      // leaves it unannounced, so OnForceUpdate can match this version.
      if (r.compatible == 0 && have_updator) {
        offered_version_ = r.version;
        offered_updator_url_ = r.updator_url;
        offered_installer_url_ = r.installer_url;
        offered_updator_path_ = updator_path;
        if (ctx.kind == 1) {
          UPD_LOG(writeMessage, "[AUTOUP] 强制升级的引导程序已经下载了，如果是周期检查的情况下不进行回复查询方");
          answer_now = false;
        }
        answer.has_new = 1;
        answer.version = r.version;
      } else if (r.compatible == 1 && have_updator && have_package) {
        r.local_package_path = package_dir + "/" + PackageName(r);
        optional_ready = true;
      } else {
        // At least one needed file is absent or was just removed. The updater is fetched first,
        // even when only the package is missing; OnUpdatorDownloaded then goes on to the package.
        http_doing_ = true;
        state_ = 2;
        UPD_LOG(writeError, "[AUTOUP] 下载引导程序开始:%s,", r.local_updator_path.c_str());
        // The address, path and expectation are copied because the record itself is handed to the
        // host in the same call and may be gone while they are still in use.
        const std::string url = r.updator_url;
        const std::string path = r.local_updator_path;
        const update_signature::Expected expected = Offered(Role::kUpdater, r);
        host_.Download(3, url, path, expected, std::move(record));
        // Done in place of EndQuery: the work goes on, so no idle timer is set, and the player's
        // answer comes from OnUpdatorDownloaded.
        cur_ctx_.reset();
        return;
      }
    }
  }
  if (answer_now) {
    SendToPlayer(updmsg::kQueryResult, updmsg::build_query_result(answer));
    if (optional_ready) SendOptimizeNotice(r);
  }
  EndQuery();
}

// The remaining fields keep their defaults, which is enough because Offered reads only the version
// and the two addresses.
VerQryResult VersionResponseSession::OfferedRecord() const {
  VerQryResult r;
  r.version = offered_version_;
  r.updator_url = offered_updator_url_;
  r.installer_url = offered_installer_url_;
  return r;
}

// Stores the offer before telling the player, so the request that follows finds a matching version
// and both paths.
void VersionResponseSession::SendOptimizeNotice(const VerQryResult& r) {
  offered_version_ = r.version;
  offered_updator_url_ = r.updator_url;
  offered_installer_url_ = r.installer_url;
  offered_updator_path_ = r.local_updator_path;
  offered_package_path_ = r.local_package_path;
  SendToPlayer(updmsg::kOptimizeNotice,
               updmsg::build_texts({r.version, r.local_updator_path, r.local_package_path}, 0));
  UPD_LOG(writeMessage, "[AUTOUP] 发送优化升级通知");
}

void VersionResponseSession::OnUpdatorDownloaded(std::unique_ptr<VerQryResult> record) {
  VerQryResult& r = *record;
  UPD_LOG(writeMessage, "[AUTOUP] 下载引导程序结束,:%d ，cmp:%d", r.download_result, r.compatible);
  http_doing_ = false;
  if (r.download_result != 0) {
    UPD_LOG(writeError, "[AUTOUP] 下载引导程序失败,failed:%d", r.download_result);
    // The updater folder was made before the download; removing it when empty keeps failed
    // versions from piling up under the root.
    DropEmptyFolders(r.version);
    // Said to the player rather than left to its resends: nothing can run.
    UpdateFailed();
    ArmIdle();
    return;
  }
  updmsg::QueryResultMsg answer;
  // Only a forced update (compatible 0) is reported as new at this point. For an optional one the
  // player first hears "no update", then gets the notice once the package has arrived.
  answer.has_new = r.compatible == 0 ? 1 : 0;
  answer.version = r.version;
  answer.package_url = r.installer_url;
  if (r.compatible == 0) {
    offered_version_ = r.version;
    offered_updator_url_ = r.updator_url;
    offered_installer_url_ = r.installer_url;
    offered_updator_path_ = r.local_updator_path;
  }
  SendToPlayer(updmsg::kQueryResult, updmsg::build_query_result(answer));
  if (r.compatible == 1) {
    const std::string package_dir = VersionDir(r.version) + "/pkg";
    if (!plat::make_directories(package_dir, 0700)) {
      UPD_LOG(writeError, "[AUTOUP] 下载安装包创建文件夹,:%s, %d ", package_dir.c_str(), errno);
    } else {
      // Set again so that the ArmIdle call at the end does nothing while the package downloads. If
      // the folder could not be made the flag stays false, and the session becomes idle after the
      // pause.
      http_doing_ = true;
      state_ = 3;
      r.local_package_path = package_dir + "/" + PackageName(r);
      UPD_LOG(writeMessage, "[AUTOUP] 下载安装包开始,:%s ", r.local_package_path.c_str());
      // Copied for the same reason as in OnQueryResult: the record moves to the host, and `r` must
      // not be used after the call.
      const std::string url = r.installer_url;
      const std::string path = r.local_package_path;
      const update_signature::Expected expected = Offered(Role::kPackage, r);
      host_.Download(4, url, path, expected, std::move(record));
    }
  }
  ArmIdle();
}

void VersionResponseSession::OnPackageDownloaded(std::unique_ptr<VerQryResult> record) {
  VerQryResult& r = *record;
  UPD_LOG(writeMessage, "[AUTOUP] 安装包下载完成,:%d ，cmp:%d,ver:%s,locPATH:%s,pkg:%s", r.download_result,
          r.compatible, r.version.c_str(), r.local_package_path.c_str(), r.local_updator_path.c_str());
  http_doing_ = false;
  if (r.download_result == 0)
    SendOptimizeNotice(r);
  else
    DropEmptyFolders(r.version);
  ArmIdle();
}

void VersionResponseSession::OnOptimizeUpdate(const uint8_t* data, uint32_t length) {
  std::string version;
  updmsg::read_texts_lenient(data, length, 1, &version);
  // The empty test matters because offered_version_ is itself empty before an offer and after a
  // failed check; without it an empty request would match. A refused request gets no answer.
  if (version.empty() || version != offered_version_ || offered_package_path_.empty()) {
    UPD_LOG(writeError, "[AUTOUP] 优化更新请求的版本不是本服务提供的版本,忽略:%zu", version.size());
    return;
  }
  UPD_LOG(writeMessage, "[AUTOUP] 开始优化更新，,updator:%s ,,pkglocalpath:%s", offered_updator_path_.c_str(),
          offered_package_path_.c_str());
  const VerQryResult offered = OfferedRecord();
  const update_signature::Expected updater = Offered(Role::kUpdater, offered);
  // Both files are checked again, as they may have changed or vanished since they were offered.
  if (Usable(offered_updator_path_, updater) && Usable(offered_package_path_, Offered(Role::kPackage, offered))) {
    // "1" goes with a package already on disk, so "default" stands where OnForceUpdate passes the
    // address.
    if (host_.Launch(offered_updator_path_, updater, {"1", "default", offered_package_path_})) {
      host_.ExitService(updmsg::kExitUpdaterStarted);
      return;
    }
    UPD_LOG(writeError, "启动更新失败 rt:%d ER:%d ,[%s] ", 0, errno, offered_updator_path_.c_str());
    UpdateFailed();
    return;
  }
  // A file went missing or failed its check: the next query downloads afresh.
  DeleteFolder(root_, VersionDir(version));
  offered_version_.clear();
  UpdateFailed();
}

void VersionResponseSession::OnForceUpdate(const uint8_t* data, uint32_t length) {
  std::string texts[2];
  updmsg::read_texts_lenient(data, length, 2, texts);
  const std::string& version = texts[0];
  // The version must equal the one offered, which also makes it fit for VersionDir below.
  if (version.empty() || version != offered_version_ || offered_installer_url_.empty()) {
    UPD_LOG(writeError, "[AUTOUP] 强制更新请求的版本不是本服务提供的版本,忽略:%zu", version.size());
    return;
  }
  // The package URL is this service's own query result, never the message's.
  const std::string package_name = last_component(offered_installer_url_);
  if (!is_safe_component(package_name)) {
    UPD_LOG(writeError, "[AUTOUP]  开始强制更新，没有解析出包名字 ");
    UpdateFailed();
    return;
  }
  // Only the folder is prepared: this session has not downloaded a forced update's package, so
  // there is no file to check yet.
  const std::string package_dir = VersionDir(version) + "/pkg";
  if (!plat::make_directories(package_dir, 0700)) {
    UPD_LOG(writeError, "[AUTOUP]  开始强制更新，下载安装包创建文件夹,:%s, %d ", package_dir.c_str(), errno);
    UpdateFailed();
    return;
  }
  const VerQryResult offered = OfferedRecord();
  const update_signature::Expected updater = Offered(Role::kUpdater, offered);
  if (!Usable(offered_updator_path_, updater)) {
    UPD_LOG(writeError, "[AUTOUP]  开始强制更新没有找到更新引导程序的名字，ver:%s", version.c_str());
    // Without its updater the offer cannot be carried out, so it is withdrawn and a later query
    // has to make it anew.
    offered_version_.clear();
    DropEmptyFolders(version);
    UpdateFailed();
    return;
  }
  const std::string package_path = package_dir + "/" + package_name;
  UPD_LOG(writeMessage, "[AUTOUP] 开始强制更新CreateProcess，,updator:%s ,pkgurl:%s ,pkglocalpath:%s",
          offered_updator_path_.c_str(), offered_installer_url_.c_str(), package_path.c_str());
  // "0" tells the two kinds of start apart: here the updater gets the package's address and the
  // path to store it at. The service ends only after Launch reports a real start.
  if (host_.Launch(offered_updator_path_, updater, {"0", offered_installer_url_, package_path})) {
    UPD_LOG(writeMessage, "[AUTOUPSRV] 接收到开始更新请求,成功启动更新程序 %s ", offered_updator_path_.c_str());
    host_.ExitService(updmsg::kExitUpdaterStarted);
  } else {
    UPD_LOG(writeError, "[AUTOUPSRV] 接收到开始更新请求,启动更新程序失败,%s,%d ", offered_updator_path_.c_str(),
            errno);
    // The offer itself is kept, so the player may ask again for the same version; the verified
    // updater keeps its folder from being removed.
    DropEmptyFolders(version);
    UpdateFailed();
  }
}

void VersionResponseSession::SendToPlayer(uint32_t msg_id, const std::vector<uint8_t>& body) {
  UPD_LOG(writeMessage, "[AUTOUP] 发送消息开始,sender,%d，", int(msg_id));
  if (!address_set_) {
    UPD_LOG(writeError, "[AUTOUP] 发送消息失败,%d，sender或 connid 都未初始化", int(msg_id));
    return;
  }
  legacymodel::AddressRecord address;
  std::strcpy(address.ip1, "127.0.0.1");
  address.port1 = player_port_;
  std::strcpy(address.ip2, "127.0.0.1");
  address.port2 = player_port_;
  const uint32_t code = PostRemoteMsg(address, 0, msg_id, body.data(), uint32_t(body.size()), 0, 1000, 2, 1,
                                      nullptr, 0x7F000001, own_port_);
  if (code != 0) UPD_LOG(writeError, "[AUTOUP] 发送消息失败,connid,%d，%d", int(msg_id), int(code));
}
