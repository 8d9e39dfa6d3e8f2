/*
 * Carries a request from its channel key to a connection. ChannelManager finds or creates the
 * channel, and the channel picks a group by command type and address, and the group picks a
 * connection. A request that finds no connection before the first full connect pass waits in the
 * channel's queue, which the channel's manager loop empties after each pass. Sent requests sit in
 * the doing table until an answer, a time-out or a stop takes them out. Whoever removes a task
 * from a queue or table owns it, and tasks are failed only after the lock is released.
 */
#include "storage/agent/engine/channels.h"

#include <cstring>

#include "corekit/mempool/xmem_pool.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "storage/wire/agent_log.h"
#include "storage/wire/cmd_codes.h"
#include "storage/wire/msg_admin.h"
#include "storage/agent/transport/cnn_mixer.h"

namespace {

// Unsigned subtraction stays right when the tick counter wraps: from tick 0xFFFFFFF0 to tick 0x10
// gives 0x20, 32 ms.
uint32_t elapsed_since(uint32_t tick) { return plat::tick_count() - tick; }

}  // namespace

// ---- ConGroup ----

ConnHandle ConGroup::get_connection(ChannelManager& manager) {
  // Works on a copy, so the group's lock is free again before first_idle takes the doing lock.
  // Callers hold the channel's groups lock here, so code that holds the doing lock must not ask
  // for a groups lock.
  std::vector<ConnHandle> all = connections();
  if (all.empty()) return ConnHandle();
  // Two callers may take one idle connection at once: the second request
  // then waits behind the first on it, which costs time, not correctness.
  const int idle = manager.first_idle(all);
  if (idle >= 0) return all[static_cast<size_t>(idle)];
  // The counter moves only when all connections are busy. With 3 connections and a counter of 7
  // the pick is index 1.
  return all[round_robin_.fetch_add(1, std::memory_order_relaxed) % all.size()];
}

size_t ConGroup::size() {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return connections_.size();
}

void ConGroup::add_connection(const ConnHandle& connection) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  connections_.push_back(connection);
}

void ConGroup::remove_connection(const ConnHandle& connection) {
  std::unique_lock<std::shared_mutex> hold(lock_);
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (*it == connection) {
      connections_.erase(it);
      return;
    }
  }
}

std::vector<ConnHandle> ConGroup::connections() {
  std::shared_lock<std::shared_mutex> hold(lock_);
  return connections_;
}

void ConGroup::close_all() {
  std::vector<ConnHandle> all;
  {
    std::unique_lock<std::shared_mutex> hold(lock_);
    // Emptying the list first means no caller can pick a connection that is about to be closed,
    // and the mixer is called without the group's lock.
    all.swap(connections_);
  }
  for (const ConnHandle& c : all) host_.mixer().close(c);
}

void ConGroup::keep_connect() {
  for (const ConnHandle& c : connections()) {
    char* buffer = XMemPool::alloc(512, "agent,ConGroup::keep_connect->KeepConnetionAlive buf");
    // A failed allocation only costs this connection one keep-alive; the others still get theirs.
    if (buffer == nullptr) continue;
    KeepConnetionAlive alive;
    alive.instance_id = agent_instance_id();
    alive.created_time = alive.sent_time = plat::tick_count();
    XS_Buffer writer(buffer, 512);
    alive.serialize(writer);
    GMBUF one{writer.written(), buffer};
    host_.mixer().send(c, &one, 1, 0, 0);
  }
}

// ---- Channel ----

Channel::Channel(ChannelManager& manager, ChannelHost& host, const ChannelKey& key, uint32_t waiting_threshold)
    : manager_(manager), host_(host), key_(key), threshold_(waiting_threshold) {
  key_.text(name_);
  // The groups must exist before the loops start, because manager_proc marks a channel with an
  // empty table as dead.
  add_con_address(key_);
  manager_loop_.start([this] { manager_proc(); });
  timeout_loop_.start([this] { check_timeout_proc(); });
}

Channel::~Channel() {
  // Both loops end before anything is taken apart: they use the waiting queue and the groups
  // without expecting them to vanish.
  timeout_loop_.stop();
  manager_loop_.stop();
  std::deque<AgentTask*> waiting;
  {
    std::lock_guard<std::mutex> hold(waiting_lock_);
    waiting.swap(waiting_);
  }
  // Channels go when the manager stops: what still waits was in flight.
  for (AgentTask* task : waiting) host_.fail_task(manager_.running() ? 107 : 125, task);
  std::vector<ConGroup*> groups;
  {
    std::unique_lock<std::shared_mutex> hold(groups_lock_);
    for (GroupTable* table : {&read_, &write_, &other_}) {
      for (auto& [address, group] : *table) groups.push_back(group);
      table->clear();
    }
    // Only the channel's own map is cleared. The manager's connection table must already have lost
    // its entries for this channel, which both places that delete a channel see to.
    connections_.clear();
  }
  for (ConGroup* group : groups) {
    group->close_all();
    delete group;
  }
}

Channel::GroupTable& Channel::table_for(uint32_t cmd_type) {
  return cmd_type == SA_READ_FILE_REQ ? read_ : cmd_type == SA_WRITE_FILE_REQ ? write_ : other_;
}

uint32_t Channel::get_cnn(ConnHandle& out, AgentTask* task) {
  return get_cnn_internal(out, task, table_for(task->request->cmd_type));
}

// Picks an address the task has not tried yet and then a connection in its group. A return of 0
// with an empty `out` means that the first connect pass is not complete and the task may be
// queued; 107 means there is nothing to wait for.
uint32_t Channel::get_cnn_internal(ConnHandle& out, AgentTask* task, GroupTable& table) {
  out = ConnHandle();
  // add_waitting_task reads this count to tell a first attempt from a repeated one.
  ++task->request->connect_attempts;
  std::shared_lock<std::shared_mutex> hold(groups_lock_);
  if (table.empty()) {
    agent_log(2, "Channel::get_cnn_internal", "there is not any connect group. channel:%p-%s. task:%s",
              static_cast<void*>(this), name_, task->request->describe());
    return 107;
  }
  // A task's first attempt spreads over the addresses in turn: with 2 groups and a counter of 5 it
  // starts at the second. A group no connect pass has visited yet is not recorded as tried, so it
  // stays available for later.
  if (task->tried.empty()) {
    auto it = table.begin();
    std::advance(it, round_robin_.fetch_add(1, std::memory_order_relaxed) % table.size());
    if (it->second->visited.load()) {
      out = it->second->get_connection(manager_);
      task->tried.insert(it->first);
    }
  }
  // Reached on a repeated attempt, or when the group picked above gave nothing. Just one further
  // address is taken per call, even if its group turns out to have no connection.
  if (out.empty()) {
    for (auto& [address, group] : table) {
      if (group->visited.load() && task->tried.count(address) == 0) {
        out = group->get_connection(manager_);
        task->tried.insert(address);
        break;
      }
    }
  }
  if (out.empty() && task->tried.size() >= table.size()) {
    task->all_tried = true;
    // With a single address there is no other to turn to, so a task that already tried it may use
    // it again. With two addresses, both tried, `out` stays empty.
    if (table.size() == 1) {
      out = table.begin()->second->get_connection(manager_);
      task->tried.insert(table.begin()->first);
    }
  }
  if (!out.empty()) {
    ++task->request->send_attempts;
    return 0;
  }
  if (tried_.load()) {
    agent_log(0, "Channel::get_cnn_internal", "该通道%p-%s已经尝试过连接，但仍然未建立任何连接。任务：%s",
              static_cast<void*>(this), name_, task->request->describe());
    return 107;
  }
  agent_log(2, "Channel::get_cnn_internal", "没有获取到连接，但是该通道%p-%s还没有尝试建立过连接。任务(%s)加入等待队列",
            static_cast<void*>(this), name_, task->request->describe());
  return 0;
}

void Channel::add_group(GroupTable& table, const ChannelKey& address) {
  // An address announced again keeps its present group, with its connections and failure count.
  if (table.count(address) == 0) table.emplace(address, new ConGroup(host_, address));
}

void Channel::add_con_address(const ChannelKey& address) {
  {
    std::unique_lock<std::shared_mutex> hold(groups_lock_);
    // Cleared under the same lock that manager_proc holds while it judges the tables and sets the
    // flag. Otherwise its verdict on the old tables could overwrite this revival.
    dead.store(false);
    add_group(read_, address);
    add_group(write_, address);
    add_group(other_, address);
  }
  manager_loop_.wake();
  agent_log(1, "Channel::add_con_address", "channel %p-%s add address %s", static_cast<void*>(this), name_,
            address.name().c_str());
}

void Channel::add_waitting_task(AgentTask* task) {
  task->enqueue_tick = plat::tick_count();
  ++task->request->times_queued;
  size_t length;
  {
    std::lock_guard<std::mutex> hold(waiting_lock_);
    // New tasks go to the back. A task on its second or later attempt goes to the front, since it
    // has already waited once and its time-out still runs from its creation.
    if (task->request->connect_attempts == 1) {
      waiting_.push_back(task);
    } else {
      waiting_.push_front(task);
    }
    length = waiting_.size();
  }
  // The threshold only triggers a log line; the task is queued whatever the length.
  if (length > threshold_) {
    char text[128];
    std::snprintf(text, sizeof text, "进程:%d 等待任务数%u，超过阈值:%u", static_cast<int>(plat::process_id()),
                  static_cast<unsigned>(length), threshold_);
    agent_log(3, "Channel::add_waitting_task", "%s", text);
  }
}

bool Channel::pop_waiting_task(AgentTask*& out) {
  std::lock_guard<std::mutex> hold(waiting_lock_);
  if (waiting_.empty()) return false;
  out = waiting_.front();
  waiting_.pop_front();
  // Adds up over several stays in the queue: 300 ms and later 200 ms give 500.
  out->request->queue_time += elapsed_since(out->enqueue_tick);
  return true;
}

size_t Channel::waiting_count() {
  std::lock_guard<std::mutex> hold(waiting_lock_);
  return waiting_.size();
}

void Channel::group_counts(size_t& read, size_t& write, size_t& other) {
  std::shared_lock<std::shared_mutex> hold(groups_lock_);
  read = read_.size();
  write = write_.size();
  other = other_.size();
}

void Channel::remove_connection(const ConnHandle& connection) {
  {
    std::unique_lock<std::shared_mutex> hold(groups_lock_);
    auto it = connections_.find(connection);
    if (it != connections_.end()) {
      // The group pointer is valid here because a group's entries leave this map under the
      // exclusive lock before the group is deleted.
      it->second->remove_connection(connection);
      connections_.erase(it);
    }
  }
  manager_loop_.wake();
}

void Channel::check_connect() {
  // Shared by the three passes, so an address that refuses the read group is not dialled again for
  // the write and other groups in the same pass.
  std::set<ChannelKey> failed;
  const bool r = check_connect_internal(read_, failed);
  const bool w = check_connect_internal(write_, failed);
  const bool o = check_connect_internal(other_, failed);
  // From now on get_cnn_internal answers 107 instead of letting a task wait. All three tables must
  // have had a group, since a task may need any of them.
  if (r && w && o) tried_.store(true);
  ++passes_;
}

bool Channel::check_connect_internal(GroupTable& table, std::set<ChannelKey>& failed) {
  GroupTable copy;
  {
    std::shared_lock<std::shared_mutex> hold(groups_lock_);
    // Connecting can block, so the pass runs on a copy without the groups lock. The copied
    // pointers stay valid because groups are deleted only on this thread, or in the destructor
    // after this loop has stopped.
    copy = table;
  }
  for (auto& [address, group] : copy) {
    if (failed.count(address) != 0) {
      agent_log(0, "Channel::check_connect_internal", "刚刚连接失败的地址%s,不真的进行连接", address.name().c_str());
    } else if (!group->have_tried || elapsed_since(group->last_connect_tick) > kReconnectSpacing.ms()) {
      group->have_tried = true;
      // Tops the group up: with 4 wanted and 3 open, one is opened. The result is signed so that a
      // surplus gives a negative number and no loop turns.
      const int missing = static_cast<int>(key_.connection_number) - static_cast<int>(group->size());
      for (int i = 0; i < missing; ++i) {
        ConnHandle connection;
        if (!host_.mixer().connect(address, connection, 1000)) {
          failed.insert(address);
          agent_log(3, "Channel::check_connect_internal", "channel %p-%s fail to connect %s",
                    static_cast<void*>(this), name_, address.name().c_str());
          break;
        }
        char* buffer = host_.alloc_recv_buffer("ConGroup::check_connect,post recv buf");
        if (buffer == nullptr) {
          host_.mixer().close(connection);
          continue;
        }
        group->add_connection(connection);
        {
          std::unique_lock<std::shared_mutex> hold(groups_lock_);
          // This lock must be released before register_connection, which takes the manager's
          // channels lock; that one comes first in the lock order.
          connections_[connection] = group;
        }
        manager_.register_connection(connection, this);
        // The receive is posted last, so that the connection can already be traced to its group
        // and channel when its completion comes.
        host_.mixer().post_receive(connection, buffer, kRecvBufferSize);
      }
      group->last_connect_tick = plat::tick_count();
    }
    // Set even when connecting failed: the group now counts as an address that can be tried and
    // used up.
    group->visited.store(true);
    if (group->size() > 0) {
      group->failed_passes = 0;
      if (passes_ % 3 == 0) group->keep_connect();
    } else if (++group->failed_passes >= kGroupFailedPasses) {
      agent_log(2, "Channel::check_connect_internal",
                "channel %p-%s. cant establish any connection to %s, remove connection group",
                static_cast<void*>(this), name_, address.name().c_str());
      {
        std::unique_lock<std::shared_mutex> hold(groups_lock_);
        for (auto it = connections_.begin(); it != connections_.end();) {
          it = it->second == group ? connections_.erase(it) : std::next(it);
        }
        // Once the group is out of both maps no other thread can reach it, as they look groups up
        // and use them under the groups lock. Only then may it be deleted.
        table.erase(address);
      }
      close_group(group);
    }
  }
  return !copy.empty();
}

void Channel::close_group(ConGroup* group) {
  // Must run without the groups lock, because the manager takes its channels lock and then calls
  // back into this channel for the groups lock.
  for (const ConnHandle& c : group->connections()) manager_.remove_connection(c);
  group->close_all();
  delete group;
}

void Channel::manager_proc() {
  {
    std::shared_lock<std::shared_mutex> hold(groups_lock_);
    // A channel needs a group in each table to serve every kind of request. A dead one makes no
    // more passes and dispatches nothing until add_con_address revives it or the manager destroys
    // it.
    if (read_.empty() || write_.empty() || other_.empty() || dead.load()) {
      agent_log(3, "Channel::manager_proc", "channle:%s read%u write:%u other:%u is dead %d", name_,
                static_cast<unsigned>(read_.size()), static_cast<unsigned>(write_.size()),
                static_cast<unsigned>(other_.size()), dead.load() ? 1 : 0);
      dead.store(true);
      hold.unlock();
      manager_loop_.wait_period(kChannelPeriod.ms());
      return;
    }
  }
  check_connect();
  if (key_.protocol != kKeyPipe && !shaken.load()) host_.send_handshake(key_);
  AgentTask* task = nullptr;
  while (pop_waiting_task(task)) {
    if (elapsed_since(task->request->created_time) > task->timeout) {
      agent_log(2, "Channel::manager_proc", "channel %s.等待队列中的任务%s已经超时。任务已提交%dms", name_,
                task->request->describe(), static_cast<int>(elapsed_since(task->request->created_time)));
      host_.fail_task(110, task);
      continue;
    }
    ConnHandle connection;
    // A connect pass has just ended, so a task without a connection fails now, also when get_cnn
    // returned 0. Putting it back would make this loop pop it again at once.
    if (get_cnn(connection, task) == 0 && !connection.empty()) {
      host_.send_task(connection, task);
    } else {
      agent_log(2, "Channel::manager_proc", "channel %s.没有成功连接连接，通知任务%s失败", name_,
                task->request->describe());
      host_.fail_task(107, task);
    }
  }
  manager_loop_.wait_period(kChannelPeriod.ms());
}

// Runs on its own thread, so waiting tasks still expire while the manager loop is held up in a
// connect.
void Channel::check_timeout_proc() {
  std::vector<AgentTask*> expired;
  {
    std::lock_guard<std::mutex> hold(waiting_lock_);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (elapsed_since((*it)->request->created_time) > (*it)->timeout) {
        expired.push_back(*it);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (AgentTask* task : expired) {
    CmdHead& r = *task->request;
    agent_log(3, "Channel::check_timeout_proc",
              "channel %s cmd_id %d passwd %X cmd_name %s.已经在队列中等待%dms (排队%d) 排队%d次,尝试获取连接%d次，发送请求%d次 ",
              name_, static_cast<int>(r.cmd_id), r.passwd, cmd_name(r.cmd_type),
              static_cast<int>(elapsed_since(r.created_time)), static_cast<int>(r.queue_time), r.times_queued,
              r.connect_attempts, r.send_attempts);
    // A send attempt is counted when a connection is handed out. Code 110 therefore means the task
    // had one before, and 107 that it was still waiting for its first.
    host_.fail_task(r.send_attempts != 0 ? 110 : 107, task);
  }
  timeout_loop_.wait_period(kChannelPeriod.ms());
}

// ---- ChannelManager ----

bool ChannelManager::start(uint32_t waiting_threshold) {
  if (running()) return true;
  threshold_ = waiting_threshold;
  // The release store also publishes `threshold_` to threads that see running() as true. A second
  // start returns early and keeps the old threshold.
  running_.store(true, std::memory_order_release);
  if (!loop_.start([this] { manager_proc(); })) running_.store(false, std::memory_order_release);
  return running();
}

void ChannelManager::stop() {
  if (!running_.exchange(false)) return;
  // The requests in flight are taken first: closing the channels below ends
  // their sends with errors, and those completions must find nothing to
  // fail, so that every request in flight ends with the one code of a stop.
  std::unordered_map<uint64_t, AgentTask*> doing;
  {
    std::unique_lock<std::shared_mutex> hold(doing_lock_);
    doing.swap(doing_);
    busy_.clear();
  }
  std::vector<Channel*> channels;
  {
    std::shared_lock<std::shared_mutex> hold(channels_lock_);
    for (auto& [key, channel] : channels_) channels.push_back(channel);
  }
  // Called without the channels lock, since a channel's manager loop may itself be waiting for
  // that lock in register_connection.
  for (Channel* c : channels) c->stop_manager();
  {
    std::unique_lock<std::shared_mutex> hold(channels_lock_);
    connection_table_.clear();
    channels_.clear();
  }
  for (Channel* c : channels) delete c;
  loop_.stop();
  {
    // Sent by a channel thread while the channels stopped.
    std::unique_lock<std::shared_mutex> hold(doing_lock_);
    doing.merge(doing_);
    doing_.clear();
    busy_.clear();
  }
  for (auto& [key, task] : doing) host_.fail_task(125, task);
}

uint32_t ChannelManager::init_channel(const ChannelKey& key) {
  if (!running()) return 125;
  {
    std::shared_lock<std::shared_mutex> hold(channels_lock_);
    auto it = channels_.find(key);
    if (it != channels_.end()) {
      // The shared lock keeps the manager loop from destroying the channel during the revival.
      // Clearing `shaken` makes the channel shake hands again.
      if (it->second->dead.load()) {
        agent_log(2, "ChannelManager::init_channel", "make channel alive:%p-%s", static_cast<void*>(it->second),
                  key.name().c_str());
        it->second->add_con_address(key);
        it->second->shaken.store(false);
      }
      return 0;
    }
  }
  std::unique_lock<std::shared_mutex> hold(channels_lock_);
  // Checked again under the exclusive lock: stop() clears the flag before it copies the channel
  // list, so a channel added here is either in that copy or not created at all.
  if (!running()) return 125;
  // Another thread may have created the channel between the two locks.
  if (channels_.count(key) == 0) channels_.emplace(key, new Channel(*this, host_, key, threshold_));
  return 0;
}

uint32_t ChannelManager::get_cnn(AgentTask* task, ConnHandle& out) {
  out = ConnHandle();
  if (!running()) return 125;
  if (const uint32_t error = init_channel(task->key)) return error;
  std::shared_lock<std::shared_mutex> hold(channels_lock_);
  auto it = channels_.find(task->key);
  // The manager loop can destroy the channel after init_channel has let go of the lock.
  if (it == channels_.end()) return 107;
  return it->second->get_cnn(out, task);
}

uint32_t ChannelManager::add_waitting_task(AgentTask* task) {
  if (!running()) return 125;
  std::shared_lock<std::shared_mutex> hold(channels_lock_);
  auto it = channels_.find(task->key);
  // On any result but 0 the task was not queued and still belongs to the caller.
  if (it == channels_.end()) return 107;
  it->second->add_waitting_task(task);
  return 0;
}

void ChannelManager::add_doing_task(AgentTask* task) {
  std::unique_lock<std::shared_mutex> hold(doing_lock_);
  doing_[task->doing_key()] = task;
  if (!task->sent_on.empty()) ++busy_[busy_key(task->sent_on)];
}

void ChannelManager::leave_busy(const AgentTask& task) {
  if (task.sent_on.empty()) return;
  auto it = busy_.find(busy_key(task.sent_on));
  if (it == busy_.end()) return;
  // Entries at 0 must go, because first_idle tests only whether one exists. Two tasks on a
  // connection count 2; the first answer leaves 1, still busy, and the second erases it.
  if (--it->second == 0) busy_.erase(it);
}

int ChannelManager::first_idle(const std::vector<ConnHandle>& connections) {
  std::shared_lock<std::shared_mutex> hold(doing_lock_);
  for (size_t i = 0; i < connections.size(); ++i) {
    if (busy_.count(busy_key(connections[i])) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Lookup and removal share one exclusive lock, so of an answer, a time-out and a stop that race
// for a task only one gets it.
bool ChannelManager::take_doing_task(uint64_t key, AgentTask*& out) {
  std::unique_lock<std::shared_mutex> hold(doing_lock_);
  auto it = doing_.find(key);
  if (it == doing_.end()) return false;
  out = it->second;
  leave_busy(*out);
  doing_.erase(it);
  return true;
}

void ChannelManager::stamp_doing_task(uint64_t key, uint64_t stamp) {
  std::shared_lock<std::shared_mutex> hold(doing_lock_);
  auto it = doing_.find(key);
  if (it == doing_.end()) return;
  // The low half goes to `ibsend` and the high half to `send_nt_queue`: 0x0000000500000007 gives 7
  // and 5. The lock keeps the task in the table while it is written; a task already taken is
  // ignored.
  it->second->request->ibsend = static_cast<uint32_t>(stamp);
  it->second->request->send_nt_queue = static_cast<uint32_t>(stamp >> 32);
}

bool ChannelManager::next_waiting_task(const ConnHandle& connection, AgentTask*& out) {
  std::shared_lock<std::shared_mutex> hold(channels_lock_);
  auto it = connection_table_.find(connection);
  if (it == connection_table_.end()) return false;
  return it->second->pop_waiting_task(out);
}

void ChannelManager::remove_connection(const ConnHandle& connection) {
  std::unique_lock<std::shared_mutex> hold(channels_lock_);
  auto it = connection_table_.find(connection);
  if (it == connection_table_.end()) return;
  // Calls into the channel with the channels lock held, which is the agreed order and keeps the
  // channel alive. A second call for the same connection finds no entry and does nothing.
  it->second->remove_connection(connection);
  connection_table_.erase(it);
}

void ChannelManager::register_connection(const ConnHandle& connection, Channel* channel) {
  std::unique_lock<std::shared_mutex> hold(channels_lock_);
  connection_table_[connection] = channel;
}

void ChannelManager::set_shaken(const ChannelKey& key) {
  if (!running()) return;
  std::shared_lock<std::shared_mutex> hold(channels_lock_);
  auto it = channels_.find(key);
  if (it != channels_.end()) it->second->shaken.store(true);
}

bool ChannelManager::add_con_address(const ChannelKey& channel, const ChannelKey& address) {
  if (!running()) return false;
  std::shared_lock<std::shared_mutex> hold(channels_lock_);
  auto it = channels_.find(channel);
  if (it == channels_.end()) {
    agent_log(2, "ChannelManager::add_con_address", "channel %s not exist.", channel.name().c_str());
    return false;
  }
  it->second->add_con_address(address);
  return true;
}

size_t ChannelManager::channel_count() {
  std::shared_lock<std::shared_mutex> hold(channels_lock_);
  return channels_.size();
}

size_t ChannelManager::doing_count() {
  std::shared_lock<std::shared_mutex> hold(doing_lock_);
  return doing_.size();
}

void ChannelManager::manager_proc() {
  std::vector<AgentTask*> expired;
  const uint32_t begin = plat::tick_count();
  size_t total;
  {
    std::unique_lock<std::shared_mutex> hold(doing_lock_);
    // Read after the lock is taken, so that no task in the table is newer. With `now` at 1000 and
    // a creation at 1001 the unsigned difference would be 4294967295, and a fresh task would
    // expire.
    const uint32_t now = plat::tick_count();
    total = doing_.size();
    for (auto it = doing_.begin(); it != doing_.end();) {
      if (now - it->second->request->created_time > it->second->timeout) {
        expired.push_back(it->second);
        leave_busy(*it->second);
        it = doing_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (elapsed_since(begin) > 20) {
    agent_log(2, "ChannelManager::manager_proc", "check all doing tastk takes %dms, doing task total num %d",
              static_cast<int>(elapsed_since(begin)), static_cast<int>(total));
  }
  for (AgentTask* task : expired) {
    CmdHead& r = *task->request;
    // Time-outs of this command are left out of the log, but the task fails with 110 like the
    // others.
    if (r.cmd_type != SA_RELEASE_BLOCK) {
      agent_log(3, "ChannelManager::manager_proc",
                "doing task timeout. svr addr %s cmd_id %X passwd %X cmd_type %s.\n，total time %dms. 等待%dms后发送请求,(queue time %dms) queue %d times，try connect %d tiems，send req %d times ",
                task->key.service.toText().c_str(), r.cmd_id, r.passwd, cmd_name(r.cmd_type),
                static_cast<int>(elapsed_since(r.created_time)), static_cast<int>(r.sent_time - r.created_time),
                static_cast<int>(r.queue_time), r.times_queued, r.connect_attempts, r.send_attempts);
    }
    host_.fail_task(110, task);
  }
  std::vector<Channel*> dead;
  {
    std::unique_lock<std::shared_mutex> hold(channels_lock_);
    for (auto it = channels_.begin(); it != channels_.end();) {
      if (it->second->dead.load()) {
        agent_log(3, "ChannelManager::manager_proc", "destroy dead channel %p-%s", static_cast<void*>(it->second),
                  it->first.name().c_str());
        // The connection entries go together with the channel, or a later lookup would follow a
        // pointer to a deleted channel.
        for (auto c = connection_table_.begin(); c != connection_table_.end();) {
          c = c->second == it->second ? connection_table_.erase(c) : std::next(c);
        }
        dead.push_back(it->second);
        it = channels_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Channel* c : dead) {
    // Stopped and deleted outside the channels lock, which the channel's own loop may be waiting
    // for. Tasks still in its queue are failed by the destructor.
    c->stop_manager();
    delete c;
  }
  loop_.wait_period(kChannelManagerPeriod.ms());
}
