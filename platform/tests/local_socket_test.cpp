#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/tests/runtime_dir_fixture.h"

using plat::Error;

namespace {

class LocalSocketTest : public plat_test::RuntimeDirTest {
 protected:
  LocalSocketTest() : RuntimeDirTest("local-socket-test") {}
};

TEST_F(LocalSocketTest, ConnectsAndCarriesBytesBetweenTheEnds) {
  Error error;
  const int listener = plat::listen_local("svc", error);
  ASSERT_GE(listener, 0) << error.message;
  struct stat info{};
  ASSERT_EQ(stat((dir_ + "/rt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const int client = plat::connect_local("svc", error);
  ASSERT_GE(client, 0) << error.message;
  const int server = plat::accept_local(listener, error);
  ASSERT_GE(server, 0) << error.message;
  EXPECT_TRUE(plat::peer_is_same_user(server));
  ASSERT_EQ(write(client, "ping", 4), 4);
  char buffer[4];
  ASSERT_EQ(read(server, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  // A second listener on a served name is refused.
  EXPECT_EQ(plat::listen_local("svc", error), -1);
  EXPECT_EQ(error.code, EADDRINUSE);
  close(client);
  close(server);
  close(listener);
  // Nobody serves the file any more: a new listener replaces it.
  const int again = plat::listen_local("svc", error);
  EXPECT_GE(again, 0) << error.message;
  close(again);
}

// A listener that stops accepting: once its backlog is full a connect
// fails with EAGAIN instead of waiting, and the live listener's socket
// file is not taken over.
TEST_F(LocalSocketTest, AFullBacklogFailsAtOnce) {
  Error error;
  const int listener = plat::listen_local("busy", error);
  ASSERT_GE(listener, 0) << error.message;
  std::vector<int> pending;
  for (int i = 0; i < 1000; ++i) {
    const int fd = plat::connect_local("busy", error);
    if (fd < 0) break;
    pending.push_back(fd);
  }
  EXPECT_EQ(error.code, EAGAIN) << error.message;
  EXPECT_LT(pending.size(), 1000u);
  EXPECT_EQ(plat::listen_local("busy", error), -1);
  EXPECT_EQ(error.code, EADDRINUSE);
  for (int fd : pending) close(fd);
  close(listener);
}

TEST_F(LocalSocketTest, NobodyListening) {
  Error error;
  // A client that keeps trying to reach a listener that has gone, with its
  // runtime directory, does not make that directory again.
  EXPECT_EQ(plat::connect_local("absent", error), -1);
  EXPECT_EQ(error.code, ENOENT) << error.message;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/rt"));
  const int listener = plat::listen_local("other", error);
  ASSERT_GE(listener, 0) << error.message;
  EXPECT_EQ(plat::connect_local("absent", error), -1);
  EXPECT_TRUE(error.code == ENOENT || error.code == ECONNREFUSED) << error.message;
  close(listener);
  EXPECT_TRUE(plat::local_socket_path(std::string(200, 'n'), error).empty());
  EXPECT_EQ(error.code, ENAMETOOLONG);
}

}  // namespace
