/*
 * Turns buffering reports into showing or hiding the overlay. catch_empty_slot starts or stops the
 * animation at once, but a show only arms a single-shot timer, whose timeout runs
 * show_for_buffering. show() and hide() both end in setVisible, which stops that timer, so a hide
 * that comes first cancels the pending show. Until set_main_window has stored a window, a report
 * changes the animation and nothing else.
 */
#include "loading_widget.h"

#include <QFont>
#include <QImage>
#include <QLabel>
#include <QMovie>
#include <QPainter>
#include <QTimer>

#include "player/player_log.h"
#include "standarddialog/standard_dialog.h"

LoadingWidget::LoadingWidget(QWidget* parent)
    : BaseWidget(parent), show_timer(new QTimer(this)), movie_label(new QLabel(this)) {
  show_timer->setSingleShot(true);
  connect(show_timer, &QTimer::timeout, this, &LoadingWidget::show_for_buffering);
  const QString path = QStringLiteral(":/image/resource/v2_loading.gif");
  movie = new QMovie(path, QByteArray());
  const QSize size = QImage(path).size();
  movie_label->setFixedSize(size);
  movie_label->setMovie(movie);
  movie_label->setGeometry(QRect(QPoint(10, 0), size));
  movie_label->setObjectName(QStringLiteral("label"));
  movie_label->setAttribute(Qt::WA_TranslucentBackground);
  setStyleSheet(QStringLiteral("color:#50BEF5;"));
  setAttribute(Qt::WA_TranslucentBackground);
  setContentsMargins(0, 0, 0, 0);
  setFixedSize(74, 112);
  movie->start();
  text = tr("正在缓冲...");
}

// The movie is created without a parent and QLabel::setMovie takes no ownership, so it is deleted
// here; the timer and the label are children of the widget.
LoadingWidget::~LoadingWidget() { delete movie; }

void LoadingWidget::set_main_window(StandardDialog* window) {
  if (!window) {
    PLAYER_LOG(3, "LoadingWidget::set_main_window", "set_main_window pagram is null");
    return;
  }
  main_window = window;
}

bool LoadingWidget::is_animating() const { return movie->state() == QMovie::Running; }

void LoadingWidget::catch_empty_slot(bool is_catch_empty) {
  PLAYER_LOG(1, "LoadingWidget::catch_empty_slot", "catch_empty_slot");
  if (is_catch_empty)
    movie->start();
  else
    movie->stop();
  if (!main_window) {
    PLAYER_LOG(3, "LoadingWidget::catch_empty_slot", "main window is null");
    return;
  }
  const Qt::WindowStates state = main_window->windowState();
  if (state == Qt::WindowMinimized || state == (Qt::WindowMinimized | Qt::WindowFullScreen)) {
    // Besides hiding, this drops a show armed before the window was minimised.
    hide();
    PLAYER_LOG(2, "LoadingWidget::catch_empty_slot",
               "main window is in min || min|full state,loading widget would not show");
    return;
  }
  if (!is_catch_empty) {
    hide();
  } else if (isVisible()) {
    main_window->raise_all_window();
  } else if (!show_timer->isActive()) {
    // A timer already running is left alone, so repeated reports do not push the show back: with a
    // delay of 200 ms, reports at 0 and 150 ms still show the overlay at 200 ms.
    show_timer->start(int(kShowDelay.ms()));
  }
}

void LoadingWidget::show_for_buffering() {
  show();
  if (main_window) main_window->raise_all_window();
}

void LoadingWidget::setVisible(bool visible) {
  show_timer->stop();
  BaseWidget::setVisible(visible);
}

void LoadingWidget::mousePressEvent(QMouseEvent* event) {
  if (!pressed) pressed = true;
  if (main_window) main_window->raise_all_window();
  BaseWidget::mousePressEvent(event);
}

void LoadingWidget::mouseReleaseEvent(QMouseEvent* event) {
  if (pressed) {
    update();
    if (main_window) main_window->raise_all_window();
  }
  BaseWidget::mouseReleaseEvent(event);
}

void LoadingWidget::paintEvent(QPaintEvent* event) {
  {
    // The inner block ends this painter before the base class paints, because a widget takes one
    // active painter at a time.
    QPainter painter(this);
    QFont font(QStringLiteral("Microsoft YaHei"));
    font.setPixelSize(16);
    painter.setFont(font);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(0, 72, 74, 16), Qt::AlignCenter, text);
  }
  BaseWidget::paintEvent(event);
}
