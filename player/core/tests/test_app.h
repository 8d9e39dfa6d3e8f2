// The QApplication of a player test program: created on first use, never
// destroyed (Qt objects of the tests may outlive any scope).
#pragma once

#include <QApplication>

namespace player_test {

inline QApplication& app() {
  static int argc = 1;
  static char name[] = "player_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* instance = new QApplication(argc, argv);
  return *instance;
}

}  // namespace player_test
