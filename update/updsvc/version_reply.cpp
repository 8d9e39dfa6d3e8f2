/*
 * Turns the text of a version reply into a VerQryResult, stopping with a negative code at the
 * first required field that is absent or mistyped. Values go straight into the caller's record as
 * they are read. The name check at the end is separate: it decides whether a text may become part
 * of a path.
 */
#include "update/updsvc/version_reply.h"

#include <json/reader.h>
#include <json/value.h>

#include <limits>
#include <memory>

#include "update/updsvc/upd_log.h"

namespace {

// JsonCpp's const operator[] gives a null value for a missing key, so a missing and a mistyped
// member fail alike and `out` keeps its former value.
bool int32_member(const Json::Value& object, const char* key, int32_t& out) {
  const Json::Value& v = object[key];
  if (!v.isInt()) return false;  // isInt: a JSON integer in the signed 32-bit range
  out = v.asInt();
  return true;
}

bool string_member(const Json::Value& object, const char* key, std::string& out) {
  const Json::Value& v = object[key];
  if (!v.isString()) return false;
  out = v.asString();
  return true;
}

}  // namespace

int ParseVersionReply(const std::string& text, VerQryResult& result) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // Member lookup by name needs an object, so valid JSON such as "[1]" also ends here with -1.
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
    UPD_LOG(writeError, "[AUTO] [VERQ] 无法解析查询结果json数据，版本更新结束:%s", text.c_str());
    return -1;
  }
  const Json::Value& res = root["result"];
  if (!res.isObject() || res.empty()) {
    UPD_LOG(writeError, "[AUTO] [VERQ] 收到版本查询响应命令，无法解析结果json数据[result]，版本更新结束:%s",
            text.c_str());
    return -2;
  }
  if (!int32_member(res, "rc", result.result_code)) {
    UPD_LOG(writeError, "[AUTO] [VERQ] 收到版本查询响应命令，无法解析结果json数据[result->rc]，版本更新结束:%s",
            text.c_str());
    return -3;
  }
  if (!string_member(res, "rd", result.result_desc)) {
    UPD_LOG(writeError, "[AUTO] [VERQ] 收到版本查询响应命令，无法解析结果json数据[result->rd]，版本更新结束:%s",
            text.c_str());
    return -3;
  }
  // Without a newer version there is nothing more to read, so a missing "response" is no error
  // here.
  if (result.result_code != 1) return 0;
  const Json::Value& rsp = root["response"];
  if (!rsp.isObject() || rsp.empty()) {
    UPD_LOG(writeError, "[AUTO] [VERQ]  版本查询结果解析  Error no response info section");
    return -4;
  }
  if (!string_member(rsp, "updator", result.updator_url)) {
    UPD_LOG(writeError, "[AUTO] [VERQ]  版本查询结果解析  Error no [updator] info section");
    return -5;
  }
  if (!string_member(rsp, "installer", result.installer_url)) {
    UPD_LOG(writeError, "[AUTO] [VERQ]  版本查询结果解析  Error no [installer] info section");
    return -6;
  }
  if (!int32_member(rsp, "interval", result.interval)) {
    UPD_LOG(writeError, "[AUTO] [VERQ]  版本查询结果解析  Error no [interval] info section");
    return -6;
  }
  std::string version;
  // A missing version is only logged; the session later refuses the empty text as a folder name.
  if (!string_member(rsp, "version", version)) {
    UPD_LOG(writeError, "[AUTO] [VERQ]  版本查询结果解析  Error no [version] info section");
  } else if (version.size() > 1) {
    // "v2.0.1" becomes "2.0.1"; a text of one character or none leaves the field as it was.
    result.version = version.substr(1);
  }
  if (!int32_member(rsp, "compatible", result.compatible)) {
    UPD_LOG(writeError, "[AUTO] [VERQ]  版本查询结果解析  Error no [compatible] info section");
    return -7;
  }
  return 0;
}

bool is_safe_component(const std::string& text) {
  if (text.empty() || text.size() > 128 || text == "." || text == "..") return false;
  // A std::string can hold a NUL, and c_str() would then name a shorter path than the one checked.
  for (char c : text)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}
