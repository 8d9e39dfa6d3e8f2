// The namespace records' password field and the parameter string.
#include <gtest/gtest.h>

#include <cstring>

#include "storage/provider/ns_records.h"
#include "storage/provider/param_string.h"

// Checks, without any server, the in-memory helpers for a user record's password field, a
// directory record's bytes, the five-field parameter string and the generated cluster names. The
// password tests fill a UserRecord through set_password, which hashes, or through put_text, which
// stores the text as it is, and then ask password_matches. The other tests compare a result with
// bytes or text written out here, so a change to a stored format makes them fail.
TEST(UserPassword, StoredHashedSaltedAndMatchedOnlyByTheRightPassword) {
  UserRecord a, b;
  ASSERT_TRUE(ns::set_password(a, "secret-one"));
  ASSERT_TRUE(ns::set_password(b, "secret-one"));
  const std::string field = ns::field_text(a.password, sizeof a.password);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(field.rfind("pbkdf2-sha256$", 0), 0u) << field;
  EXPECT_EQ(field.find("secret-one"), std::string::npos);
  EXPECT_NE(field, ns::field_text(b.password, sizeof b.password)) << "same salt twice";
  EXPECT_FALSE(ns::password_is_clear(a));
  EXPECT_TRUE(ns::password_matches(a, "secret-one"));
  EXPECT_TRUE(ns::password_matches(b, "secret-one"));
  for (const char* wrong : {"", "secret-on", "secret-one ", "Secret-one"}) EXPECT_FALSE(ns::password_matches(a, wrong));
}

TEST(UserPassword, OlderClearRecordsMatchExactly) {
  UserRecord old;
  // Text without the hash prefix counts as a clear password. The tries one character shorter and
  // one longer would pass if only the common part were compared.
  ns::put_text(old.password, sizeof old.password, "abcd");
  EXPECT_TRUE(ns::password_is_clear(old));
  EXPECT_TRUE(ns::password_matches(old, "abcd"));
  for (const char* wrong : {"", "abc", "abcde", "ABCD"}) EXPECT_FALSE(ns::password_matches(old, wrong));
}

TEST(UserPassword, DamagedHashFieldsNeverMatch) {
  UserRecord good;
  ASSERT_TRUE(ns::set_password(good, "pw"));
  const std::string field = ns::field_text(good.password, sizeof good.password);
  // In order: nothing after the prefix, a count of zero, a field two characters short, digits that
  // are not hexadecimal, and a count too large for 32 bits. The prefix is 14 characters long, so
  // the search from 14 finds the dollar sign behind the real count, and the good salt and hash
  // stay in place after the bad count.
  for (const std::string& bad : {std::string("pbkdf2-sha256$"), std::string("pbkdf2-sha256$0$00$00"),
                                 field.substr(0, field.size() - 2), std::string("pbkdf2-sha256$100$zz$zz"),
                                 std::string("pbkdf2-sha256$99999999999$") + field.substr(field.find('$', 14) + 1)}) {
    UserRecord record;
    ns::put_text(record.password, sizeof record.password, bad);
    EXPECT_FALSE(ns::password_matches(record, "pw")) << bad;
  }
}

TEST(NamespaceRecord, DirectoryRecordBytes) {
  const NamespaceRecord dir = ns::directory_record("root");
  unsigned char bytes[104];
  std::memcpy(bytes, &dir, sizeof bytes);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[3], 0);  // directory
  // The mode is stored low byte first: 0770 is 0x1F8, so byte 4 holds 0xF8 and byte 5 holds 0x01.
  EXPECT_EQ(bytes[4] | (bytes[5] << 8), 0770);
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 76), "root");
  NamespaceRecord back;
  // One byte short of the full record is refused.
  EXPECT_FALSE(ns::parse_record(reinterpret_cast<const char*>(bytes), 103, back));
  EXPECT_TRUE(ns::parse_record(reinterpret_cast<const char*>(bytes), 104, back));
}

TEST(ParamString, Table) {
  struct Case {
    const char* text;
    bool ok;
    // A flag is off only for the exact text 0: the rows with 00, false and no all turn theirs on.
    bool relative;
    bool quick;
  } cases[] = {
      {"127.0.0.1:8080,alice,pw,1,0", true, true, false},
      {"127.0.0.1:8080,,alice,,pw,,1,,0,", true, true, false},  // runs of commas are one separator
      {"127.0.0.1:8080,alice,pw,0,00", true, false, true},
      {"127.0.0.1:8080,alice,pw,false,no", true, true, true},
      {"127.0.0.1:8080,alice,,1,0", false, false, false},  // the empty password field disappears
      {"127.0.0.1:8080,alice,pw,1,0,x", false, false, false},
      {"127.0.0.1,alice,pw,1,0", false, false, false},
      {"127.0.0.1:0,alice,pw,1,0", false, false, false},
      {"127.0.0.1:70000,alice,pw,1,0", false, false, false},
      {"127.0.0.1:80x,alice,pw,1,0", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    ProviderParams p;
    ASSERT_EQ(parse_paramstr(c.text, p), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(p.host, "127.0.0.1");
    EXPECT_EQ(p.port, 8080);
    EXPECT_EQ(p.user, "alice");
    EXPECT_EQ(p.password, "pw");
    EXPECT_EQ(p.relative_paths, c.relative) << c.text;
    EXPECT_EQ(p.quick_listing, c.quick) << c.text;
  }
  EXPECT_EQ(masked_paramstr("127.0.0.1:8080,alice,topsecret,1,0"), "127.0.0.1:8080,alice,***,1,0");
  // A field short: the password moved; nothing of the string is shown.
  EXPECT_EQ(masked_paramstr("127.0.0.1:8080,topsecret,1,0"), "(4 fields, not shown)");
}

TEST(ClusterName, GuidThenThePathsTailAtACharacterStart) {
  std::string accents;  // 16 two-byte characters
  for (int i = 0; i < 16; ++i) accents += "\xC3\xA9";
  struct Case {
    std::string path;
    std::string tail;  // what follows the 36-character GUID
  } cases[] = {
      {"/rec/3.data", "@rec@3.data"},
      {"/a/very/long/path/of/the/recording/stream/1.data", "@of@the@recording@stream@1.data"},
      // 33 bytes: 31 would start inside a character, so 30 remain.
      {"/" + accents, accents.substr(2)},
  };
  for (const Case& c : cases) {
    const std::string name = ns::new_cluster_name(c.path);
    // substr(36) throws on a shorter name, so a bad size has to end the test first.
    ASSERT_GE(name.size(), 36u) << c.path;
    // 36 characters of GUID and at most 31 bytes of the path's tail.
    EXPECT_LE(name.size(), 67u) << c.path;
    EXPECT_EQ(name.substr(36), c.tail) << c.path;
    const std::string guid = name.substr(0, 36);
    for (size_t i = 0; i < guid.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(guid[i], '-') << guid;
      } else {
        EXPECT_NE(std::string("0123456789abcdef").find(guid[i]), std::string::npos) << guid;
      }
    }
  }
  EXPECT_NE(ns::new_cluster_name("/same"), ns::new_cluster_name("/same"));
}
