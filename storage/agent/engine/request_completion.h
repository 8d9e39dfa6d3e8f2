// The one completion of a request, for a reply and for a failure alike.
//
// Every command's completion is written once (reply_dispatch.cpp): a
// received reply is parsed into its message class, a failure (time-out,
// lost connection, refused before sending, uninit) is built as the reply
// the request would have had with the failure's code, and both go through
// the same code. Reads and writes carry what their reply turned into
// (bytes, a lent block, a written count) in an outcome record, so their
// reply handling (read_write.cpp) ends in the same call as their failure.
//
// Called on the thread that completes the request (a transport worker or
// the notifier thread); nothing here takes a lock.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/agent/engine/agent_requests.h"
#include "storage/agent/sa_callbacks.h"

// Who hears of a request and with what besides its reply. `completion` may
// be null (nothing is called); `buffers` are the caller's (writes).
struct CompletionTarget {
  void* completion = nullptr;
  void* context = nullptr;
  char drive = 0;
  const GMBUF* buffers = nullptr;
  uint32_t count = 0;
};

// What a read's reply came to: the bytes (they live for the call), their
// count, or the object that holds them (the second form). A failure is
// the empty outcome.
struct ReadOutcome {
  const char* data = nullptr;
  uint32_t returned = 0;
  ISharedMem* object = nullptr;
};

// What a write's reply came to: one result per target, the bytes written,
// the lent block (mapping form). A failure is `results` filled with its
// code and nothing written.
struct WriteOutcome {
  std::vector<uint32_t> results;
  uint32_t written = 0;
  IFileMappingBlock* object = nullptr;
};

// Calls the read's completion in the request's form. The object (if any)
// goes to the caller.
void complete_read(const CompletionTarget& target, uint32_t result, const AgentReadReq& request,
                   const ReadOutcome& outcome);
// Calls the write's completion in the request's form. The object (if any)
// goes to the caller.
void complete_write(const CompletionTarget& target, uint32_t result, AgentWriteReq& request,
                    WriteOutcome& outcome);
// The failure outcomes of a read and a write.
ReadOutcome failed_read();
WriteOutcome failed_write(uint32_t error, const AgentWriteReq& request);
