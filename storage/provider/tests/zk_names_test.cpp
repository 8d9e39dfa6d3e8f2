// The node-name rule, the owner's user record and the result map.
#include <zookeeper/zookeeper.h>

#include <gtest/gtest.h>

#include <string>

#include "storage/common/sa_error.h"
#include "storage/provider/zk_names.h"

using zk::PathForm;

// In the namespace form the name starts at "/homed", each directory on the way gets a trailing "d"
// and the last component gets "f" for a file or "d" for a directory. So "/a/b.txt" for alice
// becomes "/homed" + "/aliced" + "/ad" + "/b.txtf". The system form adds neither prefix nor
// suffixes and only folds doubled slashes.
TEST(ZkNames, NodeNameTable) {
  zk::NameContext absolute;
  // With this context a path is relative to alice's home, unless a row names a user: "/x" with
  // "carol" lands in "/homed/carold/xf". With `absolute` and no user, the path's own first
  // component is the home.
  zk::NameContext alice{true, "alice"};
  struct Case {
    PathForm form;
    zk::NodeKind kind;
    const char* path;
    const char* user;
    const zk::NameContext* context;
    const char* expected;  // null: refused
  } cases[] = {
      {PathForm::kNamespace, zk::kFileKind, "/a/b.txt", nullptr, &alice, "/homed/aliced/ad/b.txtf"},
      {PathForm::kNamespace, zk::kDirectoryKind, "/a", nullptr, &alice, "/homed/aliced/ad"},
      {PathForm::kNamespace, zk::kDirectoryKind, "/", nullptr, &alice, "/homed/aliced"},
      {PathForm::kNamespace, zk::kDirectoryKind, "/", nullptr, &absolute, "/homed"},
      {PathForm::kNamespace, zk::kFileKind, "/bob/x", nullptr, &absolute, "/homed/bobd/xf"},
      {PathForm::kNamespace, zk::kFileKind, "/x", "carol", &alice, "/homed/carold/xf"},
      {PathForm::kNamespace, zk::kDirectoryKind, "/", "carol", &absolute, "/homed/carold"},
      {PathForm::kNamespace, zk::kFileKind, "/a//b", nullptr, &alice, "/homed/aliced/ad/bf"},
      {PathForm::kNamespace, zk::kFileKind, "/数据/视频", nullptr, &alice, "/homed/aliced/数据d/视频f"},
      {PathForm::kSystem, zk::kFileKind, "/sys//users/alice", nullptr, &alice, "/sys/users/alice"},
      {PathForm::kNamespace, zk::kFileKind, "a/b", nullptr, &alice, nullptr},
      {PathForm::kNamespace, zk::kFileKind, "", nullptr, &alice, nullptr},
      {PathForm::kNamespace, zk::kFileKind, "/a/", nullptr, &alice, nullptr},
  };
  for (const Case& c : cases) {
    std::string name;
    bool ok = zk::to_modified_name(c.form, c.kind, c.path, c.user, *c.context, name);
    // Must come before the comparison below, which cannot take a null `expected`. What a refused
    // call leaves in `name` is not checked.
    if (c.expected == nullptr) {
      EXPECT_FALSE(ok) << c.path;
      continue;
    }
    ASSERT_TRUE(ok) << c.path;
    EXPECT_EQ(name, c.expected) << c.path;
  }
  std::string name;
  // With its prefix and suffix the name would be 14 + 1100 + 1 = 1115 bytes. This shows that such
  // a length is refused, not where the limit lies.
  EXPECT_FALSE(zk::to_modified_name(PathForm::kNamespace, zk::kFileKind, "/" + std::string(1100, 'a'), nullptr,
                                    alice, name))
      << "longer than a node name may be";
}

// A given user wins, then the context's user, then the home named by the path itself. Only that
// last way needs a second component: "/x" has an owner under alice, "/bob" under `absolute` has
// none. A user name taken from the path may have 15 bytes.
TEST(ZkNames, OwnerRecordTable) {
  zk::NameContext absolute;
  zk::NameContext alice{true, "alice"};
  struct Case {
    const char* path;
    // True when `path` is already in node form, so the owner is the component after "/homed"
    // without its "d".
    bool is_node_name;
    const char* user;
    const zk::NameContext* context;
    const char* expected;  // null: no owner
  } cases[] = {
      {"/x", false, "bob", &absolute, "/sys/users/bob"},
      {"/x", false, nullptr, &alice, "/sys/users/alice"},
      {"/bob/x", false, nullptr, &absolute, "/sys/users/bob"},
      {"/homed/bobd/xd/yf", true, nullptr, &absolute, "/sys/users/bob"},
      {"/bob", false, nullptr, &absolute, nullptr},            // no second component
      {"/homed/bobd", true, nullptr, &absolute, nullptr},      // the home itself
      {"/sys/users/x", true, nullptr, &absolute, nullptr},     // not in a home
      {"/abcdefghijklmnop/x", false, nullptr, &absolute, nullptr},  // 16 bytes
      {"/abcdefghijklmno/x", false, nullptr, &absolute, "/sys/users/abcdefghijklmno"},
  };
  for (const Case& c : cases) {
    std::string record;
    bool ok = zk::user_record_path(c.path, c.is_node_name, c.user, *c.context, record);
    // Stops the test on a mismatch either way, so `expected` is never null in the comparison
    // below.
    ASSERT_EQ(ok, c.expected != nullptr) << c.path;
    if (ok) {
      EXPECT_EQ(record, c.expected) << c.path;
    }
  }
}

// Several results share one error, so a caller cannot tell an expired session from a lost
// connection by the mapped code.
TEST(ZkNames, ResultMap) {
  struct Case {
    int zk_result;
    uint32_t error;
  } cases[] = {
      {ZOK, sa_err::kOk},
      {ZSESSIONEXPIRED, sa_err::kCommError},
      {ZINVALIDSTATE, sa_err::kCommError},
      {ZCONNECTIONLOSS, sa_err::kCommError},
      {ZCLOSING, sa_err::kCommError},
      {ZNOTEMPTY, sa_err::kNotEmpty},
      {ZNODEEXISTS, sa_err::kExists},
      {ZNONODE, sa_err::kNoEntry},
      {ZBADARGUMENTS, sa_err::kInvalid},
      {ZOPERATIONTIMEOUT, sa_err::kTimedOut},
      {ZBADVERSION, sa_err::kTryAgain},
      {ZNOAUTH, sa_err::kFailure},
      {ZMARSHALLINGERROR, sa_err::kFailure},
  };
  for (const Case& c : cases) EXPECT_EQ(zk::map_zk_error(c.zk_result), static_cast<int>(c.error)) << c.zk_result;
  // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
  EXPECT_STREQ(zk::zk_state_name(ZOO_CONNECTED_STATE), "CONNECTED_STATE_DEF");
  EXPECT_STREQ(zk::zk_state_name(12345), "UNKONWN_ZK_STATE");
  EXPECT_STREQ(zk::zk_type_name(ZOO_SESSION_EVENT), "SESSION_EVENT_DEF");
}
