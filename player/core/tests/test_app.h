// The QApplication of a player test program: created on first use, never
// destroyed (Qt objects of the tests may outlive any scope); and a wait
// for a condition with the event loop running.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <functional>

namespace player_test {

inline QApplication& app() {
  static int argc = 1;
  static char name[] = "player_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

// Runs the event loop until `ready` holds or `cap_ms` has passed (a cap
// that only stops a broken test from hanging); whether it holds.
inline bool run_until(const std::function<bool()>& ready, int cap_ms) {
  QElapsedTimer cap;
  cap.start();
  while (!ready() && cap.elapsed() < cap_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return ready();
}

}  // namespace player_test
