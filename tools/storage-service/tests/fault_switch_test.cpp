// Every fault switch of the service does what it says.
#include <gtest/gtest.h>
#include <poll.h>

#include "storage/wire/msg_admin.h"
#include "storage/wire/msg_data.h"
#include "tools/storage-service/service_options.h"
#include "tools/storage-service/tests/service_client.h"

namespace {

// Default options with the faults changed by `set`. It is a plain function pointer, so the lambdas
// passed in cannot capture anything.
ServiceOptions with(void (*set)(ServiceFaults&)) {
  ServiceOptions o;
  set(o.faults);
  return o;
}

// An empty or short reply fails the EXPECT but does not stop the test; the caller then compares a
// default head.
CmdHead header_of(const std::vector<uint8_t>& reply) {
  CmdHead head;
  EXPECT_TRUE(peek_cmd_head(reply.data(), static_cast<uint32_t>(reply.size()), head));
  return head;
}

TEST(FaultSwitches, WrongTag) {
  ServiceFixture f(with([](ServiceFaults& x) { x.wrong_tag = true; }));
  Client c(f, Transport::tcp);
  GetFMReq q;
  c.send(q);
  const CmdHead head = header_of(c.receive());
  EXPECT_EQ(head.cmd_id, q.cmd_id);
  EXPECT_NE(head.passwd, q.passwd);
  // Even the wrong tag must stay within 0 to 32767.
  EXPECT_LE(head.passwd, 0x7FFFu);
}

// With only_cmd set, the first request gets its own tag back and only the read gets a wrong one.
// No file was opened for handle 1; the read only has to draw a reply, whose header is all that is
// examined.
TEST(FaultSwitches, FaultCanBeLimitedToOneCommand) {
  ServiceFixture f(with([](ServiceFaults& x) {
    x.wrong_tag = true;
    x.only_cmd = SA_READ_FILE_REQ;
  }));
  Client c(f, Transport::local);
  GetFMReq fm;
  c.send(fm);
  EXPECT_EQ(header_of(c.receive()).passwd, fm.passwd);
  FileReadReq read;
  read.handle = 1;
  read.length = 1;
  c.send(read);
  EXPECT_NE(header_of(c.receive()).passwd, read.passwd);
}

// Reads the header by hand to learn the announced body length, then counts how many body bytes
// arrive before the close. The count must lie strictly between zero and that length.
TEST(FaultSwitches, CloseMidBody) {
  ServiceFixture f(with([](ServiceFaults& x) { x.close_mid_body = true; }));
  Client c(f, Transport::tcp);
  GetServerRunInfoReq q;
  c.send(q);
  uint8_t head[32];
  ASSERT_EQ(c.drain(0), 0u);
  // MSG_WAITALL gathers all 32 header bytes even if they arrive in pieces.
  ASSERT_EQ(recv(c.fd(), head, 32, MSG_WAITALL), 32);
  uint32_t body = 0;
  // The body length is the first four bytes of the header.
  std::memcpy(&body, head, 4);
  const size_t got = c.drain(body);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, body);  // the connection ended inside the body
}

TEST(FaultSwitches, OversizedBody) {
  ServiceFixture f(with([](ServiceFaults& x) { x.oversized_body = true; }));
  Client c(f, Transport::local);
  GetFMReq q;
  c.send(q);
  const CmdHead head = header_of(c.receive());
  // The announced length is 2147483632, just 15 below the largest signed 32-bit value. The command
  // id must still match the request.
  EXPECT_EQ(head.body_length, 0x7FFFFFF0u);
  EXPECT_EQ(head.cmd_id, q.cmd_id);
}

TEST(FaultSwitches, RefuseConnections) {
  for (Transport t : {Transport::tcp, Transport::local}) {
    ServiceFixture f(with([](ServiceFaults& x) { x.refuse_connections = true; }));
    Client c(f, t);
    GetFMReq q;
    ::send(c.fd(), "", 0, MSG_NOSIGNAL);
    EXPECT_TRUE(c.receive().empty());  // closed without an answer
  }
}

// restart_after = 1 lets one request through: it is answered by the first instance, and then the
// service restarts under a new one.
TEST(FaultSwitches, RestartTakesANewInstanceAndDropsConnections) {
  ServiceFixture f(with([](ServiceFaults& x) { x.restart_after = 1; }));
  // Taken before the first request, because the restart replaces it.
  const uint64_t first = f.service().instance();
  Client c(f, Transport::tcp);
  GetFMReq q;
  GetFMResp r;
  c.call(q, r);
  EXPECT_EQ(r.service_instance, first);
  EXPECT_TRUE(c.receive().empty());  // dropped after the restart
  // The old connection is gone, so reaching the new instance takes a new client.
  Client again(f, Transport::tcp);
  GetFMReq q2;
  again.call(q2, r);
  EXPECT_NE(r.service_instance, first);
  EXPECT_EQ(r.service_instance != 0, true);
}

TEST(FaultSwitches, LateReplyArrivesLaterWithItsEcho) {
  // A long delay: nothing can be there right after the request, and stopping
  // the service cuts the wait short.
  {
    ServiceFixture f(with([](ServiceFaults& x) { x.late_reply_ms = 600000; }));
    Client c(f, Transport::tcp);
    GetFMReq q;
    c.send(q);
    pollfd p{c.fd(), POLLIN, 0};
    // poll returns 0 only on a timeout. A closed connection would make the socket readable, so
    // this also shows that it stays open while the reply is pending.
    EXPECT_EQ(poll(&p, 1, 100), 0);
    f.service().stop();
  }
  // A short one: the reply comes, whole and matching.
  ServiceFixture f(with([](ServiceFaults& x) { x.late_reply_ms = 20; }));
  Client c(f, Transport::local);
  GetFMReq q;
  GetFMResp r;
  c.call(q, r);
  EXPECT_EQ(r.finished, 1);
}

TEST(FaultSwitches, ExtraAddressesAndCommandLine) {
  const char* argv[] = {"storage-service", "--tcp", "127.0.0.1:0", "--pipe", "x", "--extra-addr", "127.0.0.9:81",
                        "--late-reply-ms", "5", "--wrong-tag", "--close-mid-body", "--oversized-body",
                        "--refuse-connections", "--restart-after", "3", "--fault-cmd", "17", "--instance", "0x10"};
  ServiceOptions o;
  std::string error;
  bool pipe_given = false;
  ASSERT_EQ(parse_service_options(sizeof(argv) / sizeof(argv[0]), argv, o, error, pipe_given), ParseOutcome::run) << error;
  EXPECT_TRUE(pipe_given);
  EXPECT_EQ(o.pipe_name, "x");
  ASSERT_EQ(o.extra_addresses.size(), 1u);
  // The address is packed with its first number in the highest byte: 127 is 0x7F and the final 9
  // is 0x09.
  EXPECT_EQ(o.extra_addresses[0], addr_v4(0x7F000009, 81));
  EXPECT_EQ(o.faults.late_reply_ms, 5u);
  EXPECT_TRUE(o.faults.wrong_tag && o.faults.close_mid_body && o.faults.oversized_body && o.faults.refuse_connections);
  EXPECT_EQ(o.faults.restart_after, 3u);
  EXPECT_EQ(o.faults.only_cmd, 17);
  // "0x10" is read as hexadecimal, giving 16.
  EXPECT_EQ(o.instance, 16u);

  // Each row must fail on its own: a host name in place of a numeric address, a command number of
  // 71, a negative delay, an unknown switch and a zero instance.
  const char* bad[][3] = {{"s", "--tcp", "example.com:1"}, {"s", "--fault-cmd", "71"}, {"s", "--late-reply-ms", "-1"},
                          {"s", "--bogus", "1"}, {"s", "--instance", "0"}};
  for (const auto& b : bad) {
    // Fresh options for each row, so nothing parsed earlier carries over.
    ServiceOptions x;
    EXPECT_EQ(parse_service_options(3, b, x, error, pipe_given), ParseOutcome::error) << b[1];
  }
  const char* help[] = {"s", "--help"};
  EXPECT_EQ(parse_service_options(2, help, o, error, pipe_given), ParseOutcome::help);
  EXPECT_NE(std::string(service_usage()).find("fdatasync"), std::string::npos);

  // A non-loopback listen address is refused at start (in folders of the
  // test's own: the start may make them before it looks at the address).
  TempDir dir;
  ServiceOptions open_to_all;
  open_to_all.tcp_host = "0.0.0.0";
  open_to_all.data_dir = dir.path() + "/data";
  open_to_all.ss_base = dir.path() + "/ss";
  open_to_all.readiness_events = false;
  plat::Error e;
  // A refused start returns null and leaves the reason in e.
  EXPECT_EQ(StorageService::start(open_to_all, e), nullptr);
  EXPECT_EQ(e.code, EINVAL);
}

// Sends a header that announces nearly 4 GiB and no body at all, so the service has to decide from
// the header alone. An empty receive() means it closed without answering.
TEST(FaultSwitches, OversizedRequestClosesTheConnection) {
  ServiceFixture f;
  Client c(f, Transport::tcp);
  CmdHead head;
  head.cmd_type = SA_WRITE_FILE_REQ;
  std::vector<uint8_t> bytes(32);
  XS_Buffer w(bytes.data(), 32);
  head.serialize(w);
  const uint32_t huge = 0xFFFFFFF0;
  // Overwrites the length field after serialize(), which would otherwise write its own value over
  // it.
  std::memcpy(bytes.data(), &huge, 4);
  c.send_raw(bytes);
  EXPECT_TRUE(c.receive().empty());
  // The service is still there for others.
  Client other(f, Transport::tcp);
  GetFMReq q;
  GetFMResp r;
  other.call(q, r);
}

}  // namespace
