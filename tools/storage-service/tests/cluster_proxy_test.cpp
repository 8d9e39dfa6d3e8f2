// A cluster write or open sent to one service (the proxy) with the other
// services as further targets: our copy is served here, the others are
// passed on, and the reply has one result per target in the request's
// order. A target that fails spoils only its own result.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "storage/common/sa_error.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "tools/storage-service/tests/service_client.h"

namespace {

AddrRecord address_of(ServiceFixture& f) { return addr_v4(0x7F000001, f.service().tcp_port()); }

std::vector<uint8_t> on_disk(ServiceFixture& f, const std::string& relative) {
  std::ifstream file(f.data(relative), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), {});
}

FileWriteResp cluster_write(Client& c, const std::vector<AddrRecord>& targets, const std::vector<uint64_t>& handles,
                            uint64_t offset, const std::vector<uint8_t>& data) {
  FileWriteReq q;
  q.cluster = 1;
  q.targets = targets;
  q.handles = handles;
  q.offset = offset;
  q.total_length = static_cast<uint32_t>(data.size());
  q.data_length = q.total_length;
  FileWriteResp r;
  c.call(q, r, data);
  return r;
}

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

TEST(ClusterProxy, WriteReachesEveryTargetInOrder) {
  ServiceFixture a, b;
  Client to_a(a, Transport::tcp), to_b(b, Transport::tcp);
  const uint64_t ha = create_open(to_a, "/f.dat");
  const uint64_t hb = create_open(to_b, "/f.dat");
  const std::vector<uint8_t> data = bytes(kMaxIoLength, 3);
  // The other target listed first: the order of the results is the
  // request's, not the order of serving.
  const FileWriteResp r = cluster_write(to_a, {address_of(b), address_of(a)}, {hb, ha}, 4096, data);
  EXPECT_EQ(r.results, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(r.actual_length, data.size());
  for (ServiceFixture* f : {&a, &b}) {
    const std::vector<uint8_t> file = on_disk(*f, "f.dat");
    ASSERT_EQ(file.size(), 4096 + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 4096));
  }
}

// What the other target's trouble gives in its own result; ours is written.
TEST(ClusterProxy, FailedTargetSpoilsOnlyItsOwnResult) {
  struct Case {
    const char* what;
    void (*faults)(ServiceFaults&);
    bool wrong_handle;
    bool stopped;
    uint32_t expected;
  };
  const Case cases[] = {
      {"the other service does not know the handle", [](ServiceFaults&) {}, true, false, sa_err::kBadHandle},
      {"the other service is gone", [](ServiceFaults&) {}, false, true, sa_err::kNotConnected},
      {"the other service answers with a foreign tag", [](ServiceFaults& x) { x.wrong_tag = true; }, false, false,
       sa_err::kProtocol},
      {"the other service closes in the middle of its reply",
       [](ServiceFaults& x) { x.close_mid_body = true; }, false, false, sa_err::kNotConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceFixture a;
    ServiceOptions other;
    c.faults(other.faults);
    other.faults.only_cmd = SA_WRITE_FILE_REQ;
    auto b = std::make_unique<ServiceFixture>(other);
    Client to_a(a, Transport::tcp), to_b(*b, Transport::tcp);
    const uint64_t ha = create_open(to_a, "/f.dat");
    const uint64_t hb = create_open(to_b, "/f.dat");
    const AddrRecord where_b = address_of(*b);
    if (c.stopped) b.reset();  // its port is closed
    const std::vector<uint8_t> data = bytes(1000, 9);
    const FileWriteResp r = cluster_write(to_a, {address_of(a), where_b}, {ha, c.wrong_handle ? hb + 1000 : hb}, 0, data);
    EXPECT_EQ(r.results, (std::vector<uint32_t>{0, c.expected}));
    EXPECT_EQ(on_disk(a, "f.dat"), data);
  }
}

TEST(ClusterProxy, MalformedClusterWritesAreRefusedForEveryTarget) {
  ServiceFixture a, b;
  Client to_a(a, Transport::tcp);
  const uint64_t ha = create_open(to_a, "/f.dat");
  // A handle list that does not match the targets, a target that is not on
  // this machine.
  EXPECT_EQ(cluster_write(to_a, {address_of(a), address_of(b)}, {ha}, 0, bytes(10, 1)).results,
            (std::vector<uint32_t>{sa_err::kInvalid, sa_err::kInvalid}));
  EXPECT_EQ(cluster_write(to_a, {address_of(a), addr_v4(0x0A000001, 4186)}, {ha, 5}, 0, bytes(10, 1)).results,
            (std::vector<uint32_t>{0, sa_err::kNotConnected}));
  EXPECT_EQ(on_disk(a, "f.dat").size(), 10u);
  // More targets than a cluster write may have: none is served.
  const std::vector<AddrRecord> many(17, address_of(a));
  EXPECT_EQ(cluster_write(to_a, many, std::vector<uint64_t>(17, ha), 100, bytes(10, 1)).results,
            std::vector<uint32_t>(17, sa_err::kInvalid));
  EXPECT_EQ(on_disk(a, "f.dat").size(), 10u);
}

// The open of a cluster file opens it on every target and answers each
// target's handle, which then serves a cluster write.
TEST(ClusterProxy, OpenGivesEveryTargetsHandle) {
  ServiceFixture a, b;
  Client to_a(a, Transport::tcp), to_b(b, Transport::tcp);
  create_open(to_a, "/g.dat");
  create_open(to_b, "/g.dat");
  FileOpenCmd open;
  open.cluster = 1;
  open.path = "/g.dat";
  open.targets = {address_of(a), address_of(b)};
  FileOpenCmd opened(SA_OPEN_FILE_RESP);
  to_a.call(open, opened);
  ASSERT_EQ(opened.results, (std::vector<uint32_t>{0, 0}));
  ASSERT_EQ(opened.handles.size(), 2u);
  const std::vector<uint8_t> data = bytes(300, 5);
  EXPECT_EQ(cluster_write(to_a, open.targets, opened.handles, 0, data).results, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(on_disk(b, "g.dat"), data);

  open.path = "/missing.dat";
  to_a.call(open, opened);
  EXPECT_EQ(opened.results, (std::vector<uint32_t>{sa_err::kNoEntry, sa_err::kNoEntry}));
}

}  // namespace
