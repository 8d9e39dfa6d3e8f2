/*
 * Runs storage services inside the test process and fills them with files. A StorageNode starts
 * its service on a temporary directory and remembers the port it got, so that kill() and revive()
 * can imitate a restart at the same address; address() and record() describe the node to the code
 * under test. put_cluster_file() goes through an agent the caller supplies, and agent_config_dir()
 * writes the configuration for such an agent once per program.
 */
#include "base/testing/temp_dir.h"
#include "storage/access/testing/storage_nodes.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "storage/access/core/file_id.h"
#include "storage/common/sa_error.h"

namespace access_test {

namespace {
constexpr uint32_t kTimeoutMs = 20000;
}

TempDir::TempDir() {
  std::string pattern = base_test::temp_dir_pattern("node-access-test");
  // mkdtemp fills in the name inside pattern's own buffer. On failure path_ stays empty, and the
  // destructor then removes nothing.
  const char* made = mkdtemp(pattern.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

const std::string& agent_config_dir(uint32_t connections) {
  // For the life of the program, and removed at its end.
  static TempDir runtime;
  // Runs on the first call only: later calls return the same folder, and their `connections` has
  // no effect. The stream closes as the lambda returns, so the file is complete before a caller
  // gets the path.
  static TempDir* cfg = [&] {
    setenv("REPLAYER_RUNTIME_DIR", runtime.path().c_str(), 1);
    static TempDir dir_made;
    auto* dir = &dir_made;
    std::ofstream out(dir->path() + "/block_agent.cfg");
    out << "<StorageAccessAgent Version=\"4.1\">\n"
        << "  <StorageAccessFilePath AutoStartSA=\"false\"></StorageAccessFilePath>\n"
        << "  <LocalConnetion ConnectionName=\"node-access-test\" ConnetionNumber=\"1\"/>\n"
        << "  <RemoteConnection Protocol=\"TCP\">\n"
        << "    <TCP LocalIp=\"\" ConnetionNumber=\"" << connections
        << "\" OutstandingTask=\"100\" MaxQueuedTask=\"1000\""
        << " WORK_THREAD_NUM=\"2\" CONCURRENT_THREAD_NUM=\"0\" CONCURRENT_PACKET_NUM=\"1\" POST_CP_THREAD_NUM=\"0\""
        << " NOTIFY_THREAD_NUM=\"2\"/>\n"
        << "  </RemoteConnection>\n"
        << "</StorageAccessAgent>\n";
    return dir;
  }();
  return cfg->path();
}

ServiceOptions StorageNode::options() const {
  ServiceOptions options;
  options.data_dir = dir_.path() + "/data";
  options.ss_base = dir_.path() + "/ss";
  options.readiness_events = false;
  options.monitor_block = false;
  // Still 0 at the first start; the constructor then stores the port the service reports, and
  // revive() asks for that one.
  options.tcp_port = port_;
  return options;
}

StorageNode::StorageNode() {
  const ServiceOptions options = this->options();
  std::filesystem::create_directories(options.data_dir);
  plat::Error error;
  service_ = StorageService::start(options, error);
  if (service_) port_ = service_->tcp_port();
}

StorageNode::~StorageNode() { kill(); }

void StorageNode::kill() {
  // The stopped object is kept, so ok() stays true after a kill.
  if (service_) service_->stop();
}

bool StorageNode::revive() {
  kill();
  // The old service is destroyed before the new one starts on its port and data.
  service_.reset();
  plat::Error error;
  service_ = StorageService::start(options(), error);
  return service_ != nullptr && service_->tcp_port() == port_;
}

GMAddrEx StorageNode::address() const {
  GMAddrEx a;
  a.ipv4 = 0x7F000001;
  a.port = port_;
  return a;
}

NodeRecord StorageNode::record(uint32_t id_word0, uint32_t number) const {
  NodeRecord n;
  std::memcpy(n.node_id, &id_word0, 4);
  n.node_number = number;
  n.start_stamp = 1;
  n.storage_address = address();
  n.proxy_address = address();
  n.free_bytes = 1u << 30;
  n.total_bytes = 2u << 30;
  return n;
}

uint32_t put_cluster_file(IStorageAccessAgent3_1& agent, const GMAddrEx& address, const std::string& name,
                          const std::string& data, uint64_t update_time, uint8_t copies) {
  std::string store_path;
  Id128 id;
  if (!get_store_path(name, store_path, id)) return sa_err::kFailure;
  const std::string path = cluster_path(store_path);
  // Every directory on the way ("/cluster", "/cluster/17", ...).
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string dir = path.substr(0, slash);
    if (dir.back() == '/') continue;
    const uint32_t e = agent.create_dir(dir.c_str(), kTimeoutMs, &address);
    if (e != 0 && e != 308) return e;
  }
  InlineAttr inline_attr{};
  // Bytes 0 to 7 hold the update time in the machine's byte order, byte 8 the copy count; the rest
  // stay zero.
  std::memcpy(inline_attr.data(), &update_time, 8);
  inline_attr.data()[8] = copies;
  uint64_t handle = 0;
  uint32_t e = agent.create_open_file(path.c_str(), &handle, 0, nullptr, nullptr, &inline_attr, 3, kTimeoutMs, &address);
  if (e != 0) return e;
  for (size_t done = 0; done < data.size();) {
    // Pieces of at most 1 MiB: 2.5 MiB goes out as 1048576, 1048576 and 524288 bytes. Empty data
    // skips the loop and leaves an empty file.
    const uint32_t piece = static_cast<uint32_t>(std::min<size_t>(data.size() - done, 1u << 20));
    uint32_t written = 0;
    e = agent.write_file(handle, done, data.data() + done, piece, &written, kTimeoutMs, &address);
    if (e != 0) break;
    if (written != piece) {
      e = 300;
      break;
    }
    done += piece;
  }
  // The handle is closed even after a failed write, whose error then wins over that of the close.
  const uint32_t closed = agent.close_file(handle, kTimeoutMs, &address);
  return e != 0 ? e : closed;
}

std::string pattern_bytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  uint32_t x = seed;
  for (char& c : data) {
    // Unsigned arithmetic wraps at 32 bits. The top byte is used because the low bits of such a
    // generator repeat quickly: seed 1 gives 0x41C67EA6, so the first byte is 0x41.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

}  // namespace access_test
