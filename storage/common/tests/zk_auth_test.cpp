// The cluster credential's file and its digest identity.
#include "base/testing/temp_dir.h"
#include "storage/common/zk_auth.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each test runs on its own fixture object, so each gets a fresh temporary directory that is
// removed with everything in it afterwards.
class CredentialFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = base_test::temp_dir_pattern("zk-auth-test");
    // mkdtemp replaces the X's of the pattern in place, so it needs a writable buffer, and the
    // real path is known only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode changes. The mode is set by chmod because a stream creates files with the umask's mode,
    // not the one a test asks for.
    std::ofstream(path) << text;
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string dir_;
};

// The two rows with a bad mode hold the same text as the first row, so the mode alone gets them
// refused. The first row names no user and so shows the default, and the CRLF row shows that the
// carriage return does not end up in the name.
TEST_F(CredentialFile, OnlyAPrivateFileWithASecretServes) {
  struct Case {
    const char* what;
    const char* text;
    mode_t mode;
    const char* user;  // null: refused
  } cases[] = {
      {"default user", "secret=s3cret\n", 0600, "replayer"},
      {"named user, CRLF lines", "user=peer\r\nsecret=another\r\n", 0400, "peer"},
      {"readable by the group", "secret=s3cret\n", 0640, nullptr},
      {"writable by others", "secret=s3cret\n", 0602, nullptr},
      {"no secret", "user=peer\n", 0600, nullptr},
      {"empty secret", "secret=\n", 0600, nullptr},
      {"user with a colon", "user=a:b\nsecret=x\n", 0600, nullptr},
      {"empty user", "user=\nsecret=x\n", 0600, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = write("zk_auth.cfg", c.text, c.mode);
    zkauth::Credential credential;
    // A marker that a refusal at any stage must leave in place: the loader parses into an object
    // of its own and assigns it only at the end.
    credential.secret = "untouched";
    std::string why;
    EXPECT_EQ(zkauth::load_credential_file(path, credential, why), c.user != nullptr);
    if (c.user != nullptr) {
      EXPECT_EQ(credential.user, c.user);
    } else {
      EXPECT_EQ(credential.secret, "untouched") << "a refused file changes nothing";
      EXPECT_FALSE(why.empty());
      EXPECT_EQ(why.find("s3cret"), std::string::npos) << "the reason never shows the secret";
    }
  }
}

TEST_F(CredentialFile, LinksAndMissingFilesAreRefused) {
  // The target would be accepted under its own name, so the refusal below is due to the link
  // alone.
  const std::string real = write("real.cfg", "secret=s3cret\n", 0600);
  const std::string link = dir_ + "/link.cfg";
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  zkauth::Credential credential;
  std::string why;
  EXPECT_FALSE(zkauth::load_credential_file(link, credential, why));
  EXPECT_FALSE(zkauth::load_credential_file(dir_ + "/none.cfg", credential, why));
  EXPECT_TRUE(credential.secret.empty()) << "no built-in secret";
}

TEST_F(CredentialFile, TheVariableNamesTheFile) {
  const std::string path = write("named.cfg", "user=peer\nsecret=another\n", 0600);
  ASSERT_EQ(setenv(zkauth::kFileVariable, path.c_str(), 1), 0);
  zkauth::Credential credential;
  std::string why;
  EXPECT_TRUE(zkauth::load_credential(credential, why)) << why;
  EXPECT_EQ(credential.user, "peer");
  EXPECT_EQ(credential.secret, "another");
  // The variable now names a missing file. The call must fail rather than fall back to the data
  // directory, although the same object was loaded successfully just before.
  ASSERT_EQ(setenv(zkauth::kFileVariable, (dir_ + "/none.cfg").c_str(), 1), 0);
  EXPECT_FALSE(zkauth::load_credential(credential, why));
  unsetenv(zkauth::kFileVariable);
}

// The identity the server derives from "user:secret": base64 of its SHA-1.
// The hosts the credential may go to: the configured list (blanks and
// empty items dropped) or, without one, loopback, and loopback only when
// the meta server is on this machine too (a remote meta server naming
// 127.0.0.1 would send the credential to any local listener); the meta
// server's own host always. Names are texts, never resolved.
TEST_F(CredentialFile, AllowedHosts) {
  // The value splits into four items: the address with blanks around it, "zk.example", and two
  // empty ones from the trailing commas. Two hosts remain.
  const std::string listed = write("listed.cfg", "secret=x\nzk_hosts= 10.0.0.1 ,zk.example,,\n", 0600);
  zkauth::Credential configured;
  std::string why;
  ASSERT_TRUE(zkauth::load_credential_file(listed, configured, why)) << why;
  EXPECT_EQ(configured.allowed_hosts, (std::vector<std::string>{"10.0.0.1", "zk.example"}));
  // With no hosts configured, this credential takes the loopback rule instead of the list.
  const zkauth::Credential none;
  const char* remote = "10.0.0.9";
  const char* local = "127.0.0.1";
  const struct {
    const zkauth::Credential* credential;
    const char* host;
    const char* meta;
    bool allowed;
  } rows[] = {
      {&configured, "10.0.0.1", remote, true},   {&configured, "zk.example", remote, true},
      {&configured, "127.0.0.1", remote, false}, {&configured, "10.0.0.9", remote, true},  // the meta server's own
      {&configured, "10.0.0.10", remote, false}, {&configured, "127.0.0.1", local, true},
      {&none, "127.0.0.1", remote, false},       {&none, "::1", remote, false},
      {&none, "localhost", remote, false},       {&none, "10.0.0.1", remote, false},
      {&none, "127.0.0.1", local, true},         {&none, "127.200.0.3", local, true},
      {&none, "::1", local, true},               {&none, "localhost", "::1", true},
      {&none, "127.0.0.1", "localhost", true},   {&none, "10.0.0.1", local, false},
      {&none, "", local, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(zkauth::host_allowed(*row.credential, row.host, row.meta), row.allowed) << row.host << " " << row.meta;
}

// A SHA-1 digest has 20 bytes, which base64 turns into 28 characters ending in one "=". The first
// credential keeps the default user, so its identity starts with "replayer".
TEST(DigestId, IsUserAndBase64OfSha1) {
  zkauth::Credential a;
  a.secret = "s3cret";
  EXPECT_EQ(zkauth::digest_id(a), "replayer:jp6ExhKlMEUriiOikP9iquySmBc=");
  zkauth::Credential b;
  b.user = "peer";
  b.secret = "another";
  EXPECT_EQ(zkauth::digest_id(b), "peer:XPlxIbnG/3CCI1Cr8L+tnWUT7fw=");

  // Without a form argument the ACL is the restricted one: a single entry, with no reading for
  // others.
  zkauth::RestrictedAcl acl(b);
  ASSERT_EQ(acl.get()->count, 1);
  EXPECT_STREQ(acl.get()->data[0].id.scheme, "digest");
  EXPECT_STREQ(acl.get()->data[0].id.id, "peer:XPlxIbnG/3CCI1Cr8L+tnWUT7fw=");
  EXPECT_EQ(acl.get()->data[0].perms, ZOO_PERM_ALL);
}

}  // namespace
