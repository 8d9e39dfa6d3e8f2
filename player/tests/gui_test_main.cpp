// The GUI tests run inside one QApplication on the test display, with the
// player's style sheet applied as the program does.
#include <gtest/gtest.h>

#include <QApplication>

#include "player/utils.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setStyleSheet(load_skin_style_sheet());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
