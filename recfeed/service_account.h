// The recording-service account the feed logs into the cluster with.
//
// The name and password are settings of the deployment, read from a
// protected file "rec_feed_account.cfg" in the data directory: two lines
// "user=<name>" and "password=<text>". The file must be a regular file of
// this user that nobody else may read or write (mode 0600 or stricter);
// otherwise it is refused. Without a usable file the name keeps its default
// and the password stays empty, so the login fails instead of using a
// built-in secret. Neither value is ever logged. Thread-safe.
#pragma once

#include <string>

namespace recfeed {

struct ServiceAccount {
  static constexpr const char* kDefaultUser = "__apf_kjj8507";
  static constexpr const char* kFileName = "rec_feed_account.cfg";
  std::string user = kDefaultUser;
  std::string password;
};

// Reads `path`; false (account unchanged, reason logged without the
// values) when it is missing, not protected or malformed.
bool load_service_account(const std::string& path, ServiceAccount& account);
// The account from the data directory's file, or the default.
ServiceAccount service_account();

// "ip:port,user,password,1,0": the login text of the cluster provider
// (relative paths on, quick listing off).
std::string make_login_text(const std::string& ip, const std::string& port,
                            const ServiceAccount& account);

}  // namespace recfeed
