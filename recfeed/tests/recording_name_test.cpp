/*
 * Checks how a recording's address is split into its parts and its storage directory, and how
 * stream file paths are taken apart and built. The address and path tests run tables of cases
 * through parse_url and parse_stream_file_name, with each row traced by name on failure. No state
 * is shared between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "recfeed/recording_name.h"

namespace recfeed {
namespace {

struct UrlCase {
  const char* what;
  const char* address;
  bool ok;
  const char* version;
  const char* host;
  const char* port;
  int32_t meeting_id;
  // Version, then the id's remainder by 512, then the id text as written: 123456 = 241 * 512 + 64
  // gives /V2.0/64/123456. The remainder comes from the number, so "00123" lands in 123/00123, and
  // text that yields the number 0, like "a/77", lands under 0.
  const char* directory;
};

TEST(RecordingName, ParseTable) {
  const UrlCase cases[] = {
      {"plain address", "V2.0/10.1.2.3:8080/123456", true, "V2.0", "10.1.2.3", "8080", 123456,
       "/V2.0/64/123456"},
      {"id 512 folds to 0", "V2.0/10.1.2.3:8080/512", true, "V2.0", "10.1.2.3", "8080", 512,
       "/V2.0/0/512"},
      {"leading zeros stay in the text", "V2.0/h:1/00123", true, "V2.0", "h", "1", 123,
       "/V2.0/123/00123"},
      {"further slash stays whole", "V2.0/h:1/a/77", true, "V2.0", "h", "1", 0, "/V2.0/0/a/77"},
      {"no colon: host is port", "V2.0/h/123", true, "V2.0", "h", "h", 123, "/V2.0/123/123"},
      {"negative id keeps the sign of the remainder", "V2.0/h:1/-513", true, "V2.0", "h", "1",
       -513, "/V2.0/-1/-513"},
      {"lower-case version", "v2.0/h:1/1", false, "", "", "", 0, ""},
      {"no version at all", "", false, "", "", "", 0, ""},
      {"no meeting id", "V2.0/h:1", false, "V2.0", "h", "1", 0, ""},
      {"empty host", "V2.0/:8080/1", false, "V2.0", "", "8080", 0, ""},
      {"empty port", "V2.0/h:/1", false, "V2.0", "h", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingName name;
    name.address = c.address;
    EXPECT_EQ(parse_url(name), c.ok);
    // For a refused address only the return value is compared.
    if (!c.ok) continue;
    EXPECT_EQ(name.version, c.version);
    EXPECT_EQ(name.host, c.host);
    EXPECT_EQ(name.port, c.port);
    EXPECT_EQ(name.meeting_id, c.meeting_id);
    EXPECT_EQ(name.directory, c.directory);
  }
}

TEST(RecordingName, NumericHostResolvesToItself) {
  RecordingName name;
  name.address = "V2.0/127.0.0.1:2181/5";
  ASSERT_TRUE(parse_url(name));
  EXPECT_EQ(name.ip, "127.0.0.1");
}

// The .invalid domain is reserved and never resolves. A true result from parse_url therefore does
// not promise an ip; callers have to look at it separately.
TEST(RecordingName, UnresolvableHostLeavesIpEmptyButParses) {
  RecordingName name;
  name.address = "V2.0/no-such-host.invalid:1/5";
  ASSERT_TRUE(parse_url(name));
  EXPECT_EQ(name.ip, "");
}

// The stream folder needs a slash before it and three numbers in it: "x/0_4_0/12.idx_ms" parses,
// "1001_1_100/7.data" does not.
TEST(RecordingName, StreamFileNames) {
  struct Case {
    const char* path;
    bool ok;
    uint32_t user, media, resource, file;
  } cases[] = {
      {"/V2.0/64/123456/1001_1_100/7.data", true, 1001, 1, 100, 7},
      {"x/0_4_0/12.idx_ms", true, 0, 4, 0, 12},
      {"1001_1_100/7.data", false, 0, 0, 0, 0},
      {"x/1001_1/7.data", false, 0, 0, 0, 0},
      {"x/1001_1_/7.data", false, 0, 0, 0, 0},
      {"/7.data", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t user = 0, media = 0, resource = 0, file = 0;
    EXPECT_EQ(parse_stream_file_name(c.path, user, media, resource, file), c.ok);
    if (c.ok) {
      EXPECT_EQ(user, c.user);
      EXPECT_EQ(media, c.media);
      EXPECT_EQ(resource, c.resource);
      EXPECT_EQ(file, c.file);
    }
  }
  EXPECT_EQ(make_data_file_name("/V2.0/64/123456", 1001, 1, 100, 7),
            "/V2.0/64/123456/1001_1_100/7.data");
  EXPECT_EQ(make_relative_data_file_name(0, 4, 0, 12), "0_4_0/12.data");
}

// The suffix is case-sensitive, includes its dot and must end the name.
TEST(RecordingName, FileKinds) {
  EXPECT_TRUE(is_index_file("3.idx"));
  EXPECT_TRUE(is_index_file("3.idx_ms"));
  EXPECT_FALSE(is_index_file("3.IDX"));
  EXPECT_FALSE(is_index_file("3.idx.bak"));
  EXPECT_FALSE(is_index_file("idx"));
  EXPECT_TRUE(is_data_file("3.data"));
  EXPECT_FALSE(is_data_file("3.data.tmp"));
  EXPECT_FALSE(is_data_file("data"));
  EXPECT_EQ(last_path_component("/a/b/"), "");
  EXPECT_EQ(last_path_component("/a/1_2_3"), "1_2_3");
}

}  // namespace
}  // namespace recfeed
