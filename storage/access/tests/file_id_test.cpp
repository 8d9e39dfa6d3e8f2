// File ids, store paths and the 128-bit value: the rule every process
// must agree on, and MD5 against the RFC 1321 test suite.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/access/core/file_id.h"
#include "storage/access/node_access_api.h"

namespace {

// Checks the chain from a file name to its 128-bit id and on to the store, cluster and directory
// paths built from that id. The id depends on the last path component alone, with A-Z lowered, and
// MD5 is tested separately against published digests. The two helpers build a value from four
// words and turn a digest into hex text, so expectations compare whole values. The tests share no
// state and can run in any order.
Id128 words(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  Id128 id;
  id.set_word(0, w0);
  id.set_word(1, w1);
  id.set_word(2, w2);
  id.set_word(3, w3);
  return id;
}

// Goes through Id128, so these digests also depend on from_bytes and hex keeping byte order; the
// last test in the file checks that order without MD5.
std::string md5_hex(const std::string& text) {
  uint8_t digest[16];
  EXPECT_TRUE(md5_digest(text.data(), text.size(), digest));
  return Id128::from_bytes(digest).hex();
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.input), c.digest) << '"' << c.input << '"';
}

TEST(FileId, SameLastComponentWhateverTheCaseOrFolder) {
  EXPECT_EQ(file_id_of("/p/A.DATA"), file_id_of("/q/a.data"));
  EXPECT_EQ(file_id_of("dir/x"), file_id_of("x"));
  EXPECT_EQ(file_id_of("dir\\x"), file_id_of("x"));
  EXPECT_EQ(file_id_of("a\\b/x"), file_id_of("x"));
  // A trailing slash leaves an empty last component, so the folder name plays no part in the id.
  EXPECT_EQ(file_id_of("/dir/"), file_id_of(""));
  EXPECT_EQ(file_id_of("")->hex(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_NE(file_id_of("/p/a.data"), file_id_of("/p/b.data"));
  // Only A-Z are lowered: other bytes keep their value.
  EXPECT_NE(file_id_of("\xC3\x84"), file_id_of("\xC3\xA4"));
}

TEST(FileId, StorePathClusterPathAndStoreDir) {
  std::string a, b;
  Id128 ida, idb;
  // Both names reduce to "a.data" and share an id, but the store path keeps the name as the caller
  // wrote it, so the two paths differ.
  EXPECT_TRUE(get_store_path("/p/A.DATA", a, ida));
  EXPECT_TRUE(get_store_path("/q/a.data", b, idb));
  EXPECT_EQ(ida, idb);
  EXPECT_NE(a, b);

  std::string store;
  Id128 id;
  EXPECT_TRUE(get_store_path("/x/y/z.data", store, id));
  // Bytes 8 and 12 of the id, in decimal and without padding, name the two leading folders.
  const std::string prefix = "/" + std::to_string(id.bytes[8]) + "/" + std::to_string(id.bytes[12]) + "/";
  EXPECT_EQ(store, prefix + "/x/y/z.data");  // a leading '/' gives the double slash
  EXPECT_EQ(cluster_path(store), "/cluster" + prefix + "/x/y/z.data");
  // A slash is added only when the path lacks a leading one.
  EXPECT_EQ(cluster_path("a/b"), "/cluster/a/b");
  EXPECT_EQ(store_dir("/x/y/z.data"), "/cluster/*" + prefix + "/x/y");
}

TEST(FileId, StoreDirExportNeverWritesPastTheBuffer) {
  const std::string expected = store_dir("/x/y/z.data").value();
  // The eight bytes beyond the exact size stay '#' unless the export writes too far.
  std::vector<char> buffer(expected.size() + 1 + 8, '#');
  get_store_dir("/x/y/z.data", buffer.data(), expected.size() + 1);
  EXPECT_EQ(std::string(buffer.data()), expected);
  EXPECT_EQ(buffer[expected.size() + 1], '#');

  std::fill(buffer.begin(), buffer.end(), '#');
  // The size must include the terminator. When the path does not fit, the result is an empty
  // string, not a shortened path.
  get_store_dir("/x/y/z.data", buffer.data(), expected.size());  // one short
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(buffer[expected.size()], '#');
  get_store_dir(nullptr, buffer.data(), buffer.size());
  EXPECT_EQ(buffer[0], '\0');
}

TEST(Id128, CompareSubtractAndText) {
  // Word 0 is the most significant: a 1 there outweighs three full lower words.
  EXPECT_GT(words(1, 0, 0, 0).compare(words(0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)), 0);
  EXPECT_LT(words(0, 0, 0, 1).compare(words(0, 0, 0, 0x80000000)), 0);  // words are unsigned
  EXPECT_EQ(words(3, 4, 5, 6).compare(words(3, 4, 5, 6)), 0);

  Id128 a = words(1, 0, 0, 0);
  // The borrow has to pass through three zero words, turning each into 0xFFFFFFFF, before it takes
  // the 1 from word 0.
  a.subtract(Id128::from_u32(1));
  EXPECT_EQ(a, words(0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF));
  Id128 zero;
  zero.subtract(Id128::from_u32(1));  // wraps modulo 2^128
  EXPECT_EQ(zero, words(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF));
  Id128 same = words(7, 8, 9, 10);
  same.subtract(Id128{});
  EXPECT_EQ(same, words(7, 8, 9, 10));

  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  EXPECT_EQ(Id128::from_bytes(bytes).hex(), "0102030405060708090a0b0c0d0e0f10");
}

}  // namespace
