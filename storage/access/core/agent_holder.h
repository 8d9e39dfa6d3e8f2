// AgentHolder: the counted reference to the asynchronous storage agent that
// every request of the library takes for its own life, so that an agent
// outlives the stop until the last request has ended.
//
// A lease is a shared_ptr: the last one to go gives the agent back
// (destroy_asynblock_agent, or the release the test rig installed). The
// holder may hold no agent (the agent could not be made): callers then
// answer 314. Thread-safe; the lock is held only while a lease is taken or
// changed, never while the agent is called.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "storage/agent/asyn_block_agent_intf.h"

class AgentLease {
 public:
  AgentLease(IAsynBlockAgent3_1* agent, std::function<void(IAsynBlockAgent3_1*)> release)
      : agent_(agent), release_(std::move(release)) {}
  ~AgentLease() {
    if (agent_ != nullptr && release_) release_(agent_);
  }
  AgentLease(const AgentLease&) = delete;
  AgentLease& operator=(const AgentLease&) = delete;
  IAsynBlockAgent3_1* get() const { return agent_; }

 private:
  IAsynBlockAgent3_1* agent_;
  std::function<void(IAsynBlockAgent3_1*)> release_;
};

using AgentRef = std::shared_ptr<AgentLease>;

// Makes the agent a start asks for; null when it cannot be made.
using AgentFactory = std::function<AgentRef(const char* cfg_dir)>;

// The production factory: create_asynblock_agent(true, cfg_dir).
AgentRef make_block_agent(const char* cfg_dir);

class AgentHolder {
 public:
  // The lease held before goes after the lock is let go: when it is the
  // last one, the agent is destroyed there, and that fails the requests
  // still in flight, whose completions (on this thread or the agent's,
  // which the destruction joins) may come back here for a lease.
  void set(AgentRef agent) {
    AgentRef previous;
    {
      std::lock_guard hold(lock_);
      previous = std::move(agent_);
      agent_ = std::move(agent);
    }
  }
  void release() { set(nullptr); }
  // A lease, or null when no agent is held (or it holds none).
  AgentRef get() {
    std::lock_guard hold(lock_);
    if (agent_ && agent_->get() == nullptr) return nullptr;
    return agent_;
  }

 private:
  std::mutex lock_;
  AgentRef agent_;  // guarded by lock_
};
