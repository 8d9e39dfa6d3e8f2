// Fuzz target: the service's request handling takes any bytes as a framed
// request against a real store in a temporary directory; no crash, no read
// outside the message, and a reply (when one is due) is a well-formed frame.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <memory>
#include <vector>

#include "cmake/fuzz/fuzz_seeds.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "tools/storage-service/request_handler.h"

namespace {

struct World {
  World() {
    std::string pattern = (std::filesystem::temp_directory_path() / "storage-request-fuzz-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    plat::Error error;
    store = FileStore::open(dir + "/data", error);
    identity.pid = static_cast<uint32_t>(getpid());
    identity.instance = 1;
    identity.list_buffer = 512;
    handler = std::make_unique<RequestHandler>(*store, identity);
    uint64_t handle = 0;
    store->create_file("/f", nullptr, true, handle);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    store->write(handle, 0, bytes, 8);
  }
  ~World() {
    const std::string command = "rm -rf " + dir;
    (void)!system(command.c_str());
  }
  std::string dir;
  std::unique_ptr<FileStore> store;
  ServiceIdentity identity;
  std::unique_ptr<RequestHandler> handler;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (2u << 20)) return 0;
  ReplyBytes reply;
  if (world().handler->handle(data, static_cast<uint32_t>(size), 0, reply)) {
    uint32_t body = 0;
    std::memcpy(&body, reply.data(), 4);
    if (reply.size() < 32 || body + 32 != reply.size()) std::abort();
  }
  return 0;
}
