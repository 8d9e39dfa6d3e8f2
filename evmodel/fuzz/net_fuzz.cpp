// Fuzz target: the same bytes sent to the message model's listening
// addresses on loopback, as a TCP stream on a connection of their own and
// as one UDP datagram, and read by its real network core (frame prefix and
// head, lengths against the configured maximum, frames cut anywhere, the
// peer's close; the datagram header, reliable and acknowledgement kinds).
//
// Input: the bytes as they arrive (the corpus of the wire target serves).
// When the stream holds a whole frame header, the first frame's
// destination session is set to the session's id, so well-formed frames
// reach it. The TCP connection is half-closed after the bytes; the input is
// done when the core has closed its side.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "cmake/fuzz/fuzz_seeds.h"
#include "cmake/fuzz/loopback_stream.h"
#include "evmodel/include/ev_model.h"
#include "evmodel/include/session.h"
#include "evmodel/msg_head.h"

namespace {

std::atomic<long> reached_messages{0}, reached_bytes{0};

class CountingSession : public Session {
 public:
  CountingSession() : Session(false, true) {}
  std::atomic<bool> started{false};

 protected:
  void on_start(AM_ECODE result) override { started = result == AM_SUCCESS; }
  void on_msg(unsigned int, GMEmbedSmartPtr<ArrivedMsg>& msg, const GMEmbedSmartPtr<Sender>&) override {
    ++reached_messages;
    // Every byte handed on is read: a length the core did not check shows
    // up under the address sanitizer.
    const char* body = msg->body();
    volatile char last = 0;
    for (uint32_t i = 0; body != nullptr && i < msg->length(); ++i) last = body[i];
    (void)last;
    reached_bytes += msg->length();
  }
};

struct World {
  World() {
    // The configuration is read at the start only: its folder goes at once.
    std::string dir = (std::filesystem::temp_directory_path() / "evmodel-net-fuzz-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) abort();
    std::ofstream(dir + "/evmodel.xml") << R"(<?xml version="1.0"?>
<evmodel><timer count="2"/><local_event><thread count="2"/></local_event><net_event>
<tcp_msg max_msg_len="65536"><get_completion_result_threads><thread count="1"/></get_completion_result_threads>
<post_send_threads></post_send_threads><post_receive_threads></post_receive_threads></tcp_msg>
<udp_msg max_msg_len="2048"><get_completion_result_threads><thread count="1"/></get_completion_result_threads>
<post_send_threads></post_send_threads><post_receive_threads></post_receive_threads></udp_msg>
<reliable_udp_msg mem_size="1" resend_num="3" resend_start="10" resend_tolerance="10" min_time="1"/>
</net_event></evmodel>
)";
    const int started = start_ev_model(dir.c_str());
    std::filesystem::remove_all(dir);
    if (started != 0) abort();
    tcp_port = fuzz_support::free_loopback_port(SOCK_STREAM);
    udp_port = fuzz_support::free_loopback_port(SOCK_DGRAM);
    GMAddrEx tcp(tcp_port), udp(udp_port);
    tcp.ipv4 = udp.ipv4 = 0x7F000001;
    if (add_listen_addr(&tcp, AM_NET_PROTOCOL_TCP, nullptr, nullptr, 2, true) != AM_SUCCESS ||
        add_listen_addr(&udp, AM_NET_PROTOCOL_UDP, nullptr, nullptr, 1, false) != AM_SUCCESS)
      abort();
    session = new CountingSession();
    if (session->start(Session::kNoLifeTime) != AM_SUCCESS) abort();
    while (!session->started.load()) usleep(1000);
    udp_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Where the destination session lies in a frame header.
    uint8_t probe[evmodel::kTcpFrameHeaderSize] = {};
    evmodel::write_tcp_frame_header(probe, 0, 0, 0, 0, 0xA1B2C3D4u);
    const uint8_t mark[4] = {0xD4, 0xC3, 0xB2, 0xA1};
    for (size_t at = 0; at + 4 <= sizeof probe; ++at)
      if (std::memcmp(probe + at, mark, 4) == 0) dst_at = at;
    if (dst_at == 0) abort();
  }
  uint16_t tcp_port = 0, udp_port = 0;
  int udp_socket = -1;
  size_t dst_at = 0;
  CountingSession* session = nullptr;  // held by the model for the whole run
};

World& world() {
  static World* made = new World();  // never ended: the model serves every input
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (256u << 10)) return 0;
  World& w = world();
  std::vector<uint8_t> bytes(data, data + size);
  if (bytes.size() >= evmodel::kTcpFrameHeaderSize) {
    const uint32_t sid = static_cast<uint32_t>(w.session->session_id());
    std::memcpy(bytes.data() + w.dst_at, &sid, 4);  // little-endian host, as the header
  }
  const sockaddr_in udp = fuzz_support::loopback_address(w.udp_port);
  if (!bytes.empty() && bytes.size() <= 65507)
    sendto(w.udp_socket, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&udp), sizeof udp);
  fuzz_support::stream_to_loopback(w.tcp_port, bytes.data(), bytes.size());
  return 0;
}

void fuzz_report() {
  std::printf("message model: %ld messages (%ld body bytes) reached the session\n", reached_messages.load(),
              reached_bytes.load());
}
