/*
 * Wraps a newly made block agent in a counted lease whose last holder destroys it; a failed
 * creation gives null.
 */
#include "storage/access/core/agent_holder.h"

#include "storage/agent/block_agent_api.h"

AgentRef make_block_agent(const char* cfg_dir) {
  IAsynBlockAgent3_1* agent = create_asynblock_agent(true, cfg_dir);
  if (agent == nullptr) return nullptr;
  return std::make_shared<AgentLease>(agent, [](IAsynBlockAgent3_1* a) { destroy_asynblock_agent(a); });
}
