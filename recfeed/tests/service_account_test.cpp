/*
 * Checks which account files are accepted and how the login text is put together. Each row writes
 * its own file in a fresh directory, sets its mode, loads it and compares the resulting account.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "avcore/testing/temp_dir.h"
#include "recfeed/service_account.h"

namespace recfeed {
namespace {

TEST(ServiceAccount, ReadOnlyFromAProtectedFile) {
  struct Case {
    const char* what;
    const char* text;
    mode_t mode;
    bool ok;
  } cases[] = {
      {"protected file", "user=svc\npassword=Abc123\n", 0600, true},
      {"read-only for the owner", "user=svc\r\npassword=Abc123", 0400, true},
      {"readable by the group", "user=svc\npassword=Abc123\n", 0640, false},
      {"writable by others", "user=svc\npassword=Abc123\n", 0602, false},
      {"comma in the password", "user=svc\npassword=a,b\n", 0600, false},
      {"no user", "password=Abc123\n", 0600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    avtest::TempDir dir;
    dir.write("account.cfg", c.text);
    // The mode is set after writing, since a 0400 file could not normally be opened for writing.
    ASSERT_EQ(chmod(dir.file("account.cfg").c_str(), c.mode), 0);
    ServiceAccount account;
    EXPECT_EQ(load_service_account(dir.file("account.cfg"), account), c.ok);
    // A refused file must leave the defaults untouched: the row with the comma names user svc, yet
    // the account still shows the default user.
    EXPECT_EQ(account.user, c.ok ? "svc" : ServiceAccount::kDefaultUser);
    EXPECT_EQ(account.password, c.ok ? "Abc123" : "");
  }
  ServiceAccount account;
  EXPECT_FALSE(load_service_account("/nonexistent/account.cfg", account));
  EXPECT_EQ(account.password, "");  // no built-in secret
}

TEST(ServiceAccount, LoginText) {
  ServiceAccount account;
  account.password = "pw";
  EXPECT_EQ(make_login_text("10.1.2.3", "8080", account), "10.1.2.3:8080,__apf_kjj8507,pw,1,0");
}

}  // namespace
}  // namespace recfeed
