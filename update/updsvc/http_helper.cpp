/*
 * Runs the update service's requests on three worker threads, each with its own queue, under one
 * shared lock and condition variable. QueryVersion and DownloadFile only build a Request and queue
 * it; Run takes it off and Execute does the network work with the lock released, then reports
 * through the callback. Queries go through PostForm and ParseVersionReply, downloads through
 * DownloadSigned, which fetches and checks the manifest before the file itself. The URLs, key path
 * and CA file are read without the lock, so they have to be set before Start.
 */
#include "update/updsvc/http_helper.h"

#include <json/writer.h>
#include <json/value.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/gmhelper/gm_exception.h"
#include "base/gmhelper/gm_interval.h"
#include "storage/provider/http_client.h"
#include "storage/provider/http_download.h"
#include "update/updsvc/upd_files.h"
#include "update/updsvc/upd_log.h"
#include "update/updsvc/update_signature.h"

// Destroying a std::thread that is still joinable ends the process, so the workers are joined
// before the members go.
HttpHelper::~HttpHelper() { Stop(); }

// With "a:1||b/" two entries result: "a:1" gets the scheme, a slash and the path, "b/" only the
// scheme and the path, and the empty piece is dropped. Each call replaces the whole earlier list;
// an empty list leaves no URL, and QueryVersion then returns false.
void HttpHelper::SetNpsAndUpSrv(const std::string& /*base*/, const std::string& list) {
  UPD_LOG(writeMessage, "[Lyra_DP][QZH_HELPER]SetNpsAndUpSrv ,%s", list.c_str());
  std::vector<std::string> urls;
  size_t start = 0;
  while (start <= list.size()) {
    size_t bar = list.find('|', start);
    if (bar == std::string::npos) bar = list.size();
    std::string piece = list.substr(start, bar - start);
    start = bar + 1;
    if (piece.empty()) continue;
    if (piece.compare(0, 4, "http") != 0) piece = "http://" + piece;
    if (piece.back() != '/') piece += '/';
    piece += "UpgradeService/callService";
    UPD_LOG(writeMessage, "[Lyra_DP][QZH_HELPER] srvurl ,%s", piece.c_str());
    urls.push_back(std::move(piece));
  }
  urls_ = std::move(urls);
}

// The callback is stored before any thread exists, so the workers read it without the lock; it
// must stay valid until Stop has joined them. A second call while running is ignored, its callback
// included.
void HttpHelper::Start(back_cbif* callback) {
  std::lock_guard<std::mutex> guard(lock_);
  if (running_) return;
  callback_ = callback;
  running_ = true;
  for (Worker& worker : workers_) worker.thread = std::thread([this, &worker] { Run(&worker); });
}

// Not to be called from a callback: those run on a worker's thread, which cannot join itself. The
// call lasts until the request each worker is busy with has finished.
void HttpHelper::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!running_) return;
    running_ = false;
  }
  // The lock is released by now because the workers need it to wake, empty their queues and leave;
  // joining while holding it would deadlock.
  wake_.notify_all();
  for (Worker& worker : workers_)
    if (worker.thread.joinable()) worker.thread.join();
}

std::string HttpHelper::BuildQueryBody(const std::string& project, const std::string& product,
                                       const std::string& version, const std::string& terminal, uint32_t time,
                                       const std::string& nube_num, const std::string& serial) {
  Json::Value root(Json::objectValue);
  root["sn"] = serial;
  root["terminal"] = terminal;
  root["project"] = project;
  root["name"] = product;
  // Version "2.0.1" goes out as "v2.0.1", and the time below as a JSON string, 1 becoming "1".
  root["version"] = "v" + version;
  root["utctime"] = std::to_string(time);
  root["nubeNum"] = nube_num;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Non-ASCII text goes out as UTF-8 bytes rather than as escapes.
  builder["emitUTF8"] = true;
  std::string json = Json::writeString(builder, root) + "\n";
  return "service=CheckVersion&params=" + json;
}

bool HttpHelper::QueryVersion(const std::string& project, const std::string& product, const std::string& version,
                              const std::string& terminal, uint32_t time, uint64_t query_id,
                              const std::string& nube_num, const std::string& serial) {
  if (urls_.empty()) return false;
  const std::string body = BuildQueryBody(project, product, version, terminal, time, nube_num, serial);
  UPD_LOG(writeMessage, "[Lyra_DP][QZH_HELPER] 版本查询接口被调用：%s,", body.c_str());
  // URLs after the second are not asked. Worker 0 is kept for downloads, so a long one does not
  // hold up a query. Both requests carry the same query_id, so with two URLs the callback hears of
  // that id twice.
  for (size_t i = 0; i < urls_.size() && i < 2; ++i) {
    Request request;
    request.msgtype = 2;
    request.url = urls_[i];
    request.body = body;
    request.query_id = query_id;
    Queue(workers_[1 + i], std::move(request));
  }
  return true;
}

// The record must not be null, since Execute writes the outcome into it before handing it back.
// Downloads share worker 0 and so run one after another, in the order queued.
void HttpHelper::DownloadFile(int kind, const std::string& url, const std::string& local_path,
                              const update_signature::Expected& expected, std::unique_ptr<VerQryResult> record) {
  UPD_LOG(writeMessage, "[Lyra_DP][QZH_HELPER] 下载文件 ,type:%d ,%s ,%s ,", kind, url.c_str(), local_path.c_str());
  Request request;
  request.msgtype = kind;
  request.url = url;
  request.downfile = local_path;
  request.expected = expected;
  request.record = std::move(record);
  Queue(workers_[0], std::move(request));
}

void HttpHelper::Queue(Worker& worker, Request request) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    worker.queue.push_back(std::move(request));
  }
  // All three workers wait on the same condition variable, so notify_one could wake one whose own
  // queue is empty and leave the request lying.
  wake_.notify_all();
}

void HttpHelper::Run(Worker* worker) {
  for (;;) {
    Request request;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [&] { return !running_ || !worker->queue.empty(); });
      if (worker->queue.empty()) return;  // stopped, nothing left
      request = std::move(worker->queue.front());
      worker->queue.pop_front();
      // After Stop the loop still goes through the queue: the cleared URL makes Execute skip the
      // network and report a failure, so a queued record still returns to its owner.
      if (!running_) request.url.clear();  // stopping: report as failed
    }
    Execute(request);
  }
}

void HttpHelper::Execute(Request& request) {
  if (request.msgtype == 2) {
    std::string reply;
    bool ok = !request.url.empty() && PostForm(request.url, request.body, reply, ca_file_);
    UPD_LOG(writeMessage, "[QZH_HELPER][查询] 查询结果码 ：%d ,%s", ok ? 1 : 0, reply.c_str());
    if (!ok) {
      UPD_LOG(writeError, "[Lyra_DP][QZH_HELPER](版本查询) 失败");
      // A failed post passes a null result, whereas a reply that does not parse passes its code
      // with a non-null result, so a callback has to check the pointer before using it.
      callback_->OnVersionQuery(-1, nullptr, request.query_id);
      return;
    }
    auto result = std::make_unique<VerQryResult>();
    int code = ParseVersionReply(reply, *result);
    callback_->OnVersionQuery(code, std::move(result), request.query_id);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Holds the final name, not the part or temporary one; DropDownloadUnderWay works out the rest
    // from it, possibly on another thread, hence the lock.
    under_way_ = request.downfile;
  }
  bool ok = !request.url.empty() && DownloadSigned(request.url, request.downfile, key_path_, request.expected, ca_file_);
  {
    std::lock_guard<std::mutex> guard(lock_);
    under_way_.clear();
  }
  UPD_LOG(writeMessage, "[QZH_HELPER] 下载结果 ：%d", ok ? 1 : 0);
  request.record->download_result = ok ? 0 : -1;
  callback_->OnDownload(request.msgtype, std::move(request.record));
}

// For "/d/2.0.1/updator/Setup.exe" this clears what the download left in "/d/2.0.1/updator", then
// tries to remove "/d/2.0.1". With no download under way the path is empty, no slash is found and
// nothing happens.
void HttpHelper::DropDownloadUnderWay() {
  std::string path;
  {
    std::lock_guard<std::mutex> guard(lock_);
    path = under_way_;
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string folder = path.substr(0, slash);
  // Written under its temporary name, then checked under the part name.
  ::unlink((folder + "/" + DownloadRequest().temp_name).c_str());
  DropDownload(path);
  const size_t up = folder.rfind('/');
  // rmdir fails on a folder that still holds something, so a version folder with other content
  // stays.
  if (up != std::string::npos && up != 0) ::rmdir(folder.substr(0, up).c_str());
}

namespace {

// How long one read of a download may wait for the server.
constexpr GMInterval kDownloadReadWait{"updsvc.download_read", 15000};

HttpClientLimits helper_limits(const std::string& ca_file) {
  HttpClientLimits limits;
  limits.reply_timeout_ms = 5000;
  // 64 << 10 is 65,536, so the narrowing loses nothing.
  limits.body_cap = uint32_t(HttpHelper::kMaxReply);
  limits.ca_file = ca_file;
  return limits;
}

}  // namespace

// The reply is cleared at the start and again after a failed read, so each false return leaves it
// empty.
bool HttpHelper::PostForm(const std::string& url, const std::string& body, std::string& reply,
                          const std::string& ca_file) {
  reply.clear();
  GMHttpClient client(helper_limits(ca_file));
  if (!client.connect(url.c_str())) {
    UPD_LOG(writeError, "[Lyra_DP][QZH_HELPER]It is failure for connecting server in GetOutAndRecord::DownloadDoc(),url:%s (%s)",
            url.c_str(), client.lastError().c_str());
    return false;
  }
  if (client.postUrl(url.c_str(), body, nullptr) != http_result::kOk) {
    UPD_LOG(writeError, "[Lyra_DP][QZH_HELPER]It is failure for openning url in GetOutAndRecord::DownloadDoc(),url:%s (%s)",
            url.c_str(), client.lastError().c_str());
    client.close();
    return false;
  }
  const uint64_t length = client.contentLength();
  // Checked before the resize, so a reply announcing more than 65,536 bytes is turned down without
  // allocating for it.
  if (length > kMaxReply) {
    client.close();
    return false;
  }
  reply.resize(size_t(length));
  try {
    // A zero length skips the read and counts as success with an empty reply; otherwise the buffer
    // is cut to the count read.
    uint32_t got = length == 0 ? 0 : client.read(reply.data(), uint32_t(length));
    reply.resize(got);
  } catch (const GMGeneralException& e) {
    UPD_LOG(writeError, "[Lyra_DP][QZH_HELPER]It is exception for reading data in GetOutAndRecord::DownloadDoc(),the reason is %s,url:%s",
            e.what(), url.c_str());
    client.close();
    reply.clear();
    return false;
  }
  client.close();
  return true;
}

bool HttpHelper::DownloadToFile(const std::string& url, const std::string& local_path, uint64_t max_bytes,
                                const std::string& ca_file) {
  HttpClientLimits limits = helper_limits(ca_file);
  limits.reply_timeout_ms = 0;  // a large download may take long; each read has its own limit
  limits.read_timeout_ms = kDownloadReadWait.ms();
  limits.stream_chunked = true;
  limits.same_origin_redirects = true;
  GMHttpClient client(limits);
  DownloadRequest request;
  request.url = url;
  request.target = local_path;
  request.max_bytes = max_bytes;
  // Updater and package are programs of ours to run: owner-only rights.
  request.file_mode = 0700;
  // The leading :: picks the free function; without it the name would find this member.
  const DownloadOutcome outcome = ::DownloadToFile(client, request, nullptr);
  if (outcome != DownloadOutcome::kOk) {
    UPD_LOG(writeError, "[Lyra_DP][QZH_HELPER] download failed (%s),url:%s%s%s", DownloadOutcomeName(outcome),
            url.c_str(), client.lastError().empty() ? "" : ", ", client.lastError().c_str());
    return false;
  }
  return true;
}

// The small manifest comes first, so a refused one costs no download of the body, which may be up
// to 512 MiB.
bool HttpHelper::DownloadSigned(const std::string& url, const std::string& local_path, const std::string& key_path,
                                const update_signature::Expected& expected, const std::string& ca_file) {
  // The file is checked under a name nobody runs, and named only when
  // good; a failure leaves nothing of it, nor its folder when empty.
  const std::string part_path = local_path + kPartSuffix;
  const std::string part_sig = part_path + update_signature::kSuffix;
  std::string why;
  // Returns false so that a failing step can clean up and leave in one statement.
  const auto drop = [&] {
    DropDownload(local_path);
    return false;
  };
  // DownloadToFile logs its own failures, so only the two signature checks log here.
  if (!DownloadToFile(url + update_signature::kSuffix, part_sig, update_signature::kManifestCap, ca_file))
    return drop();
  if (!update_signature::VerifyManifest(part_sig, key_path, expected, why)) {
    UPD_LOG(writeError, "[Lyra_DP][QZH_HELPER] download refused (%s), removed,url:%s", why.c_str(), url.c_str());
    return drop();
  }
  if (!DownloadToFile(url, part_path, kMaxDownload, ca_file)) return drop();
  if (!update_signature::VerifyAndName(part_path, local_path, key_path, expected, why)) {
    UPD_LOG(writeError, "[Lyra_DP][QZH_HELPER] download refused (%s), removed,url:%s", why.c_str(), url.c_str());
    return drop();
  }
  return true;
}
