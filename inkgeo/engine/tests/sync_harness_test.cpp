// Live synchronisation between participant processes (inkgeo_participant,
// one engine each) through a hub in this process that carries their
// packets as the conference transport does: a packet for user 0 goes to
// every other participant, any other to that user. The hub loses, holds
// back and reorders packets by seeded knobs, and captures everything the
// sharer sends to all, as a recording holds it; the capture is then played
// through a player-mode engine here.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "inkgeo/engine/mouse_action_listen.h"
#include "inkgeo/shapes/tests/test_shape.h"
#include "inkgeo/testing/board_digest.h"
#include "inkgeo/testing/fake_avcore.h"
#include "inkgeo/testing/harness_wire.h"
#include "platform/local_socket.h"
#include "platform/spawn.h"
#include "platform/tests/runtime_dir_fixture.h"

namespace {

using inkgeo::testing::FakeAvCore;
using inkgeo::testing::Frame;
using inkgeo::testing::FrameKind;

using inkgeo::testing::shape_fixture::kBoard;
using inkgeo::testing::shape_fixture::kSource;
using inkgeo::testing::shape_fixture::kSourceWindow;
// Generous: a loaded 2-core machine under a sanitizer.
constexpr int kConvergeSeconds = 120;

struct Knobs {
  int lossPerMille = 0;
  int holdPerMille = 0;  // held back, released later: delay and reorder
  size_t maxHeld = 8;
};

// One participant as the hub sees it: its socket, its process and a writer
// thread, so that a slow reader never blocks the hub's other routes.
class Peer {
 public:
  Peer(int fd, pid_t pid) : fd_(fd), pid_(pid) { writer_ = std::thread(&Peer::WriteLoop, this); }
  ~Peer() { Finish(); }
  // Stops writing, closes the socket and waits for the process: its exit
  // status (a sanitizer's report in the participant shows here).
  int Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closing_) return status_;
      closing_ = true;
    }
    cv_.notify_all();
    writer_.join();
    ::close(fd_);
    if (pid_ > 0) ::waitpid(pid_, &status_, 0);
    return status_;
  }
  void Send(Frame f) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  int fd() const { return fd_; }
  int32_t user = 0;

 private:
  void WriteLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Frame f = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      inkgeo::testing::WriteFrame(fd_, f);
      lock.lock();
    }
  }

  int fd_;
  pid_t pid_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Frame> queue_;  // guarded by mutex_
  bool closing_ = false;     // guarded by mutex_
  int status_ = -1;          // the writer is joined when it is set
  std::thread writer_;
};

class Hub {
 public:
  Hub(int32_t sharer, const std::vector<int32_t>& users) : sharer_(sharer) {
    plat::Error error;
    name_ = "inkgeo-hub-" + std::to_string(::getpid());
    listener_ = plat::listen_local(name_, error);
    EXPECT_GE(listener_, 0);
    const std::string program = std::string(PARTICIPANT_DIR) + "/inkgeo_participant";
    for (int32_t user : users) {
      pid_t pid = plat::spawn_program(program, {name_, std::to_string(user), std::to_string(sharer)}, "", error);
      EXPECT_GT(pid, 0);
      int fd = plat::accept_local(listener_, error);  // also checks the peer is our user
      EXPECT_GE(fd, 0);
      Frame hello;
      EXPECT_TRUE(inkgeo::testing::ReadFrame(fd, &hello));
      EXPECT_EQ(hello.kind, FrameKind::kHello);
      auto peer = std::make_unique<Peer>(fd, pid);
      peer->user = hello.user;
      peers_[hello.user] = std::move(peer);
    }
    for (auto& [user, peer] : peers_) readers_.emplace_back(&Hub::ReadLoop, this, peer.get());
  }

  ~Hub() { Shutdown(); }

  // Ends every participant; true when each exited with status 0.
  bool Shutdown() {
    if (readers_.empty()) return true;
    for (auto& [user, peer] : peers_) peer->Send(inkgeo::testing::TextFrame(FrameKind::kControl, 0, "quit"));
    for (std::thread& t : readers_) t.join();
    readers_.clear();
    bool clean = true;
    for (auto& [user, peer] : peers_) clean = peer->Finish() == 0 && clean;
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    return clean;
  }

  void SetKnobs(const Knobs& k) {
    std::lock_guard<std::mutex> lock(mutex_);
    knobs_ = k;
  }
  // Zero knobs and every held packet delivered.
  void Calm() {
    std::lock_guard<std::mutex> lock(mutex_);
    knobs_ = Knobs{};
    for (auto& [user, held] : held_)
      for (Frame& f : held) peers_[user]->Send(std::move(f));
    held_.clear();
  }

  // Runs a command at `user` and returns its reply.
  std::string Ask(int32_t user, const std::string& command) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t want = ++asked_[user];
    peers_[user]->Send(inkgeo::testing::TextFrame(FrameKind::kControl, 0, command));
    // A participant that died answers nothing: its reader marks it gone.
    replyCv_.wait(lock, [&] { return answered_[user] >= want || gone_[user]; });
    return answered_[user] >= want ? replies_[user] : "gone";
  }

  std::vector<std::vector<uint8_t>> capture() {
    std::lock_guard<std::mutex> lock(mutex_);
    return capture_;
  }
  int retransWithItems() {
    std::lock_guard<std::mutex> lock(mutex_);
    return retransWithItems_;
  }
  int dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

 private:
  void ReadLoop(Peer* from) {
    Frame f;
    while (inkgeo::testing::ReadFrame(from->fd(), &f)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (f.kind == FrameKind::kReply) {
        replies_[from->user] = inkgeo::testing::FrameText(f);
        ++answered_[from->user];
        replyCv_.notify_all();
        continue;
      }
      if (f.kind != FrameKind::kPacket || f.payload.empty()) continue;
      const int32_t target = f.user;
      if (target == 0 && from->user == sharer_) capture_.push_back(f.payload);
      if (f.payload[0] == GEO_CMD_RETRANS_REQUEST && f.payload.size() > 6) ++retransWithItems_;
      for (auto& [user, peer] : peers_) {
        if (user == from->user || (target != 0 && user != target)) continue;
        Route(user, Frame{FrameKind::kPacket, from->user, f.payload});
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    gone_[from->user] = true;
    replyCv_.notify_all();
  }

  // mutex_ held.
  void Route(int32_t to, Frame f) {
    std::uniform_int_distribution<int> permille(0, 999);
    if (permille(rng_) < knobs_.lossPerMille) {
      ++dropped_;
      return;
    }
    std::deque<Frame>& held = held_[to];
    if (held.size() < knobs_.maxHeld && permille(rng_) < knobs_.holdPerMille) {
      held.push_back(std::move(f));
      return;
    }
    peers_[to]->Send(std::move(f));
    // A held packet goes out after newer ones: late and out of order.
    if (!held.empty() && permille(rng_) < 500) {
      peers_[to]->Send(std::move(held.front()));
      held.pop_front();
    }
  }

  int32_t sharer_;
  std::string name_;
  int listener_ = -1;
  std::map<int32_t, std::unique_ptr<Peer>> peers_;  // fixed after construction
  std::vector<std::thread> readers_;

  std::mutex mutex_;
  std::condition_variable replyCv_;
  Knobs knobs_;                                   // guarded by mutex_
  std::mt19937 rng_{20261213};                    // guarded by mutex_
  std::map<int32_t, std::deque<Frame>> held_;     // guarded by mutex_
  std::vector<std::vector<uint8_t>> capture_;     // guarded by mutex_
  std::map<int32_t, uint64_t> asked_, answered_;  // guarded by mutex_
  std::map<int32_t, std::string> replies_;        // guarded by mutex_
  std::map<int32_t, bool> gone_;                  // guarded by mutex_
  int retransWithItems_ = 0;                      // guarded by mutex_
  int dropped_ = 0;                               // guarded by mutex_
};

struct Report {
  int manageId = -1;
  int whole = 0;
  int packet = 0;
  std::string board;
};

Report Parse(const std::string& reply) {
  Report r;
  std::istringstream in(reply);
  std::string word;
  in >> word >> r.manageId >> word >> r.whole >> word >> r.packet >> word;
  std::getline(in, r.board);
  if (!r.board.empty() && r.board[0] == ' ') r.board.erase(0, 1);
  return r;
}

// Asks every participant for its board until all equal the sharer's and
// hold `expected` shapes; false when the deadline passes first.
bool WaitConverged(Hub& hub, int32_t sharer, const std::vector<int32_t>& users, size_t expected, std::string* board) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConvergeSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const Report ref = Parse(hub.Ask(sharer, "board"));
    bool same = static_cast<size_t>(std::count(ref.board.begin(), ref.board.end(), ';')) == expected;
    for (int32_t u : users) same = same && Parse(hub.Ask(u, "board")).board == ref.board;
    if (same) {
      *board = ref.board;
      return true;
    }
    // Whole data goes out every 100 ms: the next round looks again after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string Boards(Hub& hub, const std::vector<int32_t>& users) {
  std::string out;
  for (int32_t u : users) out += std::to_string(u) + ": " + hub.Ask(u, "board") + "\n";
  return out;
}

// The hub's socket lives in a runtime folder of the test's own (the
// participants it starts inherit it), not in the user's, where it stayed
// after every run.
class SyncHarness : public plat_test::RuntimeDirTest {
 protected:
  SyncHarness() : RuntimeDirTest("inkgeo-sync-harness") {}
};

TEST_F(SyncHarness, ParticipantsConvergeThroughLossAndTheCaptureReplaysToTheSameBoard) {
  const int32_t sharer = 10;
  const std::vector<int32_t> others = {11, 12, 13};
  std::vector<int32_t> all = others;
  all.insert(all.begin(), sharer);
  Hub hub(sharer, all);
  for (int32_t u : all) ASSERT_EQ(hub.Ask(u, "stream"), "ok");
  ASSERT_EQ(hub.Ask(sharer, "join 10 11 12 13"), "ok");
  // 13 joins later: it finds the board drawn and must ask for full data.
  for (int32_t u : {11, 12}) ASSERT_EQ(hub.Ask(u, "join " + std::to_string(u)), "ok");

  // Manage ids: the sharer's own first, then one per speaker, all distinct.
  std::map<int32_t, int> ids;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kConvergeSeconds);
  for (int32_t u : {10, 11, 12}) {
    Report r;
    while ((r = Parse(hub.Ask(u, "board"))).manageId < 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ids[u] = r.manageId;
  }
  EXPECT_EQ(ids[10], 0);
  EXPECT_NE(ids[11], ids[12]);
  EXPECT_GT(ids[11], 0);
  EXPECT_GT(ids[12], 0);

  // Each round draws under loss and delay, then lets the board settle, as
  // the whole data of a real session repairs loss long before 32,768 more
  // packets go by; before each round every participant's packet ids jump
  // by 17,000, so over the rounds they pass 0x7fff and then wrap.
  size_t drawn = 0;
  std::string board;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (int32_t u : {10, 11, 12}) {
      ASSERT_EQ(hub.Ask(u, "skip 17000"), "ok");
      ASSERT_EQ(hub.Ask(u, "forget"), "ok");
    }
    hub.SetKnobs({100, 100, 8});  // a tenth lost, a tenth late
    for (int32_t u : {10, 11, 12}) {
      const int x = 100 * u + 30 * round;
      ASSERT_EQ(hub.Ask(u, "flag " + std::to_string(x) + " 200"), "ok");
      ASSERT_EQ(hub.Ask(u, "curve " + std::to_string(x) + " 400 " + std::to_string(x + 20) + " 430 " +
                               std::to_string(x + 35) + " 470"),
                "ok");
      drawn += 2;
      if (round == 1) {
        // Every other kind once: lines, the rectangle family, a flag of
        // another type, a text box, and a laser pointer (gone at its up).
        for (int kind : {GEO_TYPE_ARROW_LINE, GEO_TYPE_LINE, GEO_TYPE_RECT, GEO_TYPE_ELLIPSE, GEO_TYPE_FILLED_RECT,
                         GEO_TYPE_MOSAIC_RECT, GEO_TYPE_TRIANGLE, GEO_TYPE_DASH_RECT}) {
          const int y = 500 + 40 * (kind % 10);
          ASSERT_EQ(hub.Ask(u, "drag " + std::to_string(kind) + " " + std::to_string(x) + " " + std::to_string(y) +
                                   " " + std::to_string(x + 25) + " " + std::to_string(y + 30)),
                    "ok");
          ++drawn;
        }
        ASSERT_EQ(hub.Ask(u, "flag " + std::to_string(x) + " 1000 16"), "ok");
        ASSERT_EQ(hub.Ask(u, "text " + std::to_string(x) + " 1100 note" + std::to_string(u)), "ok");
        drawn += 2;
        ASSERT_EQ(hub.Ask(u, "drag 22 " + std::to_string(x) + " 1200 " + std::to_string(x + 30) + " 1230"), "ok");
      }
    }
    if (round == 2) {
      // 12 deletes its own shapes; 11 undoes its last drawing.
      ASSERT_EQ(hub.Ask(12, "deleteown"), "ok");
      drawn -= 16;  // three flags and curves, and round 1's ten other kinds
      ASSERT_EQ(hub.Ask(11, "undo"), "ok");
      drawn -= 1;
      // 12 leaves and comes back: the same manage id, numbering continued.
      ASSERT_EQ(hub.Ask(sharer, "leave 12"), "ok");
      ASSERT_EQ(hub.Ask(12, "leave 12"), "ok");
      ASSERT_EQ(hub.Ask(sharer, "join 12"), "ok");
      ASSERT_EQ(hub.Ask(12, "join 12"), "ok");
      ASSERT_EQ(hub.Ask(12, "flag 1900 900"), "ok");
      ++drawn;
    }
    if (round == 3) {
      ASSERT_EQ(hub.Ask(13, "join 13"), "ok");
    }
    hub.Calm();
    ASSERT_TRUE(WaitConverged(hub, sharer, others, drawn, &board)) << Boards(hub, all);
    for (int32_t u : {10, 11, 12}) {
      const int packet = Parse(hub.Ask(u, "board")).packet;
      if (round == 2) {
        EXPECT_GT(packet, 0x8000) << u;
      }
      if (round == 3) {
        EXPECT_LT(packet, 0x8000) << u;  // wrapped
      }
    }
  }
  EXPECT_EQ(Parse(hub.Ask(12, "board")).manageId, ids[12]);
  EXPECT_GT(Parse(hub.Ask(13, "board")).manageId, 0);
  EXPECT_GT(hub.dropped(), 0);
  EXPECT_GT(hub.retransWithItems(), 0);

  // The recording: what the sharer sent to all, played by the player.
  FakeAvCore& av = FakeAvCore::Instance();
  av.Reset();
  av.AddStream(kBoard, 1);
  av.AddSource(kBoard, kSource, kSourceWindow);
  MouseActionListen player;
  AvCoreInitParam p{};
  p.reportFunCallBack = [](int, const char*) {};
  ASSERT_EQ(player.Init(&p, nullptr, 1, GeoEngineMode::kPlayer), 0);
  GEO_StreamInfo info{0, 2, kBoard};
  ASSERT_EQ(player.OnAddStreamInfo(&info, 1), 0);
  player.OnSetGraphicManagerActor(1);
  for (const std::vector<uint8_t>& packet : hub.capture())
    ASSERT_EQ(player.PushRecvCmdData(packet.data(), static_cast<int32_t>(packet.size())), 0);
  ASSERT_TRUE(player.WaitUntilDrawn(kConvergeSeconds * 1000));
  EXPECT_EQ(inkgeo::testing::BoardDigest(player.manager()), board);
  player.UnInit();
  EXPECT_TRUE(hub.Shutdown());
}

}  // namespace
