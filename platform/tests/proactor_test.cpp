/*
 * Drives the proactor over real sockets and checks what it reports as completions. A test
 * associates a descriptor with a key and a lane, issues an operation, and takes the result from
 * wait() on that lane, either directly or through worker threads. An Operation and the memory its
 * buffers point to belong to the test and must stay alive until the completion arrives. Closing a
 * handle closes its descriptor and answers what is still in flight, so tests with workers wait for
 * the expected completions before they stop the threads.
 */
#include "platform/proactor.h"

#include <filesystem>
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "proactor_test_support.h"

namespace plat {
namespace {

using testing::CompletionLog;
using testing::listen_loopback;
using testing::read_some;
using testing::tcp_pair;
using testing::Workers;
using testing::write_all;

// Uses EXPECT because a gtest ASSERT can only return from a void function; after a failure the
// caller gets a null pointer.
std::unique_ptr<Proactor> make_proactor(unsigned lanes) {
  Error error;
  auto proactor = Proactor::create(lanes, error);
  EXPECT_TRUE(proactor) << error.message;
  return proactor;
}

// Once associated, a descriptor is closed through proactor.close(). The tests call close_socket
// only on descriptors they did not associate. The key comes back in each completion, and the lane
// selects which wait() call receives it.
std::shared_ptr<IoHandle> associate(Proactor& proactor, int fd, uint64_t key, unsigned lane) {
  Error error;
  auto handle = proactor.associate(fd, key, lane, error);
  EXPECT_TRUE(handle) << error.message;
  return handle;
}

// Stores only the pointer and length, so the memory must outlive the operation. Slots after the
// first keep their old contents, which buffer_count = 1 leaves out.
void set_buffer(Operation& op, void* data, size_t length) {
  op.buffers[0] = {data, length};
  op.buffer_count = 1;
}

// Each pair's client sends numbered messages, one after the other, from the
// completion of the previous one; the server end receives them with Fill::all
// and checks their order. Every handle's completions must come from one
// thread, the worker of the handle's lane.
TEST(Proactor, CompletionsOfOneSocketStayOnOneWorkerInOrder) {
  constexpr unsigned kLanes = 4, kPairs = 8, kMessages = 200;
  auto proactor = make_proactor(kLanes);

  // The client's worker uses sent and outgoing, the server's worker uses incoming and received.
  // The two ends sit on different lanes, so neither worker touches the other's fields. The main
  // thread issues only the first send and receive.
  struct Pair {
    std::shared_ptr<IoHandle> client, server;
    Operation send, receive;
    uint32_t sent = 0, outgoing = 0, incoming = 0, received = 0;
  };
  std::vector<Pair> pairs(kPairs);
  std::mutex mutex;
  std::condition_variable all_received;
  unsigned finished = 0;
  std::map<uint64_t, std::set<std::thread::id>> threads_of_key;  // guarded by mutex
  std::map<uint64_t, std::set<unsigned>> lanes_of_key;           // guarded by mutex
  bool out_of_order = false;                                     // guarded by mutex

  Workers workers(*proactor, [&](const Completion& c, unsigned lane) {
    {
      std::lock_guard lock(mutex);
      threads_of_key[c.key].insert(std::this_thread::get_id());
      lanes_of_key[c.key].insert(lane);
    }
    ASSERT_EQ(c.error, 0);
    // Servers have keys 0 to 7 and clients 100 to 107, so the remainder gives the pair: key 103 is
    // the client of pair 3.
    Pair& pair = pairs[c.key % 100];
    if (c.key >= 100) {  // a client's send ended: send the next
      // The buffer may be rewritten here because the send that used it has ended. The first
      // completion raises sent to 1 and sends number 1; the 200th raises it to 200 and sends
      // nothing, so the numbers run from 0 to 199.
      if (++pair.sent < kMessages) {
        pair.outgoing = pair.sent;
        proactor->send(*pair.client, pair.send);
      }
      return;
    }
    ASSERT_EQ(c.value, sizeof pair.incoming);
    // The mutex stays locked while the next receive is issued. That cannot deadlock, because
    // completions come out of wait() and not from inside the call.
    std::lock_guard lock(mutex);
    // received counts the messages before this one, so it equals the number this message should
    // carry.
    if (pair.incoming != pair.received) out_of_order = true;
    if (++pair.received < kMessages) {
      proactor->receive(*pair.server, pair.receive, Fill::all);
    } else if (++finished == kPairs) {
      all_received.notify_all();
    }
  });

  for (unsigned i = 0; i < kPairs; ++i) {
    auto fds = tcp_pair();
    Pair& pair = pairs[i];
    pair.server = associate(*proactor, fds.server, i, i % kLanes);
    pair.client = associate(*proactor, fds.client, 100 + i, (i + 1) % kLanes);
    set_buffer(pair.receive, &pair.incoming, sizeof pair.incoming);
    set_buffer(pair.send, &pair.outgoing, sizeof pair.outgoing);
    // The receive is issued before the first send, and from then on the handler keeps both chains
    // going.
    proactor->receive(*pair.server, pair.receive, Fill::all);
    proactor->send(*pair.client, pair.send);
  }
  {
    std::unique_lock lock(mutex);
    all_received.wait(lock, [&] { return finished == kPairs; });
  }
  // The servers may have their last message while the final client sends are still unreported.
  // Waiting for idle lets those come out before the workers stop.
  ASSERT_TRUE(proactor->wait_idle(-1));
  // The maps and the flag are read below without the mutex, which is sound only once the workers
  // have ended.
  workers.stop();

  EXPECT_FALSE(out_of_order);
  for (unsigned i = 0; i < kPairs; ++i) {
    // For i = 5, key 5 must have been seen on lane 5 % 4 = 1 alone and key 105 on lane 6 % 4 = 2
    // alone.
    for (uint64_t key : {uint64_t{i}, uint64_t{100 + i}}) {
      EXPECT_EQ(threads_of_key[key].size(), 1u) << "key " << key;
      EXPECT_EQ(lanes_of_key[key], (std::set<unsigned>{
                                       key < 100 ? i % kLanes : (i + 1) % kLanes}))
          << "key " << key;
    }
    proactor->close(*pairs[i].client);
    proactor->close(*pairs[i].server);
  }
}

// 20 buffers of 64 KiB through small socket buffers cannot go out in one
// call: the send is continued inside the proactor and reported once.
TEST(Proactor, GatheredWriteCompletedInPiecesReportsOnceWithTotal) {
  auto proactor = make_proactor(1);
  CompletionLog log;
  Workers workers(*proactor, [&](const Completion& c, unsigned lane) { log.add(c, lane); });

  auto fds = tcp_pair();
  // An Error converts to true on failure, so ASSERT_FALSE checks that the call succeeded, here and
  // in the tests below.
  ASSERT_FALSE(set_buffer_size(fds.client, SocketBuffer::send, 4096));
  auto writer = associate(*proactor, fds.client, 1, 0);

  constexpr size_t kPiece = 64 * 1024;
  std::vector<std::vector<unsigned char>> pieces(kMaxIoBuffers, std::vector<unsigned char>(kPiece));
  Operation send;
  for (size_t i = 0; i < kMaxIoBuffers; ++i) {
    // Each piece starts its pattern 7 higher than the one before, so a piece that is skipped,
    // repeated or out of place shows up as wrong bytes.
    for (size_t j = 0; j < kPiece; ++j) pieces[i][j] = static_cast<unsigned char>(i * 7 + j * 13);
    send.buffers[i] = {pieces[i].data(), kPiece};
  }
  send.buffer_count = kMaxIoBuffers;
  // 20 * 65,536 = 1,310,720 bytes, far above the 4096 asked for as send buffer.
  const size_t total = kPiece * kMaxIoBuffers;
  proactor->send(*writer, send);

  // The reader drains slowly, in small reads, and checks every byte.
  size_t read = 0, wrong = 0;
  std::vector<unsigned char> chunk(1000);
  while (read < total) {
    size_t n = read_some(fds.server, chunk.data(), chunk.size());
    ASSERT_GT(n, 0u);
    // read moves on together with k and gives the position in the whole stream: byte 65,536 is
    // compared with byte 0 of pieces[1], wherever the chunks happen to fall.
    for (size_t k = 0; k < n; ++k, ++read)
      if (chunk[k] != pieces[read / kPiece][read % kPiece]) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);

  auto entries = log.wait_for(1);
  ASSERT_TRUE(proactor->wait_idle(-1));
  // Taken again after the proactor is idle, so that a second report of the same send would count
  // against the expected size of 1.
  entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].completion.kind, Completion::Kind::io);
  EXPECT_EQ(entries[0].completion.op, &send);
  EXPECT_EQ(entries[0].completion.error, 0);
  EXPECT_EQ(entries[0].completion.value, total);
  EXPECT_EQ(send.transferred, total);
  workers.stop();
  proactor->close(*writer);
  close_socket(fds.server);
}

// The test drives the lane itself: between the peer's writes a wait that
// does not block must find nothing while the buffers are not yet full.
TEST(Proactor, ReadUntilFullReportsWhenFullOrWhenThePeerCloses) {
  // writes are sent one by one, then the peer closes if close_after is set. expect_bytes is what
  // the receive reports, which may be less than was written.
  struct Case {
    const char* name;
    Fill fill;
    std::vector<size_t> writes;
    bool close_after;
    size_t expect_bytes;
    bool expect_closed;
  };
  const Case cases[] = {
      {"full after three writes", Fill::all, {700, 800, 1500}, false, 3000, false},
      {"full with bytes to spare", Fill::all, {2999, 2}, false, 3000, false},
      {"peer closes before full", Fill::all, {1000}, true, 1000, true},
      {"peer closes at once", Fill::all, {}, true, 0, true},
      {"any fill reports the first bytes", Fill::any, {700}, false, 700, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto proactor = make_proactor(1);
    auto fds = tcp_pair();
    auto reader = associate(*proactor, fds.server, 5, 0);
    std::vector<char> storage(3000, 0);
    Operation receive;
    // The three buffers lie next to each other in storage, so data spread over them can be
    // compared as one string. A first write of 700 bytes and a second of 800 cross from the first
    // buffer into the second.
    for (int i = 0; i < 3; ++i) receive.buffers[i] = {storage.data() + i * 1000, 1000};
    receive.buffer_count = 3;
    proactor->receive(*reader, receive, test.fill);

    std::string sent;
    Completion c;
    for (size_t i = 0; i < test.writes.size(); ++i) {
      std::string piece(test.writes[i], static_cast<char>('a' + i));
      write_all(fds.client, piece.data(), piece.size());
      sent += piece;
      // Only the last event, a write or the close, may complete the receive. With writes of 2999
      // and 2, one byte is missing after the first, so the poll must find nothing. The last
      // argument of wait() is the timeout: 0 polls and -1 blocks.
      if (i + 1 < test.writes.size() || test.close_after) {
        EXPECT_FALSE(proactor->wait(0, c, 0));
      }
    }
    if (test.close_after) close_socket(fds.client);
    ASSERT_TRUE(proactor->wait(0, c, -1));
    EXPECT_EQ(c.op, &receive);
    EXPECT_EQ(c.key, 5u);
    // A close by the peer is no error: it gives error 0, the bytes received so far, possibly none,
    // and peer_closed set.
    EXPECT_EQ(c.error, 0);
    EXPECT_EQ(c.value, test.expect_bytes);
    EXPECT_EQ(receive.peer_closed, test.expect_closed);
    // substr drops what did not fit: of the 3001 bytes written in the second case, the last stays
    // in the socket.
    EXPECT_EQ(std::string(storage.data(), test.expect_bytes), sent.substr(0, test.expect_bytes));
    EXPECT_EQ(proactor->pending(), 0);
    proactor->close(*reader);
    if (!test.close_after) close_socket(fds.client);
  }
}

// The fault: data and the peer's close that arrived together raised one
// edge; a short read took the data and then waited for an edge that never
// came.
TEST(Proactor, ReadUntilFullSeesACloseThatArrivedWithTheData) {
  auto proactor = make_proactor(1);
  auto fds = tcp_pair();
  auto reader = associate(*proactor, fds.server, 5, 0);
  char storage[10];
  Operation receive;
  set_buffer(receive, storage, sizeof storage);
  Operation first;
  // Two of the five bytes end this receive. The other three and the close stay behind, already
  // announced, so no further edge will come for them.
  set_buffer(first, storage, 2);
  proactor->receive(*reader, first, Fill::all);  // waits for an edge
  write_all(fds.client, "abcde", 5);
  close_socket(fds.client);
  Completion c;
  ASSERT_TRUE(proactor->wait(0, c, -1));
  EXPECT_EQ(c.value, 2u);
  // Asks for 10 bytes when 3 are left. The proactor must read on until it sees the end of the
  // stream and report 5 - 2 = 3 bytes instead of waiting to fill the buffer.
  proactor->receive(*reader, receive, Fill::all);
  ASSERT_TRUE(proactor->wait(0, c, -1));
  EXPECT_EQ(c.op, &receive);
  EXPECT_EQ(c.value, 3u);
  EXPECT_TRUE(receive.peer_closed);
  proactor->close(*reader);
}

TEST(Proactor, ConnectReportsSuccessOrRefusalAsCompletion) {
  SocketAddress listening;
  int listener = listen_loopback(listening);
  // Bound but not listening: a connect there is refused.
  Error error;
  int silent = open_socket(AF_INET, SOCK_STREAM, error);
  // Port 0 lets the system choose a free port, which local_address reads back. The socket stays
  // open until the end of the test, so the port remains taken while the connect is tried.
  ASSERT_FALSE(bind_socket(silent, SocketAddress::ipv4_loopback(0)));
  SocketAddress refusing;
  ASSERT_FALSE(local_address(silent, refusing));

  struct Case {
    const char* name;
    SocketAddress remote;
    int expect_error;
  };
  const Case cases[] = {{"listening", listening, 0}, {"refused", refusing, ECONNREFUSED}};
  auto proactor = make_proactor(2);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    int fd = open_socket(AF_INET, SOCK_STREAM, error);
    auto handle = associate(*proactor, fd, 9, 1);
    Operation connect;
    connect.address = test.remote;
    proactor->connect(*handle, connect);
    Completion c;
    // The handle was associated with lane 1, so a refusal arrives there too, as a completion
    // carrying ECONNREFUSED.
    ASSERT_TRUE(proactor->wait(1, c, -1));
    EXPECT_EQ(c.op, &connect);
    EXPECT_EQ(c.error, test.expect_error);
    if (test.expect_error == 0) {
      // Connected: a send goes through.
      Operation send;
      char byte = 'x';
      set_buffer(send, &byte, 1);
      proactor->send(*handle, send);
      ASSERT_TRUE(proactor->wait(1, c, -1));
      EXPECT_EQ(c.error, 0);
      EXPECT_EQ(c.value, 1u);
    }
    proactor->close(*handle);
  }
  close_socket(listener);
  close_socket(silent);
}

// Close everything while accepts, receives, a blocked send and a datagram
// receive are in flight: each is answered once with ECANCELED on its lane,
// and the proactor becomes idle.
TEST(Proactor, ClosingWithOperationsInFlightAnswersAllOfThem) {
  auto proactor = make_proactor(2);
  // Declared before the workers, so it is destroyed after them; their handler writes to it.
  CompletionLog log;
  Workers workers(*proactor, [&](const Completion& c, unsigned lane) { log.add(c, lane); });

  SocketAddress address;
  auto listener = associate(*proactor, listen_loopback(address), 1, 0);
  auto fds = tcp_pair();
  // Small buffers on both ends leave the kernel little room, so the 8 MiB send below cannot finish
  // without a reader.
  ASSERT_FALSE(set_buffer_size(fds.client, SocketBuffer::send, 4096));
  ASSERT_FALSE(set_buffer_size(fds.server, SocketBuffer::receive, 4096));
  auto client = associate(*proactor, fds.client, 2, 1);
  auto server = associate(*proactor, fds.server, 3, 0);
  Error error;
  int udp_fd = open_socket(AF_INET, SOCK_DGRAM, error);
  ASSERT_FALSE(bind_socket(udp_fd, SocketAddress::ipv4_loopback(0)));
  auto udp = associate(*proactor, udp_fd, 4, 1);

  Operation accepts[3], client_receive, send, datagram;
  char small[100], datagram_space[100];
  std::vector<char> big(8 << 20, 'z');
  for (auto& accept : accepts) proactor->accept(*listener, accept);
  set_buffer(client_receive, small, sizeof small);
  // The client has a receive and a send in flight at once; closing it has to answer both.
  proactor->receive(*client, client_receive, Fill::all);
  set_buffer(send, big.data(), big.size());
  proactor->send(*client, send);  // the server never reads: it blocks
  set_buffer(datagram, datagram_space, sizeof datagram_space);
  proactor->receive_from(*udp, datagram);
  // Three accepts, the client's receive and send, and the datagram receive make six. The server
  // end has none.
  EXPECT_EQ(proactor->pending(), 6);

  for (auto* handle : {&listener, &client, &server, &udp}) proactor->close(**handle);
  ASSERT_TRUE(proactor->wait_idle(-1));
  log.wait_for(6);  // handed out; the handlers may still be logging
  workers.stop();
  auto entries = log.entries();

  std::map<Operation*, int> answers;
  for (auto& entry : entries) {
    ++answers[entry.completion.op];
    EXPECT_EQ(entry.completion.error, ECANCELED);
    // Keys 1 and 3 belong to lane 0, keys 2 and 4 to lane 1. An operation cancelled by a close
    // from the main thread is still reported on its handle's own lane.
    EXPECT_EQ(entry.lane, entry.completion.key == 1 || entry.completion.key == 3 ? 0u : 1u);
  }
  // Checked before the loop below, because answers[op] would insert a missing operation with a
  // count of 0 and change the size.
  EXPECT_EQ(answers.size(), 6u);
  for (Operation* op : {&accepts[0], &accepts[1], &accepts[2], &client_receive, &send, &datagram})
    EXPECT_EQ(answers[op], 1);
  // Part of the data may have gone out before the close; the count must only stay below the full
  // 8,388,608 bytes.
  EXPECT_LT(send.transferred, big.size());
}

TEST(Proactor, AcceptsStayPendingUntilConnectionsArrive) {
  auto proactor = make_proactor(1);
  CompletionLog log;
  Workers workers(*proactor, [&](const Completion& c, unsigned lane) { log.add(c, lane); });
  SocketAddress address;
  auto listener = associate(*proactor, listen_loopback(address), 1, 0);
  Operation accepts[5];
  for (int i = 0; i < 3; ++i) proactor->accept(*listener, accepts[i]);
  EXPECT_EQ(proactor->pending(), 3);

  std::set<std::string> clients;
  std::vector<int> client_fds;
  for (int i = 0; i < 5; ++i) {
    // A plain blocking connect succeeds as soon as the kernel has queued the connection, so five
    // clients can connect while only three accepts are waiting.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, address.get(), address.length), 0);
    SocketAddress local;
    ASSERT_FALSE(local_address(fd, local));
    clients.insert(local.to_string());
    client_fds.push_back(fd);
  }
  auto entries = log.wait_for(3);
  EXPECT_EQ(proactor->pending(), 0);
  // Two connections wait in the backlog for the next accepts.
  for (int i = 3; i < 5; ++i) proactor->accept(*listener, accepts[i]);
  entries = log.wait_for(5);
  ASSERT_TRUE(proactor->wait_idle(-1));
  entries = log.entries();
  ASSERT_EQ(entries.size(), 5u);
  // Which accept gets which client is left open, so the addresses are compared as sets: each
  // client's local address must turn up once as the peer of an accepted socket.
  std::set<std::string> peers;
  for (auto& entry : entries) {
    Operation& op = *entry.completion.op;
    EXPECT_EQ(entry.completion.error, 0);
    // 0 is a valid descriptor, so only a negative value means that nothing was accepted.
    ASSERT_GE(op.accepted, 0);
    peers.insert(op.address.to_string());
    EXPECT_EQ(op.local, address);
    // The accepted descriptor is not associated with the proactor, so the test closes it itself.
    close_socket(op.accepted);
  }
  EXPECT_EQ(peers, clients);
  workers.stop();
  proactor->close(*listener);
  for (int fd : client_fds) close_socket(fd);
}

// Sender and receiver use separate lanes, so each wait() picks out one side's completion. Unlike a
// stream, a datagram is taken in one piece, and what does not fit the buffers is lost.
TEST(Proactor, DatagramLongerThanTheBuffersIsReportedTruncated) {
  auto proactor = make_proactor(2);
  Error error;
  int sender_fd = open_socket(AF_INET, SOCK_DGRAM, error);
  int receiver_fd = open_socket(AF_INET, SOCK_DGRAM, error);
  ASSERT_FALSE(bind_socket(sender_fd, SocketAddress::ipv4_loopback(0)));
  ASSERT_FALSE(bind_socket(receiver_fd, SocketAddress::ipv4_loopback(0)));
  SocketAddress sender_address, receiver_address;
  ASSERT_FALSE(local_address(sender_fd, sender_address));
  ASSERT_FALSE(local_address(receiver_fd, receiver_address));
  auto sender = associate(*proactor, sender_fd, 1, 0);
  auto receiver = associate(*proactor, receiver_fd, 2, 1);

  char space[100];
  Operation receive;
  set_buffer(receive, space, sizeof space);
  proactor->receive_from(*receiver, receive);

  // 300 bytes gathered from three buffers make one datagram.
  std::string parts[3] = {std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c')};
  Operation send;
  for (int i = 0; i < 3; ++i) send.buffers[i] = {parts[i].data(), parts[i].size()};
  send.buffer_count = 3;
  send.address = receiver_address;
  proactor->send_to(*sender, send);
  Completion c;
  ASSERT_TRUE(proactor->wait(0, c, -1));
  EXPECT_EQ(c.error, 0);
  EXPECT_EQ(c.value, 300u);

  ASSERT_TRUE(proactor->wait(1, c, -1));
  EXPECT_EQ(c.op, &receive);
  // EMSGSIZE comes together with usable data: the value is the 100 bytes that were kept, all from
  // the first part, and the address still names the sender.
  EXPECT_EQ(c.error, EMSGSIZE);
  EXPECT_TRUE(receive.truncated);
  EXPECT_EQ(c.value, 100u);
  EXPECT_EQ(std::string(space, 100), parts[0]);
  EXPECT_EQ(receive.address, sender_address);

  // A datagram that fits is whole, and nothing of the long one is left over.
  proactor->receive_from(*receiver, receive);
  // Both operations are used again, which is allowed because their earlier completions are out.
  // truncated must go back to false, and the 50 bytes come from the start of the first part.
  send.buffer_count = 1;
  send.buffers[0].iov_len = 50;
  proactor->send_to(*sender, send);
  ASSERT_TRUE(proactor->wait(0, c, -1));
  ASSERT_TRUE(proactor->wait(1, c, -1));
  EXPECT_EQ(c.error, 0);
  EXPECT_FALSE(receive.truncated);
  EXPECT_EQ(c.value, 50u);
  proactor->close(*sender);
  proactor->close(*receiver);
}

TEST(Proactor, PostedTaskArrivesWithKeyAndValueAndExitEndsOneWorker) {
  auto proactor = make_proactor(2);
  CompletionLog log;
  // Each lane has its own thread that ends at an exit completion, so the test can end and join one
  // while the other keeps running.
  std::thread workers[2];
  for (unsigned lane = 0; lane < 2; ++lane) {
    workers[lane] = std::thread([&, lane] {
      Completion c;
      while (proactor->wait(lane, c, -1) && c.kind != Completion::Kind::exit) log.add(c, lane);
    });
  }
  Operation task;
  // The arguments are lane, operation, key and value. No handle is involved: key and value come
  // back just as they were posted.
  proactor->post(1, task, 7, 9);
  auto entries = log.wait_for(1);
  EXPECT_EQ(entries[0].completion.kind, Completion::Kind::task);
  EXPECT_EQ(entries[0].completion.op, &task);
  EXPECT_EQ(entries[0].completion.key, 7u);
  EXPECT_EQ(entries[0].completion.value, 9u);
  EXPECT_EQ(entries[0].lane, 1u);

  proactor->post_exit(0);
  workers[0].join();  // lane 0's worker ended...
  // The task can be posted a second time because its first completion is already in the log.
  proactor->post(1, task, 8, 10);
  entries = log.wait_for(2);  // ...lane 1's still serves
  EXPECT_EQ(entries[1].completion.key, 8u);
  EXPECT_EQ(entries[1].lane, 1u);
  proactor->post_exit(1);
  workers[1].join();
  EXPECT_EQ(proactor->pending(), 0);
}

// Failures found while issuing come back through wait(), on the handle's
// lane, never from inside the call.
TEST(Proactor, IssueTimeFailuresAreCompletions) {
  // Both handles use lane 1, and each case waits for its completion before the next begins, so the
  // two failures cannot be confused.
  auto proactor = make_proactor(2);
  auto fds = tcp_pair();
  auto open = associate(*proactor, fds.client, 1, 1);
  auto closed = associate(*proactor, fds.server, 2, 1);
  proactor->close(*closed);
  proactor->close(*closed);  // twice does nothing

  char byte = 0;
  struct Case {
    const char* name;
    IoHandle* handle;
    uint32_t buffers;
    int expect_error;
  };
  const Case cases[] = {
      {"receive on a closed handle", closed.get(), 1, EBADF},
      {"more buffers than a call takes", open.get(), kMaxIoBuffers + 1, EINVAL},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Operation receive;
    // Fills the slots the operation has; buffer_count then claims one more than the limit of 20.
    // That count must be refused with EINVAL before the buffers are used.
    for (auto& buffer : receive.buffers) {
      buffer = {&byte, 1};
    }
    receive.buffer_count = test.buffers;
    proactor->receive(*test.handle, receive, Fill::any);
    Completion c;
    ASSERT_TRUE(proactor->wait(1, c, -1));
    EXPECT_EQ(c.op, &receive);
    EXPECT_EQ(c.error, test.expect_error);
    EXPECT_EQ(proactor->pending(), 0);
  }
  // The callback would return an empty Error, so EBADF shows that it was not consulted for a
  // closed handle.
  EXPECT_EQ(Proactor::with_socket(*closed, [](int) { return Error{}; }).code, EBADF);
  proactor->close(*open);
}

// The local-socket transport: accept and connect on a path in a private
// directory, then a 32-byte header and its body read with Fill::all.
TEST(Proactor, LocalStreamSocketsConnectAcceptAndCarryFramedMessages) {
  // mkdtemp replaces the XXXXXX in place, so it needs writable memory. directory points into this
  // string, which must therefore stay alive and unchanged until the directory is removed.
  std::string directory_text = (std::filesystem::temp_directory_path() / "proactor-test-XXXXXX").string();
  char* directory = directory_text.data();
  ASSERT_TRUE(mkdtemp(directory));
  auto path = SocketAddress::local(std::string(directory) + "/pipe");
  ASSERT_TRUE(path);

  auto proactor = make_proactor(2);
  Error error;
  int listen_fd = open_socket(AF_UNIX, SOCK_STREAM, error);
  ASSERT_FALSE(bind_socket(listen_fd, *path));
  ASSERT_FALSE(listen_socket(listen_fd, 8));
  auto listener = associate(*proactor, listen_fd, 1, 0);
  auto client = associate(*proactor, open_socket(AF_UNIX, SOCK_STREAM, error), 2, 1);

  Operation accept, connect;
  proactor->accept(*listener, accept);
  connect.address = *path;
  proactor->connect(*client, connect);
  Completion c;
  // The accept reports on lane 0 and the connect on lane 1, so the two waits can be made in a
  // fixed order whichever finishes first.
  ASSERT_TRUE(proactor->wait(0, c, -1));
  ASSERT_EQ(c.error, 0);
  ASSERT_TRUE(proactor->wait(1, c, -1));
  ASSERT_EQ(c.error, 0);
  uint32_t uid = 0;
  ASSERT_FALSE(peer_uid(accept.accepted, uid));
  // Both ends live in this process, so the peer's user must be our own.
  EXPECT_EQ(uid, getuid());
  // The accepted socket joins the listener's lane. The only accept has been reported, so what
  // arrives on lane 0 from here on belongs to this handle.
  auto server = associate(*proactor, accept.accepted, 3, 0);

  // The rest of the header array is filled with zeros, so the text can be compared as a C string
  // after all 32 bytes have travelled.
  char header[32] = "header", body[1000];
  std::string text(1000, 'b');
  Operation send;
  send.buffers[0] = {header, sizeof header};
  send.buffers[1] = {text.data(), text.size()};
  send.buffer_count = 2;
  proactor->send(*client, send);
  Operation receive;
  char header_in[32];
  set_buffer(receive, header_in, sizeof header_in);
  // The buffer holds exactly the header, so Fill::all stops after 32 bytes and leaves the body in
  // the socket for the next receive.
  proactor->receive(*server, receive, Fill::all);
  ASSERT_TRUE(proactor->wait(0, c, -1));
  EXPECT_EQ(c.value, 32u);
  EXPECT_STREQ(header_in, "header");
  set_buffer(receive, body, sizeof body);
  proactor->receive(*server, receive, Fill::all);
  ASSERT_TRUE(proactor->wait(0, c, -1));
  EXPECT_EQ(std::string(body, c.value), text);
  // The send's completion has its own lane and could wait there while lane 0 was read. Its value
  // covers both buffers: 32 + 1000 = 1032.
  ASSERT_TRUE(proactor->wait(1, c, -1));
  EXPECT_EQ(c.value, 1032u);

  for (auto* handle : {&listener, &client, &server}) proactor->close(**handle);
  EXPECT_FALSE(Proactor::is_open(*server));
  ::unlink(path->to_string().c_str());
  ::rmdir(directory);
}

TEST(Proactor, DescriptorZeroIsASocketLikeAnyOther) {
  // Keeps the real standard input on another descriptor, so that it can be put back once the
  // proactor has closed descriptor 0.
  int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);
  auto fds = tcp_pair();
  ASSERT_EQ(::dup2(fds.server, 0), 0);
  // Leaves descriptor 0 as the only one for the server end, so closing the handle later really
  // closes the connection.
  close_socket(fds.server);

  auto proactor = make_proactor(1);
  // Descriptor, key and lane are all 0 here, so none of them may be taken to mean that nothing was
  // given.
  auto handle = associate(*proactor, 0, 0, 0);
  char space[5];
  Operation receive;
  set_buffer(receive, space, sizeof space);
  proactor->receive(*handle, receive, Fill::all);
  write_all(fds.client, "hello", 5);
  Completion c;
  ASSERT_TRUE(proactor->wait(0, c, -1));
  EXPECT_EQ(c.error, 0);
  EXPECT_EQ(std::string(space, 5), "hello");
  proactor->close(*handle);  // closes descriptor 0

  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  close_socket(fds.client);
}

}  // namespace
}  // namespace plat
