/*
 * Writes and reads message bodies made of a leading total and length-prefixed texts. The total
 * does not count its own four bytes, so a body ends at total + 4 and anything after that is
 * padding. put_text and take_text handle one text each, and both the general text bodies and the
 * query result are built on them. Readers check each length against the end before copying.
 */
#include "update/updsvc/upd_messages.h"

#include <cstring>

namespace updmsg {
namespace {

void put_u32be(std::vector<uint8_t>& out, uint32_t v) {
  // Most significant byte first: 300 is written as 00 00 01 2C.
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

uint32_t get_u32be(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void put_text(std::vector<uint8_t>& out, std::string_view text) {
  put_u32be(out, uint32_t(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Reads one length-prefixed text at `*at` that must end within `end`.
bool take_text(const uint8_t* body, size_t end, size_t* at, std::string* text) {
  // Testing `end` first keeps `end - 4` from wrapping around below zero.
  if (end < 4 || *at > end - 4) return false;
  uint32_t n = get_u32be(body + *at);
  // Comparing with the room left avoids adding a huge `n` to the position. With end 20 and
  // position 4, a text may have up to 12 bytes. On failure the position and the text stay
  // unchanged.
  if (n > end - *at - 4) return false;
  text->assign(reinterpret_cast<const char*>(body + *at + 4), n);
  *at += 4 + n;
  return true;
}

}  // namespace

std::vector<uint8_t> build_texts(const std::vector<std::string_view>& texts, size_t pad_to) {
  std::vector<uint8_t> out;
  // Holds the place of the total, which is filled in once the texts are written: "ab" and "c" give
  // 6 + 5 = 11 in a body of 15 bytes.
  put_u32be(out, 0);
  for (std::string_view text : texts) put_text(out, text);
  const size_t total = out.size() - 4;
  if (total > 0xFFFFFFFFu || (pad_to != 0 && out.size() > pad_to)) return {};
  out[0] = uint8_t(total >> 24);
  out[1] = uint8_t(total >> 16);
  out[2] = uint8_t(total >> 8);
  out[3] = uint8_t(total);
  // The padding comes after the total is set and is not counted in it, so readers ignore it.
  if (pad_to != 0) out.resize(pad_to, 0);
  return out;
}

size_t read_texts_lenient(const uint8_t* body, size_t length, size_t count, std::string* texts) {
  for (size_t i = 0; i < count; ++i) texts[i].clear();
  if (body == nullptr || length < 4) return 0;
  // In 64 bits, a total near 0xFFFFFFFF plus 4 cannot wrap to a small number and pass the length
  // check.
  const uint64_t end = uint64_t(get_u32be(body)) + 4;
  if (length < end) return 0;
  size_t at = 4;
  size_t read = 0;
  while (read < count && take_text(body, size_t(end), &at, &texts[read])) ++read;
  for (size_t i = read; i < count; ++i) texts[i].clear();
  return read;
}

int read_texts_strict(const uint8_t* body, size_t length, size_t count, std::string* texts) {
  if (body == nullptr || length < 4) return -1;
  const uint64_t end = uint64_t(get_u32be(body)) + 4;
  if (length < end) return -1;
  size_t at = 4;
  // The code names the text that failed: -2 for the first, -3 for the second.
  for (size_t i = 0; i < count; ++i)
    if (!take_text(body, size_t(end), &at, &texts[i])) return -2 - int(i);
  return 0;
}

std::string QueryResultMsg::describe() const {
  std::string text = "[ ";
  text += has_new ? "有新版本," : "无新版本, ";
  text += update_type == 0 ? "强制更新类型," : "优化更新类型, ";
  text += "版本号:" + version + " , " + "查询信息:" + info + " , " + "安装包路径url:" + package_url;
  return text;
}

std::vector<uint8_t> build_query_result(const QueryResultMsg& msg) {
  std::vector<uint8_t> out;
  // 21 is the flag (1), two integers (8) and three text lengths (12). Version "2.0", no
  // information and a one-byte URL give 25, in a body of 29 bytes.
  put_u32be(out, uint32_t(21 + msg.version.size() + msg.info.size() + msg.package_url.size()));
  out.push_back(msg.has_new);
  uint8_t raw[4];
  std::memcpy(raw, &msg.reserved, 4);
  out.insert(out.end(), raw, raw + 4);
  std::memcpy(raw, &msg.update_type, 4);
  out.insert(out.end(), raw, raw + 4);
  put_text(out, msg.version);
  put_text(out, msg.info);
  put_text(out, msg.package_url);
  return out;
}

int read_query_result(const uint8_t* body, size_t length, QueryResultMsg& msg) {
  if (body == nullptr || length < 4) return -1;
  const uint64_t end64 = uint64_t(get_u32be(body)) + 4;
  // The fixed fields end at offset 13, so a shorter body is refused before they are read.
  if (length < end64 || end64 < 13) return -1;
  const size_t end = size_t(end64);
  // These are stored before the texts are checked, so `msg` may be partly filled when a later text
  // fails.
  msg.has_new = body[4];
  std::memcpy(&msg.reserved, body + 5, 4);
  std::memcpy(&msg.update_type, body + 9, 4);
  size_t at = 13;
  if (!take_text(body, end, &at, &msg.version)) return -2;
  if (!take_text(body, end, &at, &msg.info)) return -3;
  if (!take_text(body, end, &at, &msg.package_url)) return -4;
  return 0;
}

}  // namespace updmsg
