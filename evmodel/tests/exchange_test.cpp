// Two processes exchange 1000 messages each way over TCP, UDP and reliable
// UDP: this test sends, the helper process (evmodel_peer) answers each
// through its Sender, and every answer comes back to the sending session.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corekit/tests/wait_until.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/session.h"
#include "evmodel/tests/evmodel_test_config.h"
#include "evmodel/tests/net_test_support.h"

extern char** environ;

namespace {

using evmodel_test::free_port;

constexpr int kMessages = 1000;
constexpr int kWindow = 64;  // answers outstanding at most (plain UDP has no resends)
// Reliable UDP reports a send failed when no acknowledgement came within its
// resend window, and gives the message up. The shipped window, about 80 ms,
// is shorter than a loaded machine may keep either process off the
// processor: a message that arrived was then reported failed, and now and
// then an answer was given up. Both ends here wait seconds, so only a lost
// datagram is resent; how the window ends is the UDP tests' matter.
constexpr evmodel_test::ResendWindow kLoadProofResends{3, 1000, 1000};

// The helper process, with a pipe to its standard input (closing it ends
// the helper) and one from its standard output.
class Peer {
 public:
  bool start(const std::string& dir, uint16_t tcp, uint16_t udp) {
    char self[PATH_MAX] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return false;
    std::string path(self);
    path = path.substr(0, path.rfind('/')) + "/evmodel_peer";
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string tcp_text = std::to_string(tcp), udp_text = std::to_string(udp);
    char* argv[] = {path.data(), const_cast<char*>(dir.c_str()), const_cast<char*>(tcp_text.c_str()),
                    const_cast<char*>(udp_text.c_str()), nullptr};
    const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = fdopen(out[0], "r");
    if (spawned != 0) return false;
    char line[64] = {};
    unsigned long long sid = 0;
    if (!std::fgets(line, sizeof line, stdout_) || std::sscanf(line, "ready %llu", &sid) != 1) return false;
    session_id_ = sid;
    return true;
  }
  // Ends the helper; its exit status.
  int stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    if (stdout_) fclose(stdout_);
    stdout_ = nullptr;
    return status;
  }
  ~Peer() { stop(); }
  uint64_t session_id() const { return session_id_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
  uint64_t session_id_ = 0;
};

class Client : public Session {
 public:
  Client() : Session(false, true) {}
  std::atomic<int> answers{0};
  std::atomic<int> wrong{0};
  std::atomic<bool> started_ok{false};
  // "protocol:id:code" of every post reported failed.
  std::vector<std::string> failed_posts() {
    std::lock_guard<std::mutex> guard(lock_);
    return failed_;
  }

 protected:
  void on_start(AM_ECODE result) override { started_ok = result == AM_SUCCESS; }
  void on_msg(unsigned int msg_id, GMEmbedSmartPtr<ArrivedMsg>& msg, const GMEmbedSmartPtr<Sender>&) override {
    const std::string expected = "message " + std::to_string(msg_id);
    if (std::string(msg->body() ? msg->body() : "", msg->length()) != expected) ++wrong;
    ++answers;
  }
  void on_post_remote_msg(AM_ECODE result, const MsgDest& dest, unsigned int msg_id, const GMAddrEx&,
                          GMEmbedSmartPtr<CtxObj>&) override {
    std::lock_guard<std::mutex> guard(lock_);
    failed_.push_back(std::to_string(dest.protocol()) + ":" + std::to_string(msg_id) + ":" + std::to_string(result));
  }

 private:
  std::mutex lock_;
  std::vector<std::string> failed_;
};

TEST(ExchangeTest, ThousandMessagesEachWayOverEveryTransport) {
  evmodel_test::ConfigDir dir;
  dir.write(2, kLoadProofResends);
  ASSERT_EQ(start_ev_model(dir.path()), 0);
  const uint16_t tcp_port = free_port(SOCK_STREAM);
  const uint16_t udp_port = free_port(SOCK_DGRAM);
  Peer peer;
  ASSERT_TRUE(peer.start(dir.path(), tcp_port, udp_port));

  // This side's own UDP address, for the answers to come to.
  const GMAddrEx own_udp = evmodel_test::listen_on_free_port(SOCK_DGRAM, [](const GMAddrEx& at) {
    return add_listen_addr(&at, AM_NET_PROTOCOL_UDP, nullptr, nullptr, 16, true);
  });
  ASSERT_NE(own_udp.port, 0);

  GMEmbedSmartPtr<Client> client(new Client());
  ASSERT_EQ(client->start(Session::kNoLifeTime), AM_SUCCESS);
  ASSERT_TRUE(wait_until([&] { return client->started_ok.load(); }));

  GMAddrEx tcp(tcp_port), udp(udp_port);
  tcp.ipv4 = udp.ipv4 = 0x7F000001;
  const ConnID peer_id(udp, tcp);
  int expected = 0;
  for (AM_PROTOCOL protocol : {AM_PROTOCOL_TCP, AM_PROTOCOL_UDP, AM_PROTOCOL_RUDP}) {
    const MsgDest dest(peer.session_id(), peer_id, protocol);
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(wait_until([&] { return client->answers.load() > expected + i - kWindow; }))
          << "protocol " << protocol << " stalled at " << i;
      const std::string text = "message " + std::to_string(i);
      GMBUF body{uint32_t(text.size()), const_cast<char*>(text.data())};
      ASSERT_EQ(client->post_remote_msg(dest, uint32_t(i), body, POST_NOTIFY_ON_FAILURE, MSG_PRIORITY_NORMAL, {}, 0,
                                        GMAddrEx(), AM_SIP_ANY, AM_SPORT_ANY),
                AM_SUCCESS);
    }
    expected += kMessages;
    ASSERT_TRUE(wait_until([&] { return client->answers.load() == expected; }))
        << "protocol " << protocol << ": " << client->answers.load() << " of " << expected;
  }
  EXPECT_EQ(client->wrong.load(), 0);
  EXPECT_EQ(client->failed_posts(), std::vector<std::string>{});
  client->terminate(0);
  stop_ev_model();
  EXPECT_EQ(peer.stop(), 0);
}

}  // namespace
