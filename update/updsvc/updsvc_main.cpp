// UpdSvc: the update query service the player starts. One instance per
// user (a file lock in the private runtime directory); runs until a forced
// update starts, a fatal condition, or the player ends it.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "log/log_sink.h"
#include "platform/instance_lock.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "player/core/crash_handler.h"
#include "update/updsvc/auto_update_mgr.h"
#include "update/updsvc/upd_log.h"
#include "update/updsvc/upd_messages.h"

int main(int argc, char** argv) {
  plat::InstanceLock lock;
  plat::Error error;
  if (lock.acquire(updmsg::kServiceInstanceName, error) != 0) return -1;
  // A crash leaves a report beside the program, as the player's does.
  CCrashProcCtrl::installCrashProcCtrl(0, nullptr);

  UpdSvcArgs args;
  if (!ParseUpdSvcArgs(argc, argv, args)) {
    std::fprintf(stderr, "UpdSvc: bad arguments\n");
    return -2;
  }
  std::string program = plat::executable_path();
  const size_t slash = program.rfind('/');
  if (slash == std::string::npos) return -2;
  const std::string program_dir = program.substr(0, slash);

  Log::open2(true, "-mXAezte", false, (program_dir + "/Log.xml").c_str(), program_dir.c_str());
  UPD_LOG(writeMessage, "[AUTOUP] 进程所在目录为 %s ", program_dir.c_str());
  UPD_LOG(writeMessage, "[AUTOUP] 获取本地地址成功 :,localpt:%u ,lyrahostpt:%u", args.own_port, args.player_port);

  // Every thread started below inherits the mask: the signals reach sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The manager lives until the process ends.
  auto* manager = new AutoUpdateMgr(program_dir, args);
  const int code = manager->Start();
  if (code != 0) {
    UPD_LOG(writeError, "[AUTOUP]  Start Evmodel failed :%d", 1);
    usleep(100 * 1000);
    std::_Exit(-2);
  }
  // Its ports are bound: a starter waiting for that may go on.
  plat::report_started();
  // Wait for an ending signal; the model's and the helper's threads work.
  int signal_number = 0;
  sigwait(&set, &signal_number);
  // A start of the updater under way gives up (the player's cancel); 0 only
  // when one already said it runs, as that says "the updater runs" to the
  // player waiting on us.
  const int exit_code = manager->service_end().End();
  manager->DropDownloadUnderWay();
  std::_Exit(exit_code);
}
