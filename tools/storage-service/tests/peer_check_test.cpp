// Who may talk to the service: peers of another user are closed unanswered
// on both transports (a child process that drops to `nobody` tries), and
// shared blocks are lent and taken back only over the local socket, only by
// the process that holds them.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/common/sa_error.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "tools/storage-service/tests/service_client.h"

namespace {

constexpr uid_t kNobody = 65534;

// The bytes of a create_dir request, made before a fork.
std::vector<uint8_t> create_dir_bytes(const char* path) {
  DirCreateCmd q;
  q.path = path;
  q.cmd_id = next_cmd_id();
  std::vector<uint8_t> bytes(1024);
  XS_Buffer w(bytes.data(), 1024);
  q.serialize(w);
  bytes.resize(w.written());
  return bytes;
}

// Runs `child` in a forked process; its exit status.
int in_child(const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Sends `request` on `fd` and reads what comes back: 0 when the service
// closed the connection without an answer, 1 when it answered.
int answered(int fd, const std::vector<uint8_t>& request) {
  timeval limit{30, 0};  // a safety net only
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  uint8_t head[32];
  return ::recv(fd, head, sizeof head, MSG_WAITALL) == static_cast<ssize_t>(sizeof head) ? 1 : 0;
}

TEST(PeerCheck, PeersOfAnotherUserAreClosedUnansweredOnBothTransports) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to nobody needs root";
  ServiceFixture f;
  const std::vector<uint8_t> request = create_dir_bytes("/who");
  const uint16_t port = f.service().tcp_port();
  plat::Error error;
  const std::string socket_path = plat::local_socket_path(f.options().pipe_name, error);
  ASSERT_FALSE(socket_path.empty()) << error.message;

  // 2: could not drop; 3: connect failed; else 10 + whether it was answered.
  auto over_tcp = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    return 10 + answered(fd, request);
  };
  // The runtime directory is ours (0700): another user may already fail
  // to reach the socket; if it reaches it, the service must refuse it.
  auto over_local = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    return 10 + answered(fd, request);
  };
  auto as_nobody = [](const std::function<int()>& body) {
    return [body] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 2;
      return body();
    };
  };
  // Our own user is answered on both (the request itself is good).
  EXPECT_EQ(in_child(over_tcp), 11);
  EXPECT_EQ(in_child(over_local), 11);
  EXPECT_EQ(in_child(as_nobody(over_tcp)), 10) << "a TCP peer of another user was answered";
  const int local = in_child(as_nobody(over_local));
  EXPECT_TRUE(local == 3 || local == 10) << local;
  EXPECT_EQ(f.service().requests(), 2u);
}

// Sends a release of `address` on `c`, then a request with an answer, so
// the release was handled when this returns.
void release(Client& c, uint64_t handle, uint64_t address) {
  ReleaseBlockCmd back;
  back.pairs = {ReleasePair{handle, address}};
  c.send(back);
  DirCreateCmd probe;
  probe.path = "/probe";
  DirCreateCmd answer(SA_CREATE_DIR_RESP);
  c.call(probe, answer);
}

TEST(PeerCheck, BlocksAreGivenBackOnlyByTheirHolderOverTheLocalSocket) {
  ServiceFixture f;
  Client holder(f, Transport::local);
  FileCreateCmd create;
  create.path = "/lent";
  create.create_kind = 2;
  FileCreateCmd created(SA_CREATE_FILE_RESP);
  holder.call(create, created);
  ASSERT_EQ(created.result, 0u);
  const uint64_t handle = created.handle;
  FileWriteReq write;
  write.handles = {handle};
  write.total_length = 100;
  write.data_length = 100;
  FileWriteResp written;
  holder.call(write, written, std::vector<uint8_t>(100, 7));
  ASSERT_EQ(written.results[0], 0u);

  const uint64_t address = borrow_block(holder, handle, 0, 100);
  ASSERT_EQ(f.service().lent_blocks(), 1u);
  // Over TCP: neither lent nor taken back.
  Client remote(f, Transport::tcp);
  release(remote, handle, address);
  EXPECT_EQ(f.service().lent_blocks(), 1u);
  FileReadReq read = local_read_request(handle, 0, 100);
  FileReadResp inline_read;
  remote.call(read, inline_read);
  EXPECT_EQ(inline_read.result, 0u);
  EXPECT_EQ(inline_read.block.section_handle, 0u) << "a block lent over TCP";
  EXPECT_EQ(inline_read.returned_length, 100u);
  // Another process of ours, over the local socket: it holds nothing.
  EXPECT_EQ(in_child([&] {
              Client other(f, Transport::local);
              release(other, handle, address);
              return ::testing::Test::HasFailure() ? 1 : 0;
            }),
            0);
  EXPECT_EQ(f.service().lent_blocks(), 1u) << "a block released by a process that did not hold it";
  // The holder: given back, once.
  release(holder, handle, address);
  EXPECT_EQ(f.service().lent_blocks(), 0u);
  release(holder, handle, address);
  EXPECT_EQ(f.service().lent_blocks(), 0u);
}

}  // namespace
