// Bodies of the messages between the player and the update service (ids
// 1000 to 1004), written and read by both ends so they agree byte for
// byte. Lengths are big-endian u32; texts carry no terminator. The two
// integers of 1001 at offsets 5 and 9 are in host byte order.
//
//   1000 version query    T | project | product | version     (player, 300 bytes)
//   1001 query result     L | flag u8 | u32 | type u32 | version | info | package URL
//   1002 optional notice  L | version | updater path | package path
//   1003 optional update  T | version                          (player, 300 bytes)
//   1004 forced update    T | version | package URL            (player, 300 bytes)
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace updmsg {

// The update service's single-instance lock in the runtime directory; its
// holder's pid is how a player finds the service of its own directory.
inline constexpr char kServiceInstanceName[] = "tesmar_wardlow_autosrv";

inline constexpr uint32_t kVersionQuery = 1000;
inline constexpr uint32_t kQueryResult = 1001;
inline constexpr uint32_t kOptimizeNotice = 1002;
inline constexpr uint32_t kOptimizeUpdate = 1003;
inline constexpr uint32_t kForceUpdate = 1004;

// The player pads its bodies to this size.
inline constexpr size_t kPlayerBodySize = 300;

// UpdSvc's exit codes, as the player that started it reads them: 0 only
// when it ended because the updater it started said it runs.
inline constexpr int kExitUpdaterStarted = 0;
inline constexpr int kExitEndedBySignal = 3;  // SIGTERM or SIGINT (the player, or the system, ended it)

// A total u32 and the texts, each after its u32 length. `pad_to` 0: no
// padding. Empty when the texts do not fit `pad_to`.
std::vector<uint8_t> build_texts(const std::vector<std::string_view>& texts, size_t pad_to);

// Reads up to `count` texts of a body built by build_texts. Lenient (the
// service's rule): the body must hold T + 4 bytes, else nothing is read;
// a text whose end passes T + 4 stops the reading and it and the later
// texts stay empty. Returns the number of texts read.
size_t read_texts_lenient(const uint8_t* body, size_t length, size_t count, std::string* texts);

// Strict (the player's rule): 0, or -1 the body is shorter than L + 4,
// -2 - i the text i (0-based) overruns. On failure `texts` is unspecified.
int read_texts_strict(const uint8_t* body, size_t length, size_t count, std::string* texts);

struct QueryResultMsg {
  uint8_t has_new = 0;
  uint32_t reserved = 0;     // copied raw
  uint32_t update_type = 0;  // 0 forced, 1 optional
  std::string version;
  std::string info;
  std::string package_url;

  // "[ 有新版本,强制更新类型,版本号:... , 查询信息:... , 安装包路径url:..."
  std::string describe() const;
};

std::vector<uint8_t> build_query_result(const QueryResultMsg& msg);
// 0, or -1 short body, -2 version, -3 information, -4 package URL overruns.
int read_query_result(const uint8_t* body, size_t length, QueryResultMsg& msg);

}  // namespace updmsg
