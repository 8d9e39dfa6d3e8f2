// Signed manifests: only the exact bytes signed with the installed key, as
// the role, version and name they are offered as, verify; a version not
// newer than the running one only when marked a rollback; everything else
// fails with a reason.
#include "update/updsvc/update_signature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "update/updsvc/tests/signing_support.h"

namespace fs = std::filesystem;
using updsvc_test::TestSigner;

namespace {

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "update_signature_XXXXXX").string();
    dir = mkdtemp(pattern.data());
    signer.write_public_key(key());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string key() const { return (dir / "key.pem").string(); }
  std::string file() const { return (dir / "Setup.exe").string(); }
  void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

  // What the tests' file is offered as: the signer's default identity.
  const update_signature::Expected offered{update_signature::Role::kUpdater, "2.0.1", "Setup", "1.0"};

  fs::path dir;
  TestSigner signer;
};

TEST_F(SignatureTest, OnlyTheSignedBytesUnderTheKeyVerify) {
  const std::string body(200000, 'p');
  TestSigner stranger;
  std::string flipped = body;
  flipped[123456] ^= 0x20;
  struct Case {
    const char* what;
    std::string file_bytes;
    std::string sig_bytes;  // "-": no signature file
    std::string key_text;   // empty: the signer's key
    bool verifies;
  } cases[] = {
      {"as signed", body, signer.sign(body), "", true},
      {"one byte changed", flipped, signer.sign(body), "", false},
      {"truncated file", body.substr(0, body.size() - 1), signer.sign(body), "", false},
      {"another key's signature", body, stranger.sign(body), "", false},
      {"no signature", body, "-", "", false},
      {"signature line cut short", body, signer.sign(body).substr(0, signer.sign(body).size() - 3) + "\n", "", false},
      {"manifest cut before its signature", body, signer.sign(body).substr(0, 300), "", false},
      {"bytes after the signature", body, signer.sign(body) + "x", "", false},
      {"manifest over the cap", body, std::string(5000, '\n') + signer.sign(body), "", false},
      {"key file is no key", body, signer.sign(body), "not a key", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(file(), c.file_bytes);
    ::unlink((file() + ".sig").c_str());
    if (c.sig_bytes != "-") write(file() + ".sig", c.sig_bytes);
    std::string key_path = key();
    if (!c.key_text.empty()) {
      key_path = (dir / "other.pem").string();
      write(key_path, c.key_text);
    }
    std::string why;
    EXPECT_EQ(update_signature::VerifyBeside(file(), key_path, offered, why), c.verifies) << why;
    if (!c.verifies) {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST_F(SignatureTest, MissingKeyOrFileFails) {
  write(file(), "x");
  write(file() + ".sig", signer.sign("x"));
  std::string why;
  EXPECT_FALSE(update_signature::VerifyBeside(file(), (dir / "none.pem").string(), offered, why));
  EXPECT_NE(why.find("no public key"), std::string::npos) << why;
  EXPECT_FALSE(update_signature::VerifyBeside((dir / "none").string(), key(), offered, why));
}

// A file signed once verifies only as what it was signed as: offered as
// another version, under another name or in the other role it is refused,
// and so is an older or equal version unless its manifest marks a rollback.
TEST_F(SignatureTest, ManifestBindsWhatTheFileIs) {
  using update_signature::Role;
  const std::string body = "#!/bin/sh\nexit 0\n";
  write(file(), body);
  const TestSigner::Identity signed_as;  // updater 2.0.1 "Setup"
  TestSigner::Identity old_release = signed_as;
  old_release.version = "0.0.1";
  TestSigner::Identity rollback = old_release;
  rollback.rollback = true;
  struct Case {
    const char* what;
    TestSigner::Identity identity;
    update_signature::Expected offered;
    const char* reason;  // empty: verifies
  } cases[] = {
      {"as signed", signed_as, {Role::kUpdater, "2.0.1", "Setup", "1.0"}, ""},
      {"another version", signed_as, {Role::kUpdater, "2.0.2", "Setup", "1.0"}, "signed for version 2.0.1"},
      {"another name", signed_as, {Role::kUpdater, "2.0.1", "Other", "1.0"}, "signed as \"Setup\""},
      {"the other role", signed_as, {Role::kPackage, "2.0.1", "Setup", "1.0"}, "signed as the updater"},
      {"older than the running one", old_release, {Role::kUpdater, "0.0.1", "Setup", "1.0"}, "not newer"},
      {"the running one itself", signed_as, {Role::kUpdater, "2.0.1", "Setup", "2.0.1"}, "not newer"},
      {"older, marked a rollback", rollback, {Role::kUpdater, "0.0.1", "Setup", "1.0"}, ""},
      {"no running version given", old_release, {Role::kUpdater, "0.0.1", "Setup", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(file() + ".sig", signer.sign(body, c.identity));
    std::string why;
    const bool ok = update_signature::VerifyBeside(file(), key(), c.offered, why);
    EXPECT_EQ(ok, *c.reason == '\0') << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    // The manifest alone says the same before any byte of the file.
    EXPECT_EQ(update_signature::VerifyManifest(file() + ".sig", key(), c.offered, why), ok) << why;
  }
}

TEST(CompareVersions, Table) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"2.0.10", "2.0.9", 1}, {"1.0", "1.0.0", 0},  {"0.0.1", "1.0", -1}, {"1.00", "1.0", 0},
      {"1.0a", "1.0", 1},     {"1.2", "1.10", -1},  {"10", "9", 1},       {"1.0.0.1", "1.0", 1},
      {"99999999999999999999.1", "99999999999999999998.9", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_signature::CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(update_signature::CompareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
