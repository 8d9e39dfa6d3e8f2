// libBlockAgent.so is block_agent_core linked whole; its visible names are
// the exports of block_agent_api.h (and sa_str_error).
#include "storage/agent/block_agent_api.h"
