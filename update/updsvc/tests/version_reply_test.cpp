// The upgrade service's reply, the query body and the URL list.
#include <gtest/gtest.h>

#include "update/updsvc/http_helper.h"
#include "update/updsvc/version_reply.h"

namespace {

// Each row pairs a reply with the code ParseVersionReply returns and the fields it leaves in the
// result. A quoted "1" and 4294967296, which is 2^32 and does not fit 32 bits, both give -3. With
// rc 1, a missing "response" gives -4 and a missing "compatible" -7, while a missing "version" is
// accepted as empty.
TEST(VersionReply, Table) {
  struct Case {
    const char* json;
    int code;
    int rc;
    // The leading "v" is expected to be stripped: "v2.0" becomes "2.0" and a bare "v" becomes
    // empty.
    const char* version;
    int compatible;
  } cases[] = {
      {R"({"result":{"rc":0,"rd":"none"}})", 0, 0, "", 0},
      {R"({"result":{"rc":"1","rd":"x"}})", -3, 0, "", 0},
      {R"(not json)", -1, 0, "", 0},
      {R"({"result":{}})", -2, 0, "", 0},
      {R"({"result":{"rc":1,"rd":"x"}})", -4, 1, "", 0},
      {R"({"result":{"rc":1,"rd":"x"},"response":{"updator":"http://h/u","installer":"http://h/i","interval":5,"version":"v2.0","compatible":1}})",
       0, 1, "2.0", 1},
      {R"({"result":{"rc":1,"rd":"x"},"response":{"updator":"http://h/u","installer":"http://h/i","interval":5,"version":"v","compatible":0}})",
       0, 1, "", 0},
      {R"({"result":{"rc":1,"rd":"x"},"response":{"updator":"http://h/u","installer":"http://h/i","interval":5,"compatible":0}})",
       0, 1, "", 0},
      {R"({"result":{"rc":1,"rd":"x"},"response":{"updator":"http://h/u","installer":"http://h/i","interval":5}})",
       -7, 1, "", 0},
      {R"({"result":{"rc":4294967296,"rd":"x"}})", -3, 0, "", 0},
  };
  for (const Case& c : cases) {
    // A fresh result for each row keeps values of an earlier reply from satisfying the checks.
    VerQryResult r;
    EXPECT_EQ(ParseVersionReply(c.json, r), c.code) << c.json;
    EXPECT_EQ(r.result_code, c.rc) << c.json;
    EXPECT_EQ(r.version, c.version) << c.json;
    EXPECT_EQ(r.compatible, c.compatible) << c.json;
  }
}

TEST(VersionReply, SafeComponents) {
  // The whole names "." and ".." are refused, but "..x" below passes, so leading dots alone do not
  // disqualify a name.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "../x"}) EXPECT_FALSE(is_safe_component(bad)) << bad;
  EXPECT_FALSE(is_safe_component(std::string(129, 'a')));
  for (const char* good : {"2.0.1", "Setup.exe", "..x"}) EXPECT_TRUE(is_safe_component(good)) << good;
}

TEST(HttpHelper, UrlListAndQueryBody) {
  HttpHelper helper;
  // Empty pieces between bars yield no URL, so "|x||" leaves one entry.
  helper.SetNpsAndUpSrv("", "|x||");
  ASSERT_EQ(helper.urls().size(), 1u);
  EXPECT_EQ(helper.urls()[0], "http://x/UpgradeService/callService");
  helper.SetNpsAndUpSrv("", "h:8080|http://h/a/|https://s|");
  ASSERT_EQ(helper.urls().size(), 3u);
  EXPECT_EQ(helper.urls()[0], "http://h:8080/UpgradeService/callService");
  EXPECT_EQ(helper.urls()[1], "http://h/a/UpgradeService/callService");
  EXPECT_EQ(helper.urls()[2], "https://s/UpgradeService/callService");
  // Each call replaces the previous list, so an empty string clears it.
  helper.SetNpsAndUpSrv("", "");
  EXPECT_TRUE(helper.urls().empty());

  // The expected keys are in alphabetical order, the time 7 is sent as a string, the version gains
  // a "v", and the body ends in a newline.
  EXPECT_EQ(HttpHelper::BuildQueryBody("Demo", "Play", "1.0", "pc", 7, "n1", "BOX00"),
            "service=CheckVersion&params={\"name\":\"Play\",\"nubeNum\":\"n1\",\"project\":\"Demo\",\"sn\":\"BOX00\","
            "\"terminal\":\"pc\",\"utctime\":\"7\",\"version\":\"v1.0\"}\n");
}

}  // namespace
