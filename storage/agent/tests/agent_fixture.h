// Test helpers of the storage agent: a storage service of ours in this
// process on loopback (with a recorder of every request it receives), the
// process-wide agent settings set directly (a small configuration: two
// connections per group, two transport lanes), fixed intervals scaled down,
// and completion objects that record what they receive.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/gmhelper/gm_interval.h"
#include "base/testing/temp_dir.h"
#include "storage/wire/agent_config.h"
#include "storage/wire/cmd_head.h"
#include "storage/agent/engine/asyn_block_agent.h"
#include "tools/storage-service/storage_service.h"

namespace agent_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = base_test::temp_dir_pattern("block-agent-test");
    const char* made = mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    const std::string command = "rm -rf '" + path_ + "'";
    (void)!system(command.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every request a service received, in arrival order.
class RequestLog {
 public:
  void add(const uint8_t* message, uint32_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    messages_.emplace_back(message, message + length);
  }
  std::vector<std::vector<uint8_t>> all() {
    std::lock_guard<std::mutex> hold(lock_);
    return messages_;
  }
  // Requests of code `code`.
  std::vector<std::vector<uint8_t>> of(uint32_t code) {
    std::vector<std::vector<uint8_t>> out;
    for (auto& m : all()) {
      CmdHead head;
      if (peek_cmd_head(m.data(), static_cast<uint32_t>(m.size()), head) && head.cmd_type == code) out.push_back(m);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(lock_);
    messages_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> messages_;
};

// A service on its own directories (the runtime directory is this
// process's: REPLAYER_RUNTIME_DIR is set once for the test program).
class Service {
 public:
  explicit Service(ServiceOptions options = {}) {
    options.data_dir = dir_.path() + "/data";
    if (options.pipe_name.empty()) options.pipe_name = "";
    options.readiness_events = false;
    if (options.ss_base.empty()) options.ss_base = dir_.path() + "/ss";
    options.on_request = [this](const uint8_t* m, uint32_t n) { log.add(m, n); };
    plat::Error error;
    service_ = StorageService::start(options, error);
    EXPECT_NE(service_, nullptr) << error.message;
  }
  GMAddrEx address() const { return addr_v4(0x7F000001, service_->tcp_port()); }
  StorageService& service() { return *service_; }
  std::string data(const std::string& relative) const { return dir_.path() + "/data/" + relative; }
  RequestLog log;

 private:
  TempDir dir_;
  std::unique_ptr<StorageService> service_;
};

// The settings every agent of the test program starts with.
inline void configure(uint32_t protocol = 2, uint32_t connections = 2) {
  static TempDir runtime;  // the process's runtime directory, removed when it ends
  setenv("REPLAYER_RUNTIME_DIR", runtime.path().c_str(), 1);
  AgentConfig& c = AgentConfig::instance();
  c.m_parsed = true;
  c.m_auto_start_sa = false;
  c.m_protocol = protocol;
  c.m_tcp_connection_number = connections;
  c.m_tcp_work_thread_num = 2;
  c.m_tcp_concurrent_packet_num = 1;
  c.m_tcp_notify_thread_num = 0;
  c.m_local_connection_number = 1;
  c.m_connection_name = "block-agent-test";
  gm::testing::set_interval_scale(0.05);
}

// Waits until `done` holds; false after `limit` (a safety net, not a
// measured time).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One completion's arrival: the values it recorded and the thread it ran on.
class Arrival {
 public:
  void arrive(std::function<void()> record = {}) {
    std::lock_guard<std::mutex> hold(lock_);
    if (record) record();
    thread_ = std::this_thread::get_id();
    ++calls_;
    changed_.notify_all();
  }
  // Waits for the first call (a safety net of `seconds`); true when it came.
  bool wait(int seconds = 30) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(seconds), [this] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }
  std::thread::id thread() {
    std::lock_guard<std::mutex> hold(lock_);
    return thread_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::thread::id thread_;
};

// The completion of create_dir, the probe request of many tests.
struct DirCB : ISACreateDirCB {
  Arrival a;
  uint32_t error = 0;
  std::string path;
  void on_create_dir(uint32_t e, const char* p, void*) override {
    a.arrive([&] {
      error = e;
      path = p;
    });
  }
};

// Completions of the data path and of file creation.
struct CreateCB : ISACreatFileCB {
  Arrival a;
  uint32_t error = 0;
  void on_creat_file(uint32_t e, const char*, uint64_t, uint32_t, void*) override { a.arrive([&] { error = e; }); }
};

struct OpenCB : ISAOpenFileCB {
  Arrival a;
  uint32_t error = 0;
  uint64_t handle = 0;
  void on_open_file(uint32_t e, const char*, uint64_t h, uint32_t, void*) override {
    a.arrive([&] {
      error = e;
      handle = h;
    });
  }
};

struct ReadCB : ISAReadFileCB {
  Arrival a;
  uint32_t error = 0;
  uint32_t returned = 0;
  std::vector<char> data;
  void on_read_file(uint32_t e, uint64_t, const char* d, uint64_t, uint32_t, uint32_t r, void*) override {
    a.arrive([&] {
      error = e;
      returned = r;
      if (d != nullptr) data.assign(d, d + r);
    });
  }
};

struct Read2CB : ISAReadFileCB2 {
  Arrival a;
  uint32_t error = 0;
  ISharedMem* object = nullptr;
  void on_read_file2(uint32_t e, uint64_t, ISharedMem* o, uint64_t, uint32_t, void*) override {
    a.arrive([&] {
      error = e;
      object = o;
    });
  }
};

struct WriteCB : ISAWriteFileCB {
  Arrival a;
  uint32_t error = 0;
  uint32_t written = 0;
  void on_write_file(uint32_t e, uint64_t, const char*, uint64_t, uint32_t, uint32_t w, void*) override {
    a.arrive([&] {
      error = e;
      written = w;
    });
  }
};

struct Write2CB : ISAWriteFileCB2 {
  Arrival a;
  uint32_t error = 0;
  uint32_t written = 0;
  void on_write_file2(uint32_t e, uint64_t, uint64_t, const GMBUF*, uint32_t, uint32_t w, void*) override {
    a.arrive([&] {
      error = e;
      written = w;
    });
  }
};

// A started agent over TCP.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    configure();
    agent_ = std::make_unique<AsynBlockAgent>();
    ASSERT_TRUE(agent_->init(0, true, nullptr));
  }
  void TearDown() override { agent_.reset(); }
  AsynBlockAgent& agent() { return *agent_; }
  std::unique_ptr<AsynBlockAgent> agent_;
};

}  // namespace agent_test
