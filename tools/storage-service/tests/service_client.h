// Test helpers: a storage service on a temporary data and runtime directory,
// and a blocking client that speaks the wire protocol over TCP or the local
// socket with the message classes.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "platform/local_socket.h"
#include "storage/wire/cmd_head.h"
#include "storage/wire/msg_data.h"
#include "storage/wire/msg_file.h"
#include "tools/storage-service/storage_service.h"

enum class Transport { tcp, local };

class TempDir {
 public:
  TempDir() {
    std::string pattern = base_test::temp_dir_pattern("storage-service-test");
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr) << "no temporary folder at " << pattern;
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes `path` this process's runtime directory (REPLAYER_RUNTIME_DIR)
// while it lives, and puts back what it found. The variable is the whole
// process's: scopes nest, the last one made names the folder, and they end
// in the reverse order. A service stops in the folder it started in, and no
// lookup after a test makes a removed folder again or reaches the user's
// own runtime folder.
class RuntimeDirScope {
 public:
  explicit RuntimeDirScope(const std::string& path) {
    if (const char* found = getenv("REPLAYER_RUNTIME_DIR")) previous_ = found;
    setenv("REPLAYER_RUNTIME_DIR", path.c_str(), 1);
  }
  ~RuntimeDirScope() {
    if (previous_) {
      setenv("REPLAYER_RUNTIME_DIR", previous_->c_str(), 1);
    } else {
      unsetenv("REPLAYER_RUNTIME_DIR");
    }
  }
  RuntimeDirScope(const RuntimeDirScope&) = delete;
  RuntimeDirScope& operator=(const RuntimeDirScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A service on its own data, storage and runtime directories.
class ServiceFixture {
 public:
  // `prepare` runs on the data root (made, empty) before the service starts.
  explicit ServiceFixture(ServiceOptions options = {}, const std::function<void(const std::string&)>& prepare = {}) {
    options.data_dir = dir_.path() + "/data";
    if (prepare) {
      mkdir(options.data_dir.c_str(), 0700);
      prepare(options.data_dir);
    }
    if (options.pipe_name.empty()) options.pipe_name = "sa-test";
    if (options.ss_base.empty()) options.ss_base = dir_.path() + "/ss";
    options_ = options;
    plat::Error error;
    service_ = StorageService::start(options, error);
    EXPECT_NE(service_, nullptr) << error.message;
  }
  StorageService& service() { return *service_; }
  const ServiceOptions& options() const { return options_; }
  std::string data(const std::string& relative) const { return dir_.path() + "/data/" + relative; }

 private:
  TempDir dir_;
  RuntimeDirScope runtime_{dir_.path() + "/rt"};
  ServiceOptions options_;
  std::unique_ptr<StorageService> service_;
};

class Client {
 public:
  Client(ServiceFixture& f, Transport t) {
    if (t == Transport::tcp) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(f.service().tcp_port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd_);
        fd_ = -1;
      }
    } else {
      plat::Error error;
      fd_ = plat::connect_local(f.options().pipe_name, error);
    }
    EXPECT_GE(fd_, 0);
    // A safety net so a broken service fails the test instead of hanging it.
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

  // Serializes and sends `m` (with `data` behind the fields); numbers it
  // like the request engine would.
  void send(CmdHead& m, const std::vector<uint8_t>& data = {}) {
    if (m.cmd_id == 0 && m.cmd_type != 42) m.cmd_id = next_cmd_id();
    std::vector<uint8_t> bytes(4096);
    XS_Buffer w(bytes.data(), 4096);
    m.serialize(w);
    bytes.resize(w.written());
    bytes.insert(bytes.end(), data.begin(), data.end());
    send_raw(bytes);
  }
  void send_raw(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  // Reads one framed reply; empty when the connection ended first.
  std::vector<uint8_t> receive() {
    std::vector<uint8_t> message(32);
    if (!read_full(message.data(), 32)) return {};
    uint32_t body = 0;
    std::memcpy(&body, message.data(), 4);
    if (body > (64u << 20)) return message;  // an announced length we will not follow
    message.resize(32 + body);
    if (!read_full(message.data() + 32, body)) return {};
    return message;
  }
  // Bytes until the peer closes (at most `limit`).
  size_t drain(size_t limit) {
    std::vector<uint8_t> b(limit);
    size_t got = 0;
    while (got < limit) {
      const ssize_t n = recv(fd_, b.data() + got, limit - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    return got;
  }

  // Sends `request` and parses the reply into `response`; checks the echo.
  template <class Resp>
  void call(CmdHead& request, Resp& response, const std::vector<uint8_t>& data = {}) {
    send(request, data);
    reply_ = receive();
    ASSERT_GE(reply_.size(), 32u);
    XS_Buffer r(reply_.data(), static_cast<uint32_t>(reply_.size()));
    ASSERT_NO_THROW(response.unserialize(r));
    EXPECT_EQ(response.cmd_type, request.cmd_type + 1);
    EXPECT_EQ(response.cmd_id, request.cmd_id);
    EXPECT_EQ(response.passwd, request.passwd);
    EXPECT_EQ(response.body_length + 32, reply_.size());
  }
  const std::vector<uint8_t>& last_reply() const { return reply_; }

 private:
  bool read_full(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t k = recv(fd_, p + got, n - got, 0);
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return true;
  }
  int fd_ = -1;
  std::vector<uint8_t> reply_;
};

// Creates and opens `path` (checked to succeed); its handle.
inline uint64_t create_open(Client& c, const std::string& path) {
  FileCreateCmd create;
  create.path = path;
  create.create_kind = 2;
  FileCreateCmd created(SA_CREATE_FILE_RESP);
  c.call(create, created);
  EXPECT_EQ(created.result, 0u) << path;
  EXPECT_NE(created.handle, 0u);
  return created.handle;
}

// A read that asks for a shared block (the local flag set).
inline FileReadReq local_read_request(uint64_t handle, uint64_t offset, uint32_t length) {
  FileReadReq q;
  q.local = 1;
  q.handle = handle;
  q.offset = offset;
  q.length = length;
  return q;
}

// Borrows the block holding `offset` of `handle` with a local read of
// `length` bytes on `c` (checked to succeed); the block's address.
inline uint64_t borrow_block(Client& c, uint64_t handle, uint64_t offset, uint32_t length) {
  FileReadReq q = local_read_request(handle, offset, length);
  FileReadResp r;
  c.call(q, r);
  EXPECT_EQ(r.result, 0u);
  EXPECT_NE(r.block.section_handle, 0u);
  return r.block.block_address;
}
