/*
 * Counts live marks per thread, so ending an inner mark keeps the outer.
 */
#include "storage/agent/engine/agent_threads.h"

namespace {
thread_local int t_marks = 0;
}  // namespace

AgentThreadMark::AgentThreadMark() { ++t_marks; }

AgentThreadMark::~AgentThreadMark() { --t_marks; }

bool AgentThreadMark::current() { return t_marks > 0; }
