// BackFrame: the dashed outline that follows the mouse while the frameless
// main window is dragged; a translucent stay-on-top tool window that paints
// only its outline. GUI thread only.
#pragma once

#include <QWidget>

class BackFrame : public QWidget {
  Q_OBJECT

 public:
  explicit BackFrame(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
