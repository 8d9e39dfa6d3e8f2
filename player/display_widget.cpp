#include "display_widget.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include "player/player_log.h"

DisplayWidget::DisplayWidget(QWidget* parent) : BaseWidget(parent) {
  // Its own X window, which the render draws into; siblings and ancestors
  // stay alien widgets.
  setAttribute(Qt::WA_NativeWindow);
  setAttribute(Qt::WA_DontCreateNativeAncestors);
}

long long DisplayWidget::handle() { return static_cast<long long>(winId()); }

void DisplayWidget::set_bk_image(const QString& path) {
  bk_image = QImage(path);
  if (bk_image.isNull()) PLAYER_LOG(1, "DisplayWidget::set_bk_image", "background image is null");
  update();
}

void DisplayWidget::show_notice(const QString& text) {
  notice_text = text;
  setUpdatesEnabled(true);
  update();
}

void DisplayWidget::clear_notice() {
  if (notice_text.isEmpty()) return;
  notice_text.clear();
  // The render owns what the window shows again.
  setUpdatesEnabled(false);
}

int DisplayWidget::update_ratio_type(int type) {
  ratio_type = type;
  PLAYER_LOG(1, "DisplayWidget::update_ratio_type",
             "widget ratio type changed,widget handle:%lld,user id:%d,is_data:%d,ratio type:%d",
             static_cast<long long>(internalWinId()), user_id, int(is_data), type);
  return 0;
}

int DisplayWidget::retry_update_ratio_type() {
  PLAYER_LOG(1, "DisplayWidget::retry_update_ratio_type", "retry to set display window ratio..");
  const int ret = update_ratio_type(ratio_type);
  if (ret != 0) PLAYER_LOG(3, "DisplayWidget::retry_update_ratio_type", "failed to  reset display window ratio,ret:%d", ret);
  return ret;
}

// A double click reaches here as its press (QWidget's double-click handler
// passes it on). What it reports changes the window mode, which hides the
// windows that leave the grid; a native window hidden under the held button
// loses its release, and the centre and the frame would go on taking the
// button as held (the next move dragging a window or the frame). So the
// report waits for the release: this window has taken it and passes it on
// to the centre whether it is still shown or not.
void DisplayWidget::mousePressEvent(QMouseEvent* event) {
  double_clicked = event->type() == QEvent::MouseButtonDblClick;
  BaseWidget::mousePressEvent(event);
}

void DisplayWidget::mouseReleaseEvent(QMouseEvent* event) {
  BaseWidget::mouseReleaseEvent(event);
  if (!double_clicked) return;
  double_clicked = false;
  emit mouse_dbclicked_signal(user_id, is_data);
}

void DisplayWidget::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const int w = width();
  const int h = height();
  if (is_close_widget) {
    painter.fillRect(rect(), QColor("#324350"));
    const QImage icon(w > 800 ? QStringLiteral(":/image/resource/max_widget_close.png")
                              : QStringLiteral(":/image/resource/min_widget_close.png"));
    if (icon.isNull()) {
      PLAYER_LOG(3, "DisplayWidget::paintEvent", "m_close_widget icon is null");
      return;
    }
    if (w > icon.width() && h > icon.height() && h > 150)
      painter.drawImage(QPoint((w - icon.width()) / 2, (h - icon.height()) / 2), icon);
    else
      painter.drawImage(QRect((w - 50) / 2, (h - 50) / 2, 50, 50), icon);
    return;
  }
  if (!notice_text.isEmpty()) {
    painter.fillRect(rect(), QColor("#324350"));
    painter.setPen(Qt::white);
    painter.drawText(rect().adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, notice_text);
    return;
  }
  if (bk_image.isNull()) {
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    painter.end();
    BaseWidget::paintEvent(event);
    return;
  }
  painter.drawImage(rect(), bk_image.scaled(size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
}
