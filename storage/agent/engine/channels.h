// The channel layer of the storage agent.
//
// ChannelManager (one per agent): the table of channels (one per storage
// service, by ChannelKey), the table of connections (connection -> its
// channel), the doing-task table of sent, unanswered requests keyed by
// (cmd_id, passwd), and a loop every 2000 ms that fails doing tasks past
// their time-out with 110 and destroys dead channels.
//
// Channel: for one service, three tables of connection groups (read
// requests, write requests, the rest), each keyed by service address (a
// handshake adds the service's further addresses), a waiting queue of tasks
// that found no connection yet, and two loops every 1000 ms: the manager
// loop (connect pass, keep-alive in every third pass, handshake until
// answered, dispatch of waiting tasks) and the time-out loop for the
// waiting queue (110 when a task was sent before, else 107).
//
// ConGroup: the connections of one channel to one address for one kind of
// request; it keeps the key's connection count, reconnects at most once per
// 2000 ms, and is removed after 10 passes in a row without a connection.
// A request goes to the group's first connection with nothing in flight
// (the manager counts the doing tasks of each connection), else to the next
// in turn: few requests at a time keep to one warm connection (its socket
// buffers, its service thread, its worker), many spread over all.
//
// Locks, in this order: the manager's channels lock, a channel's groups
// lock, a group's lock. The doing lock and a channel's waiting lock are
// taken alone. No lock is held while a completion runs or while connecting.
// Every public call may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "base/gmhelper/gm_interval.h"
#include "storage/agent/engine/agent_task.h"
#include "storage/agent/engine/channel_host.h"
#include "storage/agent/engine/loop_thread.h"

inline constexpr GMInterval kChannelManagerPeriod{"block_agent.channel_manager", 2000};
inline constexpr GMInterval kChannelPeriod{"block_agent.channel", 1000};
inline constexpr GMInterval kReconnectSpacing{"block_agent.reconnect", 2000};
// A group is removed after this many connect passes in a row without any
// connection.
inline constexpr int kGroupFailedPasses = 10;
// Handshake requests wait this long for their answer.
inline constexpr uint32_t kHandshakeTimeout = 20000;

class ChannelManager;

class ConGroup {
 public:
  ConGroup(ChannelHost& host, const ChannelKey& address) : host_(host), address_(address) {}
  // The first connection with no doing task, else the next in turn; empty
  // when the group has none.
  ConnHandle get_connection(ChannelManager& manager);
  size_t size();
  void add_connection(const ConnHandle& connection);
  void remove_connection(const ConnHandle& connection);
  std::vector<ConnHandle> connections();
  // Closes every connection through the mixer and empties the list.
  void close_all();
  // Sends a keep-alive (code 42, cmd_id 0) on every connection.
  void keep_connect();

  const ChannelKey& address() const { return address_; }
  int failed_passes = 0;         // the owning channel's manager thread only
  uint32_t last_connect_tick = 0;
  bool have_tried = false;
  std::atomic<bool> visited{false};

 private:
  ChannelHost& host_;
  const ChannelKey address_;
  std::shared_mutex lock_;
  std::vector<ConnHandle> connections_;  // guarded by lock_
  std::atomic<uint32_t> round_robin_{0};
};

class Channel {
 public:
  // Adds the groups of the key's own address and starts both loops.
  Channel(ChannelManager& manager, ChannelHost& host, const ChannelKey& key, uint32_t waiting_threshold);
  // Stop the manager loop first (stop_manager). Fails waiting tasks with 107
  // and closes every group.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // 0 with a connection, or 0 with none (queue the task), or 107.
  uint32_t get_cnn(ConnHandle& out, AgentTask* task);
  void add_con_address(const ChannelKey& address);
  void add_waitting_task(AgentTask* task);
  bool pop_waiting_task(AgentTask*& out);
  void remove_connection(const ConnHandle& connection);
  void stop_manager() { manager_loop_.stop(); }

  const ChannelKey& key() const { return key_; }
  std::atomic<bool> shaken{false};
  std::atomic<bool> dead{false};
  // Group counts of the three tables (tests and logs).
  void group_counts(size_t& read, size_t& write, size_t& other);
  size_t waiting_count();

 private:
  using GroupTable = std::map<ChannelKey, ConGroup*>;
  GroupTable& table_for(uint32_t cmd_type);
  uint32_t get_cnn_internal(ConnHandle& out, AgentTask* task, GroupTable& table);
  void add_group(GroupTable& table, const ChannelKey& address);
  void manager_proc();
  void check_timeout_proc();
  void check_connect();
  bool check_connect_internal(GroupTable& table, std::set<ChannelKey>& failed);
  void close_group(ConGroup* group);

  ChannelManager& manager_;
  ChannelHost& host_;
  const ChannelKey key_;
  const uint32_t threshold_;
  char name_[64];

  std::mutex waiting_lock_;
  std::deque<AgentTask*> waiting_;  // guarded by waiting_lock_

  std::shared_mutex groups_lock_;
  std::map<ConnHandle, ConGroup*> connections_;  // guarded by groups_lock_
  GroupTable read_, write_, other_;               // guarded by groups_lock_

  std::atomic<uint32_t> round_robin_{0};
  uint32_t passes_ = 0;  // manager thread only
  std::atomic<bool> tried_{false};

  LoopThread manager_loop_;
  LoopThread timeout_loop_;
};

class ChannelManager {
 public:
  explicit ChannelManager(ChannelHost& host) : host_(host) {}
  ~ChannelManager() { stop(); }

  // Starts the 2000 ms loop; true when running. `waiting_threshold` is the
  // waiting-queue length that is logged as too long.
  bool start(uint32_t waiting_threshold);
  // Destroys every channel (waiting tasks fail with 107), then fails every
  // doing task with 125.
  void stop();
  bool running() const { return running_.load(std::memory_order_acquire); }

  uint32_t init_channel(const ChannelKey& key);
  uint32_t get_cnn(AgentTask* task, ConnHandle& out);
  uint32_t add_waitting_task(AgentTask* task);
  // The task must have `sent_on` set: it counts as in flight there until
  // it leaves the table.
  void add_doing_task(AgentTask* task);
  bool take_doing_task(uint64_t key, AgentTask*& out);
  // The index in `connections` of the first one with no doing task, or -1.
  int first_idle(const std::vector<ConnHandle>& connections);
  void stamp_doing_task(uint64_t key, uint64_t stamp);
  bool next_waiting_task(const ConnHandle& connection, AgentTask*& out);
  void remove_connection(const ConnHandle& connection);
  void set_shaken(const ChannelKey& key);
  bool add_con_address(const ChannelKey& channel, const ChannelKey& address);
  void register_connection(const ConnHandle& connection, Channel* channel);

  // For tests and logs.
  size_t channel_count();
  size_t doing_count();
  // Runs `f` on the channel of `key` under the shared channels lock; false
  // when there is none.
  template <class F>
  bool with_channel(const ChannelKey& key, F&& f) {
    std::shared_lock<std::shared_mutex> hold(channels_lock_);
    auto it = channels_.find(key);
    if (it == channels_.end()) return false;
    f(*it->second);
    return true;
  }

 private:
  void manager_proc();

  ChannelHost& host_;
  uint32_t threshold_ = 2000;
  std::atomic<bool> running_{false};
  std::shared_mutex channels_lock_;
  std::map<ChannelKey, Channel*> channels_;          // owned; guarded by channels_lock_
  std::map<ConnHandle, Channel*> connection_table_;  // guarded by channels_lock_
  std::shared_mutex doing_lock_;
  std::unordered_map<uint64_t, AgentTask*> doing_;  // guarded by doing_lock_
  // Doing tasks per connection (by busy_key), entries above 0 only.
  std::unordered_map<uint64_t, uint32_t> busy_;  // guarded by doing_lock_
  static uint64_t busy_key(const ConnHandle& c) { return (uint64_t{c.kind} << 56) ^ c.id; }
  // Takes `task` off its connection's count; doing_lock_ held.
  void leave_busy(const AgentTask& task);
  LoopThread loop_;
};
