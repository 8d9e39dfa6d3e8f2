// HttpHelper: the update service's HTTP side. Three workers: A downloads,
// B and C post one version query each to the first and the second
// upgrade-service URL at the same time. Every request ends in exactly one
// call of its back_cbif, on the worker's thread; the record travels with
// the request and is handed back (ownership goes to the callback).
//
// Thread-safety: SetNpsAndUpSrv before Start; QueryVersion and
// DownloadFile from any thread. Stop ends the workers (requests still
// queued are reported as failures).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "update/updsvc/update_signature.h"
#include "update/updsvc/version_reply.h"

class back_cbif {
 public:
  // code 0 success / parse result, -1 failure; `result` null when the
  // request failed. Takes `result` over.
  virtual void OnVersionQuery(int code, std::unique_ptr<VerQryResult> result, uint64_t query_id) = 0;
  // kind 3 updater, 4 package; the record's download_result is set.
  virtual void OnDownload(int kind, std::unique_ptr<VerQryResult> record) = 0;

 protected:
  virtual ~back_cbif() = default;
};

class HttpHelper {
 public:
  HttpHelper() = default;
  ~HttpHelper();  // Stop
  HttpHelper(const HttpHelper&) = delete;
  HttpHelper& operator=(const HttpHelper&) = delete;

  // Splits `list` at "|" (empty pieces skipped); each piece gets "http://"
  // unless it starts with "http", a "/" at its end, and
  // "UpgradeService/callService".
  void SetNpsAndUpSrv(const std::string& base, const std::string& list);
  const std::vector<std::string>& urls() const { return urls_; }

  // The Ed25519 public key (PEM file) every download is checked against.
  // Before Start.
  void SetPublicKey(std::string key_path) { key_path_ = std::move(key_path); }
  // CA certificates (PEM file) trusted for https besides the system's;
  // empty: the system's only. Before Start.
  void SetCaFile(std::string ca_file) { ca_file_ = std::move(ca_file); }

  void Start(back_cbif* callback);
  void Stop();

  // The JSON body of a version query (compact, keys sorted).
  static std::string BuildQueryBody(const std::string& project, const std::string& product,
                                    const std::string& version, const std::string& terminal, uint32_t time,
                                    const std::string& nube_num, const std::string& serial);

  // False (nothing queued, no report) without an upgrade-service URL.
  bool QueryVersion(const std::string& project, const std::string& product, const std::string& version,
                    const std::string& terminal, uint32_t time, uint64_t query_id, const std::string& nube_num,
                    const std::string& serial);
  // kind 3 or 4; `local_path` is the file to write, kept only when its
  // manifest names `expected`.
  void DownloadFile(int kind, const std::string& url, const std::string& local_path,
                    const update_signature::Expected& expected, std::unique_ptr<VerQryResult> record);

  // The two operations; true on success. "http://" and "https://" URLs;
  // https with the server's certificate and name checked against the
  // system's trusted certificates and those in `ca_file` (empty: none of
  // ours); a failure is logged with the URL and its reason.
  static bool PostForm(const std::string& url, const std::string& body, std::string& reply,
                       const std::string& ca_file = {});
  // Streams the body into "tmpfile.tmp" beside `local_path` and renames it
  // only after the whole body arrived and is on disk. Bodies above
  // `max_bytes` fail; a chunked body is streamed in constant memory;
  // redirects stay on the scheme, host and port asked.
  static bool DownloadToFile(const std::string& url, const std::string& local_path,
                             uint64_t max_bytes = kMaxDownload, const std::string& ca_file = {});
  // Downloads the manifest `url` + ".sig", checks it against the key at
  // `key_path` and `expected` (a manifest for anything else stops here,
  // before the body), downloads `url`, checks its digest and only then
  // gives the file its name `local_path` (the manifest lies beside it as
  // `local_path` + ".sig"). A failed, unsigned, badly signed, truncated or
  // otherwise signed download is removed (the file at `local_path`, if
  // any, stays as it was) and logged with its URL. The manifest is checked
  // over https as over http.
  static bool DownloadSigned(const std::string& url, const std::string& local_path, const std::string& key_path,
                             const update_signature::Expected& expected, const std::string& ca_file = {});

  static constexpr uint64_t kMaxDownload = 512ull << 20;
  static constexpr uint64_t kMaxReply = 64 << 10;

  // For a service that ends now: removes what the download under way (if
  // any) has written so far, and its folder and the version folder above
  // it when they then hold nothing. The download's thread ends with the
  // process; whatever it does meanwhile keeps nothing unchecked.
  void DropDownloadUnderWay();

 private:
  struct Request {
    int msgtype = 0;  // 2 query, 3 updater, 4 package
    std::string url;
    std::string body;
    std::string downfile;
    uint64_t query_id = 0;
    update_signature::Expected expected;
    std::unique_ptr<VerQryResult> record;
  };
  struct Worker {
    std::deque<Request> queue;  // guarded by HttpHelper::lock_
    std::thread thread;
  };
  void Run(Worker* worker);
  void Execute(Request& request);
  void Queue(Worker& worker, Request request);

  std::vector<std::string> urls_;
  std::string key_path_;
  std::string ca_file_;
  back_cbif* callback_ = nullptr;
  std::mutex lock_;
  std::condition_variable wake_;
  bool running_ = false;  // guarded by lock_
  std::string under_way_;  // guarded by lock_: the target of the download running
  Worker workers_[3];     // A, B, C
};
