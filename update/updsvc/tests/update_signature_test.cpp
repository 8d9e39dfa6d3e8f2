// Detached signatures: only the exact bytes signed with the installed key
// verify; everything else fails with a reason.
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
    char pattern[] = "/tmp/update_signature_XXXXXX";
    dir = mkdtemp(pattern);
    signer.write_public_key(key());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string key() const { return (dir / "key.pem").string(); }
  std::string file() const { return (dir / "Setup.exe").string(); }
  void write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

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
      {"short signature", body, signer.sign(body).substr(0, 63), "", false},
      {"long signature", body, signer.sign(body) + "x", "", false},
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
    EXPECT_EQ(update_signature::VerifyBeside(file(), key_path, why), c.verifies) << why;
    if (!c.verifies) {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST_F(SignatureTest, MissingKeyOrFileFails) {
  write(file(), "x");
  write(file() + ".sig", signer.sign("x"));
  std::string why;
  EXPECT_FALSE(update_signature::VerifyBeside(file(), (dir / "none.pem").string(), why));
  EXPECT_NE(why.find("no public key"), std::string::npos) << why;
  EXPECT_FALSE(update_signature::VerifyBeside((dir / "none").string(), key(), why));
}

}  // namespace
