// CenterWidget: placing the working windows in the grid, the layout models,
// single-screen mode, drag and drop, and the window-mode requests.
#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QGridLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <sstream>
#include <thread>

#include "center_grid.h"
#include "center_widget.h"
#include "player/player_log.h"

namespace {

// Drags carry one entry named by the thread that started them, so only drags
// of this thread are accepted.
QString drag_format() {
  // The receiving handlers build this name again in their own thread and compare, so it must come
  // out the same on each call within a thread.
  std::ostringstream id;
  id << std::this_thread::get_id();
  return QString::fromStdString(id.str());
}

}  // namespace

void CenterWidget::init_layout() {
  grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  // Equal stretch makes the spans proportional: a window spanning 4 of the 12 rows gets a third of
  // the height.
  for (int r = 0; r < center_grid::kRows; ++r) grid->setRowStretch(r, 1);
  for (int c = 0; c < center_grid::kColumns; ++c) grid->setColumnStretch(c, 1);
}

void CenterWidget::set_bk_image(const QString& path) {
  bk_image = QImage(path);
  // A failed load is not fatal: paintEvent skips a null image.
  if (bk_image.isNull()) PLAYER_LOG(1, "CenterWidget::set_bk_image", "center widget bk image is null");
  update();
}

void CenterWidget::set_layout_model(bool equal) {
  if (equal == equal_model) return;
  equal_model = equal;
  update_layout();
}

// Windows that stay placed are moved, never hidden and shown again: a
// native window unmapped for a moment flickers, and a click that reaches the
// X server in that moment lands on the frame beneath it and is lost (a
// double click on the single window during the feed's window changes
// switched nothing).
void CenterWidget::update_layout() {
  // Collects the windows whose ratio type did not take at once; reset_display_window tries them
  // again. It is rebuilt with each layout, so no entry from an earlier layout remains.
  reset_widgets.clear();
  const int n = int(working_widgets.size());
  PLAYER_LOG(1, "CenterWidget::update_layout", "working widgets num:%d", n);
  take_layout_items();
  grid->setSpacing(0);
  QSet<DisplayWidget*> placed;
  for (int i = 0; i < n; ++i) {
    DisplayWidget* w = working_widgets[i];
    const std::optional<GridCell> cell = center_grid::cell(equal_model, i, n);
    if (!cell) {
      PLAYER_LOG(3, "CenterWidget::update_layout", "no grid cell for window %d of %d,handle:%lld,kept hidden", i, n,
                 w->handle());
      // Left out of placed, the window is hidden by the loop at the end.
      continue;
    }
    w->layout_pos = *cell;
    if (w->update_ratio_type(center_grid::ratio_type(equal_model, i, n)) != 0) reset_widgets.append(w);
    grid->addWidget(w, cell->row, cell->column, cell->row_span, cell->column_span);
    placed.insert(w);
  }
  // Has to run before the loop below, because it adds the fillers to placed and they would be
  // hidden otherwise.
  add_bk_widgets(placed);
  // Visibility is settled in one pass after all cells are given out. A window that was visible and
  // stays placed just gets show() again, which does nothing to a visible widget.
  for (DisplayWidget* w : findChildren<DisplayWidget*>(Qt::FindDirectChildrenOnly)) {
    if (placed.contains(w))
      w->show();
    else
      w->hide();
  }
  update();
}

// Empties the grid without touching visibility. takeAt hands over the item, which must be deleted
// here; deleting it leaves the widget alive. Former fillers lose their is_bk_widget mark, so they
// can serve as normal windows again.
void CenterWidget::take_layout_items() {
  while (QLayoutItem* item = grid->takeAt(0)) {
    if (auto* w = qobject_cast<DisplayWidget*>(item->widget())) {
      if (!w->is_close_widget) {
        w->set_bk_image(QStringLiteral(":/image/resource/display_bk.png"));
        w->is_bk_widget = false;
      }
    }
    delete item;
  }
}

void CenterWidget::clear_layout() {
  take_layout_items();
  for (DisplayWidget* w : findChildren<DisplayWidget*>(Qt::FindDirectChildrenOnly)) w->hide();
}

void CenterWidget::add_bk_widgets(QSet<DisplayWidget*>& placed) {
  const std::vector<GridCell> cells = center_grid::filler_cells(equal_model, int(working_widgets.size()));
  // Stops at whichever runs out first: with two free cells and one idle window, the second cell
  // stays empty.
  for (size_t k = 0; k < cells.size() && k < size_t(unworking_widgets.size()); ++k) {
    DisplayWidget* filler = unworking_widgets[qsizetype(k)];
    // This mark keeps a filler from being dragged or dropped on, see mouseMoveEvent and dropEvent.
    filler->is_bk_widget = true;
    filler->layout_pos = cells[k];
    grid->addWidget(filler, cells[k].row, cells[k].column, cells[k].row_span, cells[k].column_span);
    filler->set_bk_image(QStringLiteral(":/image/resource/display_bk.png"));
    placed.insert(filler);
  }
}

// Counts how many windows share the largest size; more than one means an equal grid. Two of
// 640x360 and one of 320x180 count 2 and are equal, while one of 1280x720 with three of 320x180
// counts 1 and is not. The result goes to is_equal_model, which sort_layout_info reads;
// equal_model, used for the layout, is left alone.
void CenterWidget::judge_layout_model(const std::list<WindowsLayout>& layout_info) {
  if (layout_info.empty()) {
    PLAYER_LOG(3, "CenterWidget::judge_layout_model", "layout info is null!!");
    return;
  }
  int largest_w = layout_info.front().width;
  int largest_h = layout_info.front().height;
  // Starts at 0 because the loop visits the front element again and counts it there.
  int count = 0;
  for (const WindowsLayout& r : layout_info) {
    if (r.width > largest_w || r.height > largest_h) {
      largest_w = r.width;
      largest_h = r.height;
      count = 1;
    } else if (r.width == largest_w && r.height == largest_h) {
      ++count;
    }
  }
  is_equal_model = count > 1;
  PLAYER_LOG(1, "CenterWidget::judge_layout_model", "judge layout model suc,is_equal_model:%d", int(is_equal_model));
}

void CenterWidget::sort_layout_info() {
  // Coordinates and sizes are compared as unsigned, so a negative x or y sorts behind the positive
  // ones: -1 becomes 4294967295.
  const auto u = [](int32_t v) { return uint32_t(v); };
  if (is_equal_model) {
    // Row by row, left to right.
    std::stable_sort(layout_infos.begin(), layout_infos.end(), [&](const WindowsLayout& a, const WindowsLayout& b) {
      return u(a.y) != u(b.y) ? u(a.y) < u(b.y) : u(a.x) < u(b.x);
    });
    return;
  }
  uint32_t big_w = 0, big_h = 0;
  for (const WindowsLayout& r : layout_infos) {
    if (u(r.width) > big_w && u(r.height) > big_h) {
      big_w = u(r.width);
      big_h = u(r.height);
    }
  }
  // Column by column, top to bottom, the largest window last (the big cell).
  const auto is_big = [&](const WindowsLayout& r) { return u(r.width) == big_w && u(r.height) == big_h; };
  std::stable_sort(layout_infos.begin(), layout_infos.end(), [&](const WindowsLayout& a, const WindowsLayout& b) {
    // True just when b is big and a is not, which moves the big window behind the others. Small
    // windows at (0,0) and (0,180) thus come in that order, followed by a big one at (320,0).
    if (is_big(a) != is_big(b)) return is_big(b);
    return u(a.x) != u(b.x) ? u(a.x) < u(b.x) : u(a.y) < u(b.y);
  });
}

bool CenterWidget::is_last_draged_widget(int user_id, bool is_data) const {
  return m_draged_key == Key{user_id, is_data};
}

// Switches between all windows and the clicked one. Going single, the full list moves to
// working_widgets_bk and the clicked window alone stays in working_widgets; going back, the saved
// list takes its place. The window mode request is sent before the grid is laid out again.
void CenterWidget::mouse_dbclicked_slot(int user_id, bool is_data) {
  PLAYER_LOG(1, "CenterWidget::mouse_dbclicked_slot", "mouse db clicked,user id:%d", user_id);
  if (!single_screen) {
    const int n = int(working_widgets.size());
    if (n <= 1) {
      PLAYER_LOG(1, "CenterWidget::mouse_dbclicked_slot", "only one display window,cannot turn into single screen");
      return;
    }
    const auto it = user_pos_map.find({user_id, is_data});
    if (it == user_pos_map.end()) {
      PLAYER_LOG(2, "CenterWidget::mouse_dbclicked_slot", "db clicked invalid widget");
      return;
    }
    if (it->second < 0 || it->second >= n) {
      PLAYER_LOG(2, "CenterWidget::mouse_dbclicked_slot", "single screen widget not found");
      return;
    }
    single_screen_key = {user_id, is_data};
    // Fetched before the backup, which empties the list this index refers to.
    DisplayWidget* w = working_widgets[it->second];
    back_up_working_widgets();
    working_widgets.append(w);
    multi_to_single_model();
  } else {
    single_screen_key = {-1, false};
    // The restore appends, so without this clear the single window would be listed twice.
    working_widgets.clear();
    restore_working_widgets();
    single_to_multi_model();
  }
  single_screen = !single_screen;
  update_layout();
  update_index();
}

void CenterWidget::back_up_working_widgets() {
  // Appends as well, so working_widgets_bk has to be empty beforehand or its old entries would
  // come back with the next restore.
  working_widgets_bk.append(working_widgets);
  working_widgets.clear();
}

void CenterWidget::restore_working_widgets() {
  working_widgets.append(working_widgets_bk);
  working_widgets_bk.clear();
}

// Without a callback this fails and nothing is stored for a retry. The request captures the user
// id and type by value, so a later retry does not need the window itself. request_big works the
// same way.
bool CenterWidget::request_single(int user_id, int window_type) {
  if (!requests.set_single_window_mode) return false;
  return ask([this, user_id, window_type] { return requests.set_single_window_mode(user_id, window_type); });
}

bool CenterWidget::request_big(int user_id, int window_type) {
  if (!requests.set_big_stream_window_mode) return false;
  return ask([this, user_id, window_type] { return requests.set_big_stream_window_mode(user_id, window_type); });
}

bool CenterWidget::request_small() {
  if (!requests.set_small_stream_window_mode) return false;
  return ask([this] { return requests.set_small_stream_window_mode(); });
}

// Sends a request now and keeps it for retry_window_request if it fails. There is one slot,
// emptied first, so a newer request replaces an older one and a late retry cannot bring back a
// mode that has since been left.
bool CenterWidget::ask(std::function<bool()> request) {
  pending_request = nullptr;
  if (request()) return true;
  pending_request = std::move(request);
  return false;
}

void CenterWidget::retry_window_request() {
  if (!pending_request) return;
  // Still refused: the request stays stored for the next try.
  if (!pending_request()) return;
  PLAYER_LOG(1, "CenterWidget::retry_window_request", "window mode request taken on a later try");
  pending_request = nullptr;
}

void CenterWidget::multi_to_single_model() {
  if (working_widgets.isEmpty()) {
    PLAYER_LOG(2, "CenterWidget::multi_to_single_model", "no working widget,window mode not changed");
    return;
  }
  if (working_widgets.size() != 1)
    PLAYER_LOG(3, "CenterWidget::multi_to_single_model", "working widgets num exception,num:%d",
               int(working_widgets.size()));
  const DisplayWidget* w = working_widgets.last();
  if (!request_single(w->user_id, w->window_type))
    PLAYER_LOG(3, "CenterWidget::multi_to_single_model", "failed to set single window mode!!");
}

// Runs after the full list is restored. The equal grid asks for small streams; in the
// big-and-small grid the last window holds the big cell, so its user is the one named in the
// request.
void CenterWidget::single_to_multi_model() {
  if (working_widgets.isEmpty()) {
    PLAYER_LOG(2, "CenterWidget::single_to_multi_model", "no working widget,window mode not changed");
    return;
  }
  if (equal_model) {
    if (!request_small()) PLAYER_LOG(3, "CenterWidget::single_to_multi_model", "failed to set small stream window mode");
    return;
  }
  const DisplayWidget* w = working_widgets.last();
  if (!request_big(w->user_id, w->window_type))
    PLAYER_LOG(3, "CenterWidget::single_to_multi_model", "failed to set big stream window model");
}

// childAt gives the innermost child, which may lie inside a DisplayWidget, so the search climbs
// through the parents. It stops at this widget and returns null for bare background.
DisplayWidget* CenterWidget::display_widget_at(const QPoint& pos) const {
  for (QWidget* child = childAt(pos); child; child = child->parentWidget()) {
    if (auto* w = qobject_cast<DisplayWidget*>(child)) return w;
    if (child == this) break;
  }
  return nullptr;
}

// Ends the press here and in the parent. A parent that is no BaseWidget is asked by method name,
// after a check that it has such a method; the direct connection makes the reset finish before
// this returns.
void CenterWidget::release_press() {
  pressed = false;
  QWidget* parent = parentWidget();
  if (auto* base = qobject_cast<BaseWidget*>(parent))
    base->reset_state();
  else if (parent && parent->metaObject()->indexOfMethod("reset_state()") >= 0)
    QMetaObject::invokeMethod(parent, "reset_state", Qt::DirectConnection);
}

void CenterWidget::mousePressEvent(QMouseEvent* event) {
  press_point = event->position().toPoint();
  BaseWidget::mousePressEvent(event);
}

void CenterWidget::mouseReleaseEvent(QMouseEvent* event) {
  PLAYER_LOG(1, "CenterWidget::mouseReleaseEvent", "center widget mouse release event,pressed:%d", int(pressed));
  release_press();
  event->accept();
}

void CenterWidget::mouseMoveEvent(QMouseEvent* event) {
  // No button held: the press ended with a release that never came here (see
  // StandardDialog::mouseMoveEvent); a drag now would wait for a release that
  // has been.
  if (pressed && event->buttons() == Qt::NoButton) release_press();
  const int distance = (event->position().toPoint() - press_point).manhattanLength();
  if (!pressed) {
    QWidget::mouseMoveEvent(event);
    return;
  }
  // Small movements do not start a drag. The distance is the sum of both axes: with a threshold of
  // 10, a move of 6 right and 5 down gives 11 and starts one.
  if (distance <= QApplication::startDragDistance()) return;
  ori_widget = display_widget_at(event->position().toPoint());
  if (!ori_widget) {
    PLAYER_LOG(3, "CenterWidget::mouseMoveEvent", "ori widget is null");
    return;
  }
  if (ori_widget->is_bk_widget) {
    PLAYER_LOG(1, "CenterWidget::mouseMoveEvent", "ori widget is bk widget");
    return;
  }
  auto* drag = new QDrag(this);
  auto* mime = new QMimeData;
  // The data is empty because receivers look at the format name alone; the window being moved is
  // remembered in ori_widget.
  mime->setData(drag_format(), QByteArray());
  drag->setMimeData(mime);
  // Blocks in its own event loop until the drop, so dropEvent runs inside this call and uses the
  // ori_widget set above. The drag swallows the button release, which is why release_press() is
  // called afterwards.
  drag->exec(Qt::MoveAction);
  drag->deleteLater();
  PLAYER_LOG(1, "CenterWidget::mouseMoveEvent", "drag action end event");
  release_press();
}

// An enter event is also a move event, so both follow the same acceptance test.
void CenterWidget::dragEnterEvent(QDragEnterEvent* event) { dragMoveEvent(event); }

void CenterWidget::dragMoveEvent(QDragMoveEvent* event) {
  // Only drags of this thread; this widget's own drags move a window.
  if (!event->mimeData()->hasFormat(drag_format())) {
    event->ignore();
    return;
  }
  if (event->source() == this) {
    event->setDropAction(Qt::MoveAction);
    event->accept();
  } else {
    event->acceptProposedAction();
  }
}

void CenterWidget::dragLeaveEvent(QDragLeaveEvent*) {
  PLAYER_LOG(1, "CenterWidget::dragLeaveEvent", "drag leave event");
}

void CenterWidget::dropEvent(QDropEvent* event) {
  if (event->mimeData()->hasFormat(drag_format())) {
    des_widget = display_widget_at(event->position().toPoint());
    if (!des_widget) {
      PLAYER_LOG(2, "CenterWidget::dropEvent", "des widget is null");
      return;
    }
    if (des_widget->is_bk_widget) {
      PLAYER_LOG(2, "CenterWidget::dropEvent", "des widget is bk widget");
      return;
    }
    // Equal row and column mean the window was dropped on its own place, and nothing changes.
    if (ori_widget && (des_widget->layout_pos.row != ori_widget->layout_pos.row ||
                       des_widget->layout_pos.column != ori_widget->layout_pos.column))
      exchange_two_widgets(ori_widget, des_widget);
  }
  release_press();
}

// Swaps two placed windows. The grid, layout_pos, working_widgets and user_pos_map each record the
// place and must change together: with ori at index 0 and des at 3, des ends at 0 and ori at 3 in
// all of them. update_layout is not called, so other windows do not move.
void CenterWidget::exchange_two_widgets(DisplayWidget* ori, DisplayWidget* des) {
  if (destroy_state && poped_widget && (ori == poped_widget || des == poped_widget)) {
    PLAYER_LOG(2, "CenterWidget::exchange_two_widgets", "exchange two widgets was forbidden,in destory state");
    return;
  }
  const qsizetype oi = working_widgets.indexOf(ori);
  const qsizetype di = working_widgets.indexOf(des);
  if (!ori || !des || ori == des || oi < 0 || di < 0) {
    PLAYER_LOG(3, "CenterWidget::exchange_two_widgets", "drag and drop widgets is invalid");
    return;
  }
  PLAYER_LOG(1, "CenterWidget::exchange_two_widgets", "change widgets,ori_widget:handle is:%lld,user_id:%d,is_data:%d",
             ori->handle(), ori->user_id, int(ori->is_data));
  PLAYER_LOG(1, "CenterWidget::exchange_two_widgets", "change widgets,des_widget:handle is:%lld,user_id:%d,is_data:%d",
             des->handle(), des->user_id, int(des->is_data));
  grid->removeWidget(ori);
  grid->removeWidget(des);
  // The spans travel with the position, so a small window that trades with the big one also takes
  // over its size.
  std::swap(ori->layout_pos, des->layout_pos);
  for (DisplayWidget* w : {ori, des})
    grid->addWidget(w, w->layout_pos.row, w->layout_pos.column, w->layout_pos.row_span, w->layout_pos.column_span);
  working_widgets.swapItemsAt(oi, di);
  // mouse_dbclicked_slot and find_user_widgets_index look windows up here, so a stale index would
  // lead them to the wrong window.
  user_pos_map[{des->user_id, des->is_data}] = int(oi);
  user_pos_map[{ori->user_id, ori->is_data}] = int(di);
  if (!equal_model) {
    // Called both ways round because either window may now be the last one.
    judge_draged_widget_is_max(ori, des);
    judge_draged_widget_is_max(des, ori);
    DisplayWidget* big = working_widgets.last();
    // Swapping two small windows leaves the big cell as it was, so no new stream is requested.
    if (big == ori || big == des) {
      if (!request_big(big->user_id, big->window_type))
        PLAYER_LOG(3, "CenterWidget::exchange_two_widgets", "failed to set big stream window mode");
    }
  }
  PLAYER_LOG(1, "CenterWidget::exchange_two_widgets",
             "turn into customer layout model,layout would not update untill widgets num changed");
  customer_layout_model = true;
}

// Acts if w now holds the last place, the big cell. The stored key makes find_user_widgets_index
// send this participant back to the end when it is acquired again.
void CenterWidget::judge_draged_widget_is_max(DisplayWidget* w, DisplayWidget* other) {
  if (working_widgets.isEmpty() || working_widgets.last() != w) return;
  w->is_max_widget = true;
  m_draged_key = {w->user_id, w->is_data};
  other->is_max_widget = false;
}

void CenterWidget::reset_display_window() {
  // Walks a copy, since removeAll changes the member list during the loop. A window leaves the
  // list once its retry returns 0.
  const QList<DisplayWidget*> pending = reset_widgets;
  for (DisplayWidget* w : pending) {
    if (w->is_close_widget) continue;
    if (w->retry_update_ratio_type() == 0) reset_widgets.removeAll(w);
  }
}

void CenterWidget::paintEvent(QPaintEvent* event) {
  // Drawn before the base class paints, so the image lies beneath whatever that draws. It is
  // stretched to the widget's size without keeping its proportions.
  if (!bk_image.isNull()) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawImage(rect(), bk_image.scaled(size(), Qt::IgnoreAspectRatio, Qt::FastTransformation));
  }
  BaseWidget::paintEvent(event);
}
