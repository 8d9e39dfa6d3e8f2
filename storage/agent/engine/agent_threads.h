// AgentThreadMark: marks the calling thread, for the mark's life, as one
// that the agent's stop joins or waits for: its loops, the threads that
// deliver transport completions, its notifier's tasks. Completions run
// there, and one may give back the last reference to the agent; the stop
// cannot run on such a thread (it would join the thread it runs on), so
// the release hands the stop to a thread of its own (exports.cpp).
//
// Marks nest; each thread has its own.
#pragma once

class AgentThreadMark {
 public:
  AgentThreadMark();
  ~AgentThreadMark();
  AgentThreadMark(const AgentThreadMark&) = delete;
  AgentThreadMark& operator=(const AgentThreadMark&) = delete;

  // True while a mark lives on the calling thread.
  static bool current();
};
