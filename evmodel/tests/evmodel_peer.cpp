// The other process of the exchange test: starts the model from the
// directory given, listens on 127.0.0.1 at the TCP and UDP ports given, and
// answers every message through its Sender with the same id and body.
// Prints "ready <session id>" once listening; ends when its standard input
// closes.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "evmodel/include/ev_model.h"
#include "evmodel/include/session.h"

namespace {

class EchoSession : public Session {
 public:
  EchoSession() : Session(false, true) {}
  std::atomic<bool> started_ok{false};

 protected:
  void on_start(AM_ECODE result) override { started_ok = result == AM_SUCCESS; }
  void on_msg(unsigned int msg_id, GMEmbedSmartPtr<ArrivedMsg>& msg, const GMEmbedSmartPtr<Sender>& sender) override {
    GMBUF body{msg->length(), const_cast<char*>(msg->body())};
    post_remote_msg(MsgDest(sender), msg_id, body, POST_NOTIFY_NEVER, MSG_PRIORITY_NORMAL, {}, 0, GMAddrEx(),
                    AM_SIP_ANY, AM_SPORT_ANY);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: evmodel_peer <config dir> <tcp port> <udp port>\n");
    return 2;
  }
  if (start_ev_model(argv[1]) != 0) return 1;
  GMAddrEx tcp(static_cast<uint16_t>(std::atoi(argv[2])));
  GMAddrEx udp(static_cast<uint16_t>(std::atoi(argv[3])));
  tcp.ipv4 = udp.ipv4 = 0x7F000001;
  if (add_listen_addr(&tcp, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 4, true) != AM_SUCCESS ||
      add_listen_addr(&udp, AM_NET_PROTOCOL_UDP, nullptr, nullptr, 16, true) != AM_SUCCESS) {
    stop_ev_model();
    return 1;
  }
  GMEmbedSmartPtr<EchoSession> session(new EchoSession());
  if (session->start(Session::kNoLifeTime) != AM_SUCCESS) return 1;
  // Messages by id reach it only once its start has completed.
  while (!session->started_ok) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("ready %llu\n", static_cast<unsigned long long>(session->session_id()));
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
  }
  session->terminate(0);
  stop_ev_model();
  return 0;
}
