/*
 * Asks a meta server over HTTP for the cluster's bootstrap record and turns the JSON reply into a
 * BootstrapInfo. An address that names no host is turned away before any traffic; then come
 * connect, request, the Content-Length check, one read of the body, parsing, and last the checks
 * on the allowed hosts and the clock. Each stage logs its own failure and returns an sa_err code
 * at once, so a later stage can rely on what the earlier ones established. The caller's info is
 * filled during parsing, before the last checks, so its content counts only when the result is
 * kOk.
 */
#include "storage/provider/cluster_bootstrap.h"

#include <json/json.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/gmhelper/gm_exception.h"
#include "base/gmhelper/gm_interval.h"
#include "storage/common/sa_error.h"
#include "storage/provider/provider_log.h"

namespace {

// The meta server's answer is one small record: a server that has not sent
// it within this is told as unreachable (with the first session's wait, the
// start says so within 10 s), whatever the caller's reply limit.
constexpr GMInterval kBootstrapReplyWait{"provider.bootstrap_reply", 5000};

// A macro rather than a function, so that __LINE__ gives the line of the failing check and not one
// shared line.
#define bootstrap_log(...)                                                                          \
  xlog(3, kProviderLogMask, "LIBZKADDR", "get_cluster_bootstrap_info", "get_zookeeper_addr", __LINE__, \
       __VA_ARGS__)

// The string member `key` of `object`: kOk, or kProtocol after logging
// `missing` (absent or null) or a type complaint.
int string_member(const Json::Value& object, const char* key, const char* missing, std::string& out) {
  // This form of find returns null for an absent key and adds nothing to the object. jsoncpp wants
  // an object here, so callers test isObject() first.
  const Json::Value* value = object.find(key, key + std::strlen(key));
  if (value == nullptr || value->isNull()) {
    bootstrap_log("%s", missing);
    return sa_err::kProtocol;
  }
  if (!value->isString()) {
    bootstrap_log("%s is not a string", key);
    return sa_err::kProtocol;
  }
  out = value->asString();
  return sa_err::kOk;
}

// Returns a pointer into `root`, valid only while `root` lives and is not changed. `error` is
// written only when the result is null.
const Json::Value* array_member(const Json::Value& root, const char* key, const char* missing, int& error) {
  const Json::Value* value = root.find(key, key + std::strlen(key));
  if (value == nullptr || value->isNull()) {
    bootstrap_log("%s", missing);
    error = sa_err::kProtocol;
    return nullptr;
  }
  if (!value->isArray()) {
    bootstrap_log("%s is not an array", key);
    error = sa_err::kProtocol;
    return nullptr;
  }
  return value;
}

// "host:port" with a host before the colon and a port of 1 to 65535.
bool split_meta_node(const std::string& text, std::string& host, int32_t& port) {
  // The first colon splits the text: "node1:8080" gives "node1" and 8080, while "a:b:80" leaves
  // the tail "b:80", which fails the digit test. An IPv6 text therefore never passes.
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string tail = text.substr(colon + 1);
  if (tail.empty() || tail.size() > 5 || tail.find_first_not_of("0123456789") != std::string::npos) return false;
  // The tail is one to five digits here, at most 99999, so atoi cannot overflow; the range test
  // then drops 0 and anything above 65535.
  port = std::atoi(tail.c_str());
  if (port < 1 || port > 65535) return false;
  host = text.substr(0, colon);
  return true;
}

// Hands back `time` as text besides storing the number, because check_reply must see the exact
// characters. Entries read before a failure stay in `info`.
int parse_reply(const std::string& body, BootstrapInfo& info, std::string& time) {
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
    bootstrap_log("fail to parse jason, origin data:%.200s", body.c_str());
    return sa_err::kProtocol;
  }
  if (!root.isObject()) {
    bootstrap_log("reply is not a JSON object, origin data:%.200s", body.c_str());
    return sa_err::kProtocol;
  }

  int error = sa_err::kOk;
  const Json::Value* mappings = array_member(root, "ip_mapping_list", "fail to find ip_mapping_list", error);
  if (mappings == nullptr) return error;
  for (const Json::Value& mapping : *mappings) {
    if (!mapping.isObject()) {
      bootstrap_log("ip_mapping_list entry is not an object");
      return sa_err::kProtocol;
    }
    std::string private_ip;
    std::string public_ip;
    if ((error = string_member(mapping, "private_ip", "fail to find private_ip", private_ip)) != sa_err::kOk ||
        (error = string_member(mapping, "public_ip", "fail to find public_ip", public_ip)) != sa_err::kOk)
      return error;
    // Each pair is stored in both directions, so either address can be looked up; check_reply uses
    // the private-to-public one.
    info.private_to_public.emplace(private_ip, public_ip);
    info.public_to_private.emplace(public_ip, private_ip);
  }

  const Json::Value* nodes = array_member(root, "meta_node_list", "fail to find meta_node_list", error);
  if (nodes == nullptr) return error;
  for (const Json::Value& node : *nodes) {
    std::string host;
    int32_t port = 0;
    if (!node.isString() || !split_meta_node(node.asString(), host, port)) {
      bootstrap_log("invalid metonode addr:%.64s", node.isString() ? node.asString().c_str() : "(not a string)");
      return sa_err::kProtocol;
    }
    info.meta_nodes.emplace(host, port);
  }

  if ((error = string_member(root, "server_time", "fail to find server_time", time)) != sa_err::kOk) return error;
  // This conversion is lenient: "12ab" would store 12. The result stands only because check_reply
  // afterwards refuses any text that is not purely digits.
  if (!time.empty()) info.server_time = std::strtoll(time.c_str(), nullptr, 10);
  return sa_err::kOk;
}

// The checks of BootstrapChecks on a parsed reply.
int check_reply(const std::string& time, const BootstrapInfo& info, const std::string& meta_host,
                const BootstrapChecks& checks) {
  for (const auto& [host, port] : info.meta_nodes) {
    const auto mapped = info.private_to_public.find(host);
    // Tests the node's host as named and, when the reply maps it, its public address too; the null
    // entry stands for "no mapping" and is skipped. One disallowed name fails the whole reply.
    for (const std::string* named : {&host, mapped != info.private_to_public.end() ? &mapped->second : nullptr}) {
      if (named != nullptr && !zkauth::host_allowed(checks.credential, *named, meta_host)) {
        bootstrap_log("meta node %.64s is not a host this deployment allows; the cluster's credential is not sent there",
                      named->c_str());
        return sa_err::kProtocol;
      }
    }
  }
  int64_t now = checks.now_ms;
  if (now == 0)
    now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
  // strtoll reports overflow through errno but does not clear it on success, so an old value would
  // spoil the test below.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(time.c_str(), &end, 10);
  // The digit test refuses signs and leading spaces, which strtoll would accept. Nineteen digits
  // can still exceed the 64-bit limit of 9223372036854775807, hence the errno test as well.
  const bool number = !time.empty() && time.size() <= 19 && time.find_first_not_of("0123456789") == std::string::npos &&
                      errno == 0 && end != nullptr && *end == '\0';
  // Both ends are inclusive. With the default skew of 86400000 ms and a clock at 1000000000,
  // values from 913600000 to 1086400000 pass.
  if (!number || value < 0 || value > now + checks.max_skew_ms || value < now - checks.max_skew_ms) {
    bootstrap_log("unusable server_time \"%.32s\": not a time within %lld ms of this machine's clock", time.c_str(),
                  static_cast<long long>(checks.max_skew_ms));
    return sa_err::kProtocol;
  }
  return sa_err::kOk;
}

}  // namespace

// `address` is written only on success; a refused text or port leaves the caller's value as it
// was.
bool meta_server_address(const char* host, uint16_t port, GMAddrEx& address) {
  uint32_t number = GMIPv4TextToNumber(host);
  if (number == 0xFFFFFFFFu || number == 0 || port == 0) return false;
  address = GMAddrEx(port);
  address.ipv4 = number;
  return true;
}

int get_cluster_bootstrap_info(const GMAddrEx& meta_server, BootstrapInfo& info, const HttpClientLimits& limits,
                               const BootstrapChecks& checks) {
  char host[48] = {};
  // The text is made before the address is judged, so that the refusal below can log an IPv6
  // address too.
  if (meta_server.is_ipv4) {
    GMIPv4NumberToText(meta_server.ipv4, host);
  } else {
    GMIPv6BytesToText(meta_server.ipv6, host, sizeof host);
  }
  int port = meta_server.port;
  // 0.0.0.0 would reach this machine: an address that names no host is no
  // meta server.
  if (!meta_server.is_ipv4 || meta_server.ipv4 == 0 || port == 0) {
    bootstrap_log("fail to connect to %s:%d. %d", host, port, 0);
    return sa_err::kTimedOut;
  }

  HttpClientLimits bounded = limits;
  bounded.body_cap = kBootstrapBodyCap;
  // Zero counts as no limit given and gets the bootstrap wait. A caller can only shorten it: 200
  // stays 200, 60000 becomes 5000.
  if (bounded.reply_timeout_ms == 0 || bounded.reply_timeout_ms > kBootstrapReplyWait.ms())
    bounded.reply_timeout_ms = kBootstrapReplyWait.ms();
  GMHttpClient client(bounded);
  char url[GMHttpClient::kMaxUrl + 1];
  std::snprintf(url, sizeof url, "http://%s:%d", host, port);
  if (!client.connect(url)) {
    bootstrap_log("fail to connect to %s:%d. %d", host, port, errno);
    return sa_err::kTimedOut;
  }

  std::snprintf(url, sizeof url, "http://%s:%d/bootstrap_info", host, port);
  std::string header;
  int opened = client.openUrl(url, false, 0, 0, &header);
  if (opened != http_result::kOk) {
    bootstrap_log("fail to openURL meta_nodes_list to %s:%d.ret:%d", host, port, opened);
    switch (opened) {
      case http_result::kTimedOut:
        return sa_err::kTimedOut;
      case http_result::kBadUrl:
      case http_result::kNotConnected:
      case http_result::kTransfer:
        return sa_err::kCommError;
      default:
        return sa_err::kProtocol;
    }
  }

  std::string length_text;
  // The body is read by its announced length, so a reply without this header, such as a chunked
  // one, ends here.
  if (!httpHeaderValue(header, "Content-Length", length_text)) {
    bootstrap_log("can't find Content-Length: in response Header");
    return sa_err::kProtocol;
  }
  const char* digits = length_text.c_str();
  char* end = nullptr;
  long long announced = std::strtoll(digits, &end, 10);
  // A number too large for strtoll comes back as the largest long long and fails the cap. The
  // bounds also limit the allocation below and let the length fit the uint32_t that read() takes.
  if (end == digits || *end != '\0' || announced < 1 || announced > kBootstrapBodyCap) {
    bootstrap_log("get wrong Content-Length:%lld in response Header", end == digits ? 0LL : announced);
    return sa_err::kProtocol;
  }

  std::string body(static_cast<size_t>(announced), '\0');
  uint32_t received = 0;
  try {
    // If the connection is already gone, `received` stays 0, which cannot equal an announced
    // length of at least 1, so the result is kProtocol.
    if (client.isConnected()) received = client.read(body.data(), static_cast<uint32_t>(announced));
  } catch (const GMTimeOutException& e) {
    bootstrap_log("receive body exception:%s", e.what());
    return sa_err::kTimedOut;
  } catch (const GMGeneralException& e) {
    bootstrap_log("receive body exception:%s", e.what());
    return sa_err::kCommError;
  }
  if (received != announced) {
    bootstrap_log("receive data error,receive len %u", received);
    return sa_err::kProtocol;
  }

  try {
    std::string time;
    const int parsed = parse_reply(body, info, time);
    // The checks run only on a fully parsed reply, and `host`, the meta server's own address as
    // text, goes along for the allowed-host test.
    return parsed != sa_err::kOk ? parsed : check_reply(time, info, host, checks);
  } catch (const std::exception& e) {
    // jsoncpp reports what it cannot convert by exception; every check above
    // should leave none, but a reply must never end the process.
    bootstrap_log("fail to parse jason, origin data:%.200s (%s)", body.c_str(), e.what());
    return sa_err::kProtocol;
  }
}
