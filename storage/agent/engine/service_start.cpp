/*
 * Spawns the storage service when the configuration asks for it and waits for its named start
 * event. An event that already exists means no spawn, only the wait. The pid of a spawned child
 * stays in g_started until a later call finds it ended and reaps it.
 */
#include "storage/agent/engine/service_start.h"

#include <sys/wait.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/named_event.h"
#include "platform/spawn.h"
#include "storage/wire/agent_config.h"
#include "storage/wire/agent_log.h"

namespace {

constexpr const char* kStartEvent = "Global\\StorageAccessStartSucEvent";
std::atomic<pid_t> g_started{-1};

bool wait_svr_start(std::unique_ptr<plat::NamedEvent> event) {
  // A null event is retried up to 50 times, since a new child needs time to create it; an open one
  // skips the loop.
  for (int i = 0; !event && i < 50; ++i) {
    plat::Error error;
    event = plat::NamedEvent::open(kStartEvent, error);
    if (event) break;
    agent_log(2, "wait_svr_start", "BlockAgent open event %d times failure: %s", i, error.message.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(kStartPollSpacing.ms()));
  }
  if (!event) {
    agent_log(3, "wait_svr_start", "BlockAgent open event failure: the storage service's start event does not exist");
    return false;
  }
  if (event->wait(static_cast<int>(kStartWait.ms())) == plat::NamedEvent::WaitResult::signalled) return true;
  agent_log(3, "wait_svr_start", "BlockAgent wait event failed: the storage service did not signal its start in time");
  return false;
}

}  // namespace

pid_t started_service_pid() {
  pid_t pid = g_started.load();
  if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
    // Clears only the pid just reaped, so a newer child's pid stored meanwhile survives.
    g_started.compare_exchange_strong(pid, -1);
    return -1;
  }
  return pid;
}

bool start_svr(const char* cfg_dir) {
  AgentConfig& cfg = AgentConfig::instance();
  if (!cfg.parse(cfg_dir)) return false;
  if (!cfg.m_auto_start_sa) return true;
  started_service_pid();  // reaps an ended child
  plat::Error error;
  auto event = plat::NamedEvent::open(kStartEvent + cfg.m_connection_name, error);
  // Only ENOENT leads to a spawn; other open errors arrive in the wait as a null event and are
  // retried.
  if (event || error.code != ENOENT) return wait_svr_start(std::move(event));
  const std::string& path = cfg.m_sa_file_path;
  const size_t slash = path.find_last_of('/');
  // Keeps the slash: "/a/b/svc" gives "/a/b/", a bare "svc" gives "".
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const pid_t pid = plat::spawn_program(path, {}, folder, error);
  if (pid < 0) return false;
  g_started.store(pid);
  return wait_svr_start(nullptr);
}
