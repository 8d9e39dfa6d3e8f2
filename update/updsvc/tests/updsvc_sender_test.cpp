// The update service's preprocessor decides by what a message is and who
// sent it: the player's messages reach the session only as UDP from
// 127.0.0.1 at the player's port, whatever session they name; a TCP
// connection from a port of that number is another program of this user.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "evmodel/tests/net_test_support.h"
#include "update/legacymodel/sender.h"
#include "update/updsvc/auto_update_mgr.h"
#include "update/updsvc/upd_messages.h"

namespace fs = std::filesystem;

namespace {

// A peer as the model describes it to the preprocessor.
class FakeSender final : public legacymodel::BaseSender {
 public:
  FakeSender(int protocol, uint32_t ip, uint16_t port) : protocol_(protocol), ip_(ip), port_(port) {}
  uint32_t GetRemoteSid() override { return 0xFFFFFFFF; }
  void GetLocalAddr(uint32_t*, uint16_t*) override {}
  void GetRemoteAddr(uint32_t* ip, uint16_t* port) override {
    *ip = ip_;
    *port = port_;
  }
  int GetProtocol() override { return protocol_; }
  bool IsValid() override { return true; }

 private:
  int protocol_;
  uint32_t ip_;
  uint16_t port_;
};

TEST(UpdSvcSenderCheck, OnlyThePlayersDatagramsReachTheSession) {
  const fs::path root = mkdtemp((fs::temp_directory_path() / "updsvc_sender_XXXXXX").string().data());
  setenv("REPLAYER_DATA_DIR", root.c_str(), 1);
  UpdSvcArgs args;
  args.player_port = evmodel_test::free_port(SOCK_DGRAM);
  args.servers = "http://127.0.0.1:9/";
  args.config_dir = args.log_dir = root.string();
  {
    // The service binds its port for UDP and TCP; a port free for UDP a
    // moment ago may be another program's for TCP on a busy machine: the
    // next one is tried, as the player does.
    std::unique_ptr<AutoUpdateMgr> started;
    for (int attempt = 0; attempt < 20 && !started; ++attempt) {
      args.own_port = evmodel_test::free_port(SOCK_DGRAM);
      auto manager = std::make_unique<AutoUpdateMgr>(root.string(), args);
      if (manager->Start() == 0) started = std::move(manager);
    }
    ASSERT_TRUE(started) << "the service's ports could not be bound";
    AutoUpdateMgr& manager = *started;
    const uint16_t player = args.player_port;
    const uint16_t other = uint16_t(player + 1);
    constexpr uint32_t kLoopback = 0x7F000001;
    using legacymodel::kSenderTcp;
    using legacymodel::kSenderUdp;
    struct Case {
      const char* what;
      uint32_t msg_id;
      int protocol;
      uint32_t ip;
      uint16_t port;
      int verdict;  // 1 to the session, -1 dropped
    } cases[] = {
        {"a query from the player", updmsg::kVersionQuery, kSenderUdp, kLoopback, player, 1},
        {"a forced update from the player", updmsg::kForceUpdate, kSenderUdp, kLoopback, player, 1},
        {"a forced update over TCP from the player's port", updmsg::kForceUpdate, kSenderTcp, kLoopback, player, -1},
        {"a query over TCP from the player's port", updmsg::kVersionQuery, kSenderTcp, kLoopback, player, -1},
        {"a forced update from another port", updmsg::kForceUpdate, kSenderUdp, kLoopback, other, -1},
        {"a forced update from another address", updmsg::kForceUpdate, kSenderUdp, 0x7F000002, player, -1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      auto* sender = new FakeSender(c.protocol, c.ip, c.port);
      sender->AddRef();  // the call's own reference, which the preprocessor releases
      legacymodel::Session* session = nullptr;
      EXPECT_EQ(manager.PreProcess(0, 9, c.msg_id, nullptr, 0, sender, &session), c.verdict);
      EXPECT_EQ(session != nullptr, c.verdict == 1);
      if (session != nullptr) session->Release();
    }
    manager.Stop();
  }
  unsetenv("REPLAYER_DATA_DIR");
  fs::remove_all(root);
}

}  // namespace
