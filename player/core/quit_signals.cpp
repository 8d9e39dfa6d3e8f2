/*
 * Turns a signal into an ordinary event of the Qt loop: the handler sends the signal's number
 * through a pipe, and a notifier on the read end logs it and quits the application.
 */
#include "player/core/quit_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "player/player_log.h"

namespace {

int g_write_end = -1;  // set before the handlers are installed, never changed

void on_quit_signal(int signal_number) {
  const char byte = static_cast<char>(signal_number);
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  (void)!write(g_write_end, &byte, 1);
  errno = saved;
}

}  // namespace

void ignore_file_size_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGXFSZ, &action, nullptr);
}

bool quit_on_signals(QCoreApplication& app) {
  if (g_write_end >= 0) return true;
  int ends[2];
  // Non-blocking at both ends: the handler cannot hang on a full pipe, and the read loop below
  // stops once the pipe is empty.
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_write_end = ends[1];
  auto* notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [read_end = ends[0], &app] {
    char byte = 0;
    while (read(read_end, &byte, 1) == 1) {
      PLAYER_LOG(2, "quit_on_signals", "signal %d: ending the player", static_cast<int>(byte));
    }
    app.quit();
  });
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) sigaction(signal_number, &action, nullptr);
  return true;
}
