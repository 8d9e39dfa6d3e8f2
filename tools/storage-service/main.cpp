// storage-service: our storage service program (see storage_service.h and
// --help).
#include <signal.h>

#include <cstdio>
#include <string>

#include "platform/dirs.h"
#include "storage/wire/agent_config.h"
#include "tools/storage-service/service_options.h"
#include "tools/storage-service/storage_service.h"

int main(int argc, char** argv) {
  ServiceOptions options;
  std::string error;
  bool pipe_given = false;
  switch (parse_service_options(argc, argv, options, error, pipe_given)) {
    case ParseOutcome::help:
      std::fputs(service_usage(), stdout);
      return 0;
    case ParseOutcome::error:
      std::fprintf(stderr, "storage-service: %s\n", error.c_str());
      return 2;
    case ParseOutcome::run:
      break;
  }
  if (!pipe_given) {
    // Started by the agent without arguments: take the connection name from
    // the agent's own configuration when there is one.
    AgentConfig config;
    options.pipe_name = config.parse(nullptr) && !config.m_connection_name.empty() ? config.m_connection_name : "StorageAccess";
  }
  if (options.data_dir.empty()) {
    plat::Error e;
    const std::string base = plat::data_dir(e);
    if (base.empty()) {
      std::fprintf(stderr, "storage-service: %s\n", e.message.c_str());
      return 1;
    }
    options.data_dir = base + "/storage-service";
  }

  // Signals are taken synchronously below, never by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  plat::Error e;
  auto service = StorageService::start(options, e);
  if (!service) {
    std::fprintf(stderr, "storage-service: %s\n", e.message.c_str());
    return 1;
  }
  std::printf("storage-service ready tcp=%u pipe=%s instance=%llx data=%s\n", service->tcp_port(),
              options.pipe_name.c_str(), static_cast<unsigned long long>(service->instance()), options.data_dir.c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  service->stop();
  return 0;
}
